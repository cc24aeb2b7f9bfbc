/*
 * Pins down the request a Trojan client sends, then runs a whole exchange over an in-memory stream
 * pair. The layout test compares build_trojan_request with hash and address bytes written out by
 * hand. The handshake test then uses that builder's output as the expected prefix on the wire, so
 * it proves order and pass-through, while the layout itself rests on the first test.
 */
#include "proto/trojan.h"

#include <gtest/gtest.h>

#include "proto/trojan_codec.h"
#include "proto_test_support.h"
#include "stream/memory_stream.h"

namespace quillon {
namespace {

using proto_test::Bytes;
using proto_test::bytes_of;
using proto_test::concat;
using proto_test::run_task;

// SHA-224 of "password" and of nothing, in hex.
constexpr const char* k_password_hash = "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6";
constexpr const char* k_empty_hash = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

TEST(TrojanRequestTest, Layouts) {
    struct Case {
        const char* password;
        TargetAddress target;
        const char* hash;
        Bytes after_separator;
    };
    // Ports are big-endian, so 443 is 0x01 0xBB and 80 is 0x00 0x50. A domain carries its length
    // first (0x0B for the 11 letters of example.com), while an IP address has none because its
    // type byte fixes the size.
    const Case cases[] = {
        {"password", {"example.com", 80}, k_password_hash,
         concat({{0x01, 0x03, 0x0B}, bytes_of("example.com"), {0x00, 0x50, 0x0D, 0x0A}})},
        {"", {"1.2.3.4", 443}, k_empty_hash, {0x01, 0x01, 1, 2, 3, 4, 0x01, 0xBB, 0x0D, 0x0A}},
        {"password", {"2001:db8::1", 80}, k_password_hash,
         {0x01, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50, 0x0D, 0x0A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.host);
        Result<std::vector<std::uint8_t>> got = build_trojan_request(c.password, c.target);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, concat({bytes_of(c.hash), bytes_of("\r\n"), c.after_separator}));
    }
}

TEST(TrojanHandshakeTest, RequestThenPayloadUnchangedBothWays) {
    asio::io_context io;
    auto pair = make_memory_stream_pair(io.get_executor());
    Result<StreamPtr> client =
        run_task(io, trojan_handshake(std::move(pair.a), "password", TargetAddress{"example.com", 80}, ConstByteSpan{}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run_task(io, proto_test::write_bytes(**client, bytes_of("ping"))));
    // Ends only the client's sending direction: read_all on the server end can finish, and the
    // reply below still gets through.
    ASSERT_TRUE(run_task(io, (*client)->shutdown()));
    Result<Bytes> server_got = run_task(io, proto_test::read_all(*pair.b));
    ASSERT_TRUE(server_got);
    EXPECT_EQ(*server_got, concat({*build_trojan_request("password", {"example.com", 80}), bytes_of("ping")}));

    ASSERT_TRUE(run_task(io, proto_test::write_bytes(*pair.b, bytes_of("pong"))));
    ASSERT_TRUE(run_task(io, pair.b->shutdown()));
    Result<Bytes> client_got = run_task(io, proto_test::read_all(**client));
    ASSERT_TRUE(client_got);
    EXPECT_EQ(*client_got, bytes_of("pong"));
}

}  // namespace
}  // namespace quillon
