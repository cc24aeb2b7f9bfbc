/*
 * Checks VLESS from both sides: parsing the user id, laying out the request, and removing the
 * server's response header from what the client reads. The id and request tests call the codec
 * functions directly. The stream tests share a fixture that performs the handshake over an
 * in-memory pair, takes the request off the server end, and then plays the server with chosen
 * bytes. The handshake finishes before any response arrives, so a bad response shows up in a later
 * read.
 */
#include "proto/vless.h"

#include <gtest/gtest.h>

#include "proto_test_support.h"
#include "stream/memory_stream.h"

namespace quillon {
namespace {

using proto_test::Bytes;
using proto_test::bytes_of;
using proto_test::concat;
using proto_test::run_task;

const VlessUserId k_id{0x6f, 0x1c, 0x2d, 0x3e, 0x4b, 0x5a, 0x4c, 0x6d,
                       0x8e, 0x7f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5};

TEST(VlessUserIdTest, AcceptedAndRefusedForms) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: gives k_id
    };
    // Base64 of 16 bytes takes 22 characters, which hold 132 bits and leave 4 over. Those must be
    // zero: a final Q is 010000 and passes, a final R is 010001 and does not. The hex error
    // belongs to text with the shape of a UUID but a wrong digit, here the g; the other refused
    // forms get the general error.
    const Case cases[] = {
        {"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5", nullptr},
        {"6F1C2D3E-4B5A-4C6D-8E7F-90A1B2C3D4E5", nullptr},
        {"6f1c2d3e4b5a4c6d8e7f90a1b2c3d4e5", nullptr},
        {"  6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5\t", nullptr},
        {"bxwtPktaTG2Of5ChssPU5Q", nullptr},  // URL-safe base64 of the same 16 bytes
        {"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4g5", "bad vless uuid hex"},
        {"bxwtPktaTG2Of5ChssPU5Q==", "bad vless uuid"},
        {"bxwtPktaTG2Of5ChssPU5R", "bad vless uuid"},  // leftover bits not zero
        {"bxwtPktaTG2Of5ChssPU", "bad vless uuid"},
        {"bxwt+ktaTG2Of5ChssPU5Q", "bad vless uuid"},  // standard alphabet
        {"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4", "bad vless uuid"},
        {"", "bad vless uuid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<VlessUserId> got = parse_vless_user_id(c.text);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.error);
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
        } else {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, k_id);
        }
    }
}

TEST(VlessRequestTest, Layouts) {
    const Bytes id(k_id.begin(), k_id.end());
    struct Case {
        TargetAddress target;
        Bytes tail;  // after version, id and add-ons length
    };
    // Here the port comes before the address type, and the type numbers are 1 for IPv4, 2 for a
    // domain and 3 for IPv6. Port 8443 is 0x20 0xFB.
    const Case cases[] = {
        {{"1.2.3.4", 443}, {0x01, 0x01, 0xBB, 0x01, 1, 2, 3, 4}},
        {{"2001:db8::1", 80},
         {0x01, 0x00, 0x50, 0x03, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{"example.org", 8443}, concat({{0x01, 0x20, 0xFB, 0x02, 11}, bytes_of("example.org")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.host);
        Result<std::vector<std::uint8_t>> got = build_vless_request(k_id, c.target);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, concat({{0x00}, id, {0x00}, c.tail}));
    }
    // 1 version + 16 id + 1 add-ons length + 1 command + 2 port + 1 type + 4 address = 26, the
    // size open() relies on below.
    EXPECT_EQ(build_vless_request(k_id, {"1.2.3.4", 443})->size(), 26u);
}

class VlessStreamTest : public ::testing::Test {
protected:
    // The client end after the handshake, and what the server end received.
    struct Opened {
        StreamPtr client;
        StreamPtr server;
        Bytes request;
    };

    Opened open(MemoryStreamOptions client_options = {}) {
        auto pair = make_memory_stream_pair(io_.get_executor(), client_options);
        // The handshake returns without any byte from the server: servers send their
        // response header only with the destination's first bytes.
        Result<StreamPtr> client =
            run_task(io_, vless_handshake(std::move(pair.a), k_id, TargetAddress{"1.2.3.4", 443}, ConstByteSpan{}));
        EXPECT_TRUE(client);
        // Exactly the request for this IPv4 target; a target of another length would need another
        // size here.
        Bytes request(26);
        Status got = run_task(io_, read_exact(*pair.b, std::as_writable_bytes(std::span(request)), "eof"));
        EXPECT_TRUE(got);
        return {std::move(*client), std::move(pair.b), request};
    }

    // Shuts the server end down before reading, because read_all runs until the end of the stream.
    // That makes it the last send on a connection; a test that needs several writes does the
    // earlier ones itself.
    Result<Bytes> server_sends(Opened& o, const Bytes& wire) {
        EXPECT_TRUE(run_task(io_, proto_test::write_bytes(*o.server, wire)));
        EXPECT_TRUE(run_task(io_, o.server->shutdown()));
        return run_task(io_, proto_test::read_all(*o.client));
    }

    asio::io_context io_;
};

TEST_F(VlessStreamTest, ResponseHeaderIsRemovedBeforeThePayload) {
    for (std::size_t max_read : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(max_read);
        // With max_read 1 the four header bytes arrive in separate reads, so the header has to be
        // gathered across them.
        Opened o = open({.max_read = max_read});
        EXPECT_EQ(o.request, *build_vless_request(k_id, {"1.2.3.4", 443}));
        Result<Bytes> got = server_sends(o, concat({{0x00, 0x02, 0xAA, 0xBB}, bytes_of("payload")}));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, bytes_of("payload"));
    }
}

TEST_F(VlessStreamTest, HeaderWithoutAddonsThenPayloadInLaterReads) {
    Opened o = open();
    // With an add-ons length of 0 the header is just these two bytes, and everything after them is
    // payload.
    ASSERT_TRUE(run_task(io_, proto_test::write_bytes(*o.server, {0x00, 0x00})));
    ASSERT_TRUE(run_task(io_, proto_test::write_bytes(*o.server, bytes_of("abc"))));
    Result<Bytes> got = server_sends(o, bytes_of("def"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes_of("abcdef"));
}

TEST_F(VlessStreamTest, EndRightAfterAWholeHeaderIsTheEndOfTheStream) {
    // A complete header followed by the end is a success with no data. Only an end inside the
    // header is an error, as the next test shows.
    for (const Bytes& header : {Bytes{0x00, 0x00}, Bytes{0x00, 0x02, 0xAA, 0xBB}}) {
        Opened o = open();
        Result<Bytes> got = server_sends(o, header);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_TRUE(got->empty());
    }
}

TEST_F(VlessStreamTest, BadVersionAndEarlyEndAreErrors) {
    struct Case {
        Bytes wire;
        const char* error;
    };
    // A lone 0xff is reported as a version error rather than an early end, so the version is
    // judged before the length byte is awaited. In the last case the length announces three add-on
    // bytes and only one comes.
    const Case cases[] = {
        {{0x01, 0x00, 'x'}, "vless: version 1"},
        {{0xff}, "vless: version 255"},
        {{}, "vless: eof in response header"},
        {{0x00, 0x03, 0xAA}, "vless: eof in response header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Opened o = open();
        Result<Bytes> got = server_sends(o, c.wire);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.error);
    }
}

TEST_F(VlessStreamTest, WriteErrorFailsTheHandshake) {
    // The first operation on the client end fails, and its error text must come out of the
    // handshake unchanged.
    auto pair = make_memory_stream_pair(io_.get_executor(), {.fail_at_op = 1});
    Result<StreamPtr> got = run_task(io_, vless_handshake(std::move(pair.a), k_id, {"1.2.3.4", 443}, ConstByteSpan{}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "memory: injected failure");
}

}  // namespace
}  // namespace quillon
