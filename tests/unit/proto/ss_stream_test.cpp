#include "proto/shadowsocks.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ss_codec.h"
#include "ss_test_support.h"
#include "stream/memory_stream.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using ss_test::bytes;
using ss_test::PeerWire;
using ss_test::reference_open;
using ss_test::text;

using testing::run_task;

// Everything the peer end holds right now (the writer has shut down or gone).
std::vector<std::byte> drain(asio::io_context& ctx, Stream& s) {
    std::vector<std::byte> all;
    std::vector<std::byte> buf(65536);
    for (;;) {
        auto n = run_task(ctx, s.read(buf));
        EXPECT_TRUE(n.ok());
        if (!n || *n == 0) return all;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

std::vector<std::byte> pattern(std::size_t n) {
    std::vector<std::byte> v(n);
    // The second term breaks the 256-byte period of the first: byte 0 is 0 but byte 256 is 1. Data
    // shifted by 256 bytes therefore does not compare equal.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(i * 7 + i / 251);
    return v;
}

std::string as_string(const std::vector<std::byte>& v) { return text(v); }

// What the stream delivers until its end ("|end") or its first error ("|" and the text).
std::string read_to_end(asio::io_context& ctx, Stream& s) {
    std::string got;
    std::vector<std::byte> buf(100);
    for (;;) {
        auto n = run_task(ctx, s.read(buf));
        if (!n) return got + "|" + n.error().text;
        if (*n == 0) return got + "|end";
        got += text(std::span(buf).first(*n));
    }
}

struct Fixture : ::testing::Test {
    asio::io_context ctx;

    StreamPtr connect(StreamPtr tcp, std::string method, std::string password, TargetAddress target) {
        auto r = run_task(ctx, ss_connect(std::move(tcp), std::move(method), std::move(password),
                                      std::move(target)));
        EXPECT_TRUE(r.ok()) << r.error().text;
        return r ? std::move(*r) : nullptr;
    }
};

using SsStreamTest = Fixture;

TEST_F(SsStreamTest, SaltThenAddressChunkThenData) {
    struct Case {
        std::string method;
        std::size_t key_length;
        TargetAddress target;
        std::string_view block;
    };
    const Case cases[] = {
        {"aes-256-gcm", 32, {"example.com", 443}, "\x03\x0b" "example.com\x01\xbb"},
        {"aes-128-gcm", 16, {"1.2.3.4", 80}, std::string_view("\x01\x01\x02\x03\x04\x00\x50", 7)},
        {"aes-128-gcm", 16, {"2001:db8::1", 8388},
         std::string_view("\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x20\xc4", 19)},
    };
    for (const auto& c : cases) {
        auto pair = make_memory_stream_pair(ctx.get_executor());
        auto ss = connect(std::move(pair.a), c.method, "pw", c.target);
        ASSERT_TRUE(ss);

        // The salt goes out with the first write, ahead of its chunks.
        const auto wrote = run_task(ctx, ss->write(bytes("0123456789")));
        ASSERT_TRUE(wrote.ok());
        EXPECT_EQ(*wrote, 10u);
        ASSERT_TRUE(run_task(ctx, ss->shutdown()).ok());
        const auto wire = drain(ctx, *pair.b);
        ASSERT_EQ(wire.size(), c.key_length + 2 * SsSealer::chunk_overhead + c.block.size() + 10) << c.method;

        // The reference decoder walks nonces 0,1 (address chunk) and 2,3 (data chunk).
        const auto chunks = reference_open(ss_master_key("pw", c.key_length), wire);
        ASSERT_TRUE(chunks) << c.target.host;
        EXPECT_EQ(*chunks, (std::vector<std::string>{std::string(c.block), "0123456789"}))
            << c.target.host;
    }
}

TEST_F(SsStreamTest, OneChunkPerWriteAtMost16128Bytes) {
    auto pair = make_memory_stream_pair(ctx.get_executor());
    auto ss = connect(std::move(pair.a), "aes-256-gcm", "pw", {"h", 1});
    ASSERT_TRUE(ss);
    const auto data = pattern(20000);
    const auto first = run_task(ctx, ss->write(data));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 16128u);
    const auto second = run_task(ctx, ss->write(std::span(data).subspan(16128)));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 20000u - 16128u);
    ss.reset();

    const auto chunks = reference_open(ss_master_key("pw", 32), drain(ctx, *pair.b));
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 3u);
    EXPECT_EQ((*chunks)[1].size(), 16128u);
    EXPECT_TRUE((*chunks)[1] + (*chunks)[2] == as_string(data));
}

TEST_F(SsStreamTest, UnsupportedMethodWritesNothing) {
    auto pair = make_memory_stream_pair(ctx.get_executor());
    const auto r = run_task(ctx, ss_connect(std::move(pair.a), "chacha20-poly1305", "pw", {"h", 1}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(r.error().text, "ss method chacha20-poly1305 unsupported (use aes-*-gcm or chacha20-ietf-poly1305)");
    EXPECT_TRUE(drain(ctx, *pair.b).empty());  // and the connection was closed
}

// Server data arrives a byte at a time, with an empty chunk in between, and ends cleanly.
TEST_F(SsStreamTest, ReadsServerStreamDeliveredByteByByte) {
    PeerWire peer(16, "pw");
    const auto big = pattern(SsOpener::max_length);
    peer.chunk(bytes("HTTP/1.1 204 No Content\r\n\r\n"));
    peer.length(0);
    peer.chunk(big);

    MemoryStreamOptions one_byte;
    one_byte.max_read = 1;
    auto pair = make_memory_stream_pair(ctx.get_executor(), one_byte);
    ASSERT_TRUE(run_task(ctx, write_all(*pair.b, peer.wire)).ok());
    ASSERT_TRUE(run_task(ctx, pair.b->shutdown()).ok());

    auto ss = connect(std::move(pair.a), "aes-128-gcm", "pw", {"h", 1});
    ASSERT_TRUE(ss);
    std::string got;
    std::vector<std::byte> buf(5000);
    for (;;) {
        const auto n = run_task(ctx, ss->read(buf));
        ASSERT_TRUE(n.ok()) << n.error().text;
        if (*n == 0) break;
        got += text(std::span(buf).first(*n));
    }
    EXPECT_TRUE(got == "HTTP/1.1 204 No Content\r\n\r\n" + as_string(big));
}

TEST_F(SsStreamTest, ReadFailures) {
    // Each case gets a response of its own: a response salt seen once is refused after.
    const auto response = [] {
        PeerWire whole(32, "pw");
        whole.chunk(bytes("first"));
        whole.chunk(bytes("second"));
        return whole.wire;
    };
    const std::size_t first_end = 32 + 18 + 5 + 16;

    struct Case {
        const char* name;
        std::vector<std::byte> wire;
        std::string delivered;  // plaintext read before the error
        ErrorKind kind;
        std::string_view text;
    };
    auto tampered = response();
    tampered[32 + 2] ^= std::byte{0x80};  // first byte of the first length block's tag
    const auto cut_in_salt = response();
    const auto cut_in_chunk = response();
    const Case cases[] = {
        {"tampered first tag", tampered, "", ErrorKind::invalid_data,
         "ss: aead open failed (ctr=0, blen=2, tlen=16)"},
        {"cut inside the salt", {cut_in_salt.begin(), cut_in_salt.begin() + 20}, "",
         ErrorKind::end_of_file, "ss: truncated chunk"},
        {"cut inside the second chunk",
         {cut_in_chunk.begin(), cut_in_chunk.begin() + static_cast<std::ptrdiff_t>(first_end + 20)},
         "first", ErrorKind::end_of_file, "ss: truncated chunk"},
    };
    for (const auto& c : cases) {
        auto pair = make_memory_stream_pair(ctx.get_executor());
        ASSERT_TRUE(run_task(ctx, write_all(*pair.b, c.wire)).ok());
        ASSERT_TRUE(run_task(ctx, pair.b->shutdown()).ok());
        auto ss = connect(std::move(pair.a), "aes-256-gcm", "pw", {"h", 1});
        ASSERT_TRUE(ss);
        std::string got;
        std::vector<std::byte> buf(100);
        std::optional<Error> error;
        for (;;) {
            auto n = run_task(ctx, ss->read(buf));
            if (!n) {
                error = n.error();
                break;
            }
            if (*n == 0) break;
            got += text(std::span(buf).first(*n));
        }
        EXPECT_EQ(got, c.delivered) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->text, c.text) << c.name;
    }
}

// Whoever sits between us and the server can hand a connection bytes that open with its key
// without the server having sent them: the connection's own request sent back, another
// connection's request, or a response the server sent earlier. Each is refused at its salt.
TEST_F(SsStreamTest, ReflectedAndReplayedResponsesAreRefused) {
    struct Connection {
        StreamPtr ss;
        StreamPtr server_end;
    };
    const auto open = [&] {
        auto pair = make_memory_stream_pair(ctx.get_executor());
        return Connection{connect(std::move(pair.a), "aes-256-gcm", "pw", {"h", 1}), std::move(pair.b)};
    };
    // Salt, address chunk and data chunk, as the server end received them.
    const auto request_of = [&](Connection& c) {
        EXPECT_TRUE(run_task(ctx, c.ss->write(bytes("GET / HTTP/1.1\r\n\r\n"))).ok());
        std::vector<std::byte> sent(65536);
        sent.resize(run_task(ctx, c.server_end->read(sent)).value());
        return sent;
    };
    const auto answer = [&](Connection& c, const std::vector<std::byte>& response) {
        EXPECT_TRUE(run_task(ctx, write_all(*c.server_end, response)).ok());
        EXPECT_TRUE(run_task(ctx, c.server_end->shutdown()).ok());
        return read_to_end(ctx, *c.ss);
    };

    Connection a = open();
    EXPECT_EQ(answer(a, request_of(a)), "|ss: response salt is our own request's (reflected stream)");

    Connection b = open();
    Connection c = open();
    EXPECT_EQ(answer(c, request_of(b)), "|ss: response salt seen before (replayed stream)");

    PeerWire server(32, "pw");
    server.chunk(bytes("HTTP/1.1 204 No Content\r\n\r\n"));
    Connection d = open();
    Connection e = open();
    EXPECT_EQ(answer(d, server.wire), "HTTP/1.1 204 No Content\r\n\r\n|end");
    EXPECT_EQ(answer(e, server.wire), "|ss: response salt seen before (replayed stream)");
}

// Passes everything through but fails the chosen write calls (counted from 1) without
// taking a byte: a transport that could not take anything this time.
class FailingWrites final : public Stream {
public:
    FailingWrites(StreamPtr inner, std::set<int> fail) : inner_(std::move(inner)), fail_(std::move(fail)) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override { co_return co_await inner_->read(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        // Refused calls are counted too, so the numbers 3 and 4 mean two refusals in a row.
        // Nothing reaches the inner stream, hence the peer sees no trace of a refused call.
        if (fail_.count(++calls_) != 0) co_return Error::other("test: write refused");
        co_return co_await inner_->write(buf);
    }
    Task<Status> flush() override { co_return co_await inner_->flush(); }
    Task<Status> shutdown() override { co_return co_await inner_->shutdown(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    StreamPtr inner_;
    std::set<int> fail_;
    int calls_ = 0;
};

// Short and failed transport writes: the caller retries its bytes, and each chunk still
// goes out exactly once with its own nonces.
TEST_F(SsStreamTest, RetriedWritesAreNeverSealedTwice) {
    MemoryStreamOptions short_writes;
    short_writes.max_write = 1000;
    auto pair = make_memory_stream_pair(ctx.get_executor(), short_writes);
    // Call 1 is the salt; calls 2..18 carry the address and first data chunks, so 3 and 4
    // fail inside a chunk and 19 fails before the second data chunk's first byte.
    auto ss = connect(std::make_unique<FailingWrites>(std::move(pair.a), std::set<int>{3, 4, 19}),
                      "aes-256-gcm", "pw", {"example.com", 443});
    ASSERT_TRUE(ss);

    const auto data = pattern(40000);
    std::span<const std::byte> rest(data);
    int failures = 0;
    while (!rest.empty()) {
        const auto n = run_task(ctx, ss->write(rest));
        if (!n) {
            EXPECT_EQ(n.error().text, "test: write refused");
            ASSERT_LT(++failures, 10);
            continue;
        }
        rest = rest.subspan(*n);
    }
    EXPECT_EQ(failures, 3);
    ss.reset();

    const auto chunks = reference_open(ss_master_key("pw", 32), drain(ctx, *pair.b));
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 4u);
    EXPECT_EQ((*chunks)[0], "\x03\x0b" "example.com\x01\xbb");
    EXPECT_TRUE((*chunks)[1] + (*chunks)[2] + (*chunks)[3] == as_string(data));
}

}  // namespace
}  // namespace quillon
