#include "ws/ws_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stream/memory_stream.h"
#include "ws/frame.h"
#include "ws/handshake.h"

// gtest's ASSERT_* return from the function; a coroutine has to co_return instead.
#define CO_ASSERT(cond)                                     \
    if (!(cond)) {                                          \
        ADD_FAILURE() << "expected: " #cond;                \
        co_return;                                          \
    }

namespace quillon {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return {p, p + s.size()};
}

std::string text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Builds an unmasked frame; first_byte holds the final-fragment bit and the opcode together, so
// 0x82 is a complete binary frame and 0x01 a text fragment with more to follow. Beyond 125 bytes
// it goes straight to the 64-bit length form, so a 126-byte payload gets a 10-byte header.
Bytes server_frame(std::uint8_t first_byte, std::string_view payload) {
    Bytes out{std::byte{first_byte}};
    if (payload.size() <= 125) {
        out.push_back(std::byte(payload.size()));
    } else {
        out.push_back(std::byte{127});
        // The length goes out with its highest byte first: 1048576 becomes 00 00 00 00 00 10 00
        // 00. The cast to 64 bits keeps the shift by 56 valid where size_t is narrower.
        for (int i = 7; i >= 0; --i) out.push_back(std::byte(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
    }
    const Bytes p = bytes(payload);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs a test body on an io_context with `threads` threads; a hang fails instead of blocking.
void run(std::function<Task<void>()> body, int threads = 1) {
    asio::io_context ctx;
    bool done = false;
    std::exception_ptr failure;
    // The task made by body() may reach its captures through the closure inside body. As a
    // parameter, body outlives ctx, so the closure is still there when ctx destroys a coroutine
    // that never finished.
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    std::vector<std::thread> extra;
    // The calling thread runs the context too, so only threads - 1 are added. With the default of
    // 1 this loop does nothing and the whole test stays on one thread.
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run_for(std::chrono::seconds(60)); });
    ctx.run_for(std::chrono::seconds(60));
    // With more than one thread, any of them may have written done and failure. Joining before
    // they are read makes plain variables enough.
    for (auto& t : extra) t.join();
    ASSERT_TRUE(done) << "test body did not finish";
    // An exception that escaped the body is thrown again on the test's own thread, where gtest
    // reports it as a failure.
    if (failure) std::rethrow_exception(failure);
}

std::string accept_line(std::string_view accept) { return "Sec-WebSocket-Accept: " + std::string(accept); }

// What the test server sends back for the request; gets the right accept value.
using Responder = std::function<Bytes(const std::string& accept)>;

Bytes switching(const std::string& accept) {
    return bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                 accept_line(accept) + "\r\n\r\n");
}

// The server's half of the handshake: reads the request, answers, and keeps the request.
Task<void> serve_handshake(Stream& server, Responder respond, std::string& request, bool end_after) {
    std::byte buf[256];
    // The request may arrive in pieces of any size, so the search for the blank line runs over all
    // that has been collected. A read error or an early end makes the server leave without
    // answering.
    while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await server.read(buf);
        if (!n || *n == 0) co_return;
        request.append(text(std::span(buf, *n)));
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name);
    const std::string key =
        at == std::string::npos ? "" : request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    // The accept value comes from the key found in the request, so the tests work with whatever
    // key the client picked. The responder decides whether to use it or to send something wrong.
    const Bytes reply = respond(ws::expected_accept(key));
    (void)co_await write_all(server, reply);
    // Ending the server's side lets the client see an end of stream instead of waiting for more
    // bytes.
    if (end_after) (void)co_await server.shutdown();
}

// The client starts out as an error, so a result that was never assigned reads as a failed
// upgrade.
struct Upgraded {
    Result<StreamPtr> client = Error::other("not run");
    std::string request;
};

// Upgrades end `a` of the pair against a scripted server on end `b`.
Task<Upgraded> upgrade(MemoryStreamPair& pair, Responder respond, std::string path, bool end_after) {
    auto out = std::make_unique<Upgraded>();
    auto ex = co_await asio::this_coro::executor;
    // The server must be started before the upgrade is awaited: ws_upgrade needs the response, and
    // awaiting it first would leave nobody to send one. The server fills out->request while this
    // coroutine waits.
    asio::co_spawn(ex, serve_handshake(*pair.b, std::move(respond), out->request, end_after),
                   [](std::exception_ptr) {});
    // The client takes over end `a`, so from here on the pair is of use only for its end `b`.
    out->client = co_await ws_upgrade(std::move(pair.a), std::move(path), "example.com");
    co_return std::move(*out);
}

// g++ 12 destroys default arguments twice when the call sits in a co_await expression, so
// the short form is a plain function.
Task<Upgraded> upgrade(MemoryStreamPair& pair) { return upgrade(pair, switching, "/ray", false); }

// Runs `body` (as run() does) with a client upgraded over a fresh memory pair, and the pair's
// other end as the server.
void run_upgraded(std::function<Task<void>(Stream& client, Stream& server)> body, int threads = 1) {
    // Capturing body by reference works because run() does not return before its context is gone.
    run(
        [&body]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = make_memory_stream_pair(ex, {}, {});
            auto up = co_await upgrade(pair);
            CO_ASSERT(up.client.ok());
            // The first star takes the StreamPtr out of the result and the second the stream it
            // points to. Both up and pair live in this coroutine's frame, so the two streams
            // outlast the awaited body.
            co_await body(**up.client, *pair.b);
        },
        threads);
}

struct ClientFrame {
    std::uint8_t first = 0;
    std::size_t header_size = 0;  // key included
    bool masked = false;
    std::string payload;          // unmasked
};

// Reads one frame the client sent, decoded independently of the codec under test.
Task<Result<ClientFrame>> read_client_frame(Stream& server) {
    ClientFrame f;
    std::byte head[14];
    if (auto s = co_await read_exact(server, std::span(head, 2), "test: eof"); !s) co_return s.take_error();
    f.first = std::to_integer<std::uint8_t>(head[0]);
    f.masked = (std::to_integer<unsigned>(head[1]) & 0x80) != 0;
    std::uint64_t length = std::to_integer<unsigned>(head[1]) & 0x7F;
    // The low seven bits are the length itself up to 125; 126 and 127 announce that the real
    // length follows in 2 or 8 bytes.
    std::size_t ext = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (ext > 0) {
        if (auto s = co_await read_exact(server, std::span(head + 2, ext), "test: eof"); !s) co_return s.take_error();
        length = 0;
        // Collects the length with the highest byte first: the bytes 01 00 give 1 and then 1 * 256
        // + 0 = 256.
        for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | std::to_integer<unsigned>(head[2 + i]);
    }
    std::byte key[4] = {};
    if (f.masked) {
        if (auto s = co_await read_exact(server, key, "test: eof"); !s) co_return s.take_error();
    }
    // Tests use this to see which length form the client chose: a masked 126-byte payload needs 2
    // + 2 + 4 = 8 bytes.
    f.header_size = 2 + ext + (f.masked ? 4 : 0);
    Bytes payload(length);
    if (auto s = co_await read_exact(server, payload, "test: eof"); !s) co_return s.take_error();
    // Masking is an XOR with the four key bytes in turn, so doing it again restores the payload.
    // Byte 5 uses key[1].
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    f.payload = text(payload);
    co_return f;
}

// Reads from the client stream until `size` bytes came or the stream ended.
Task<Result<std::string>> read_text(Stream& client, std::size_t size) {
    std::string out;
    std::byte buf[4096];
    // Reaching the end early is not an error: the shorter text is returned, and callers notice by
    // comparing it.
    while (out.size() < size) {
        // Asks for no more than is still missing, so later data stays in the stream for the next
        // call. With 2 of 6 bytes collected, the read is limited to 4.
        auto n = co_await client.read(std::span(buf, std::min(sizeof buf, size - out.size())));
        if (!n) co_return n.take_error();
        if (*n == 0) break;
        out += text(std::span(buf, *n));
    }
    co_return out;
}

// The values repeat only after 251 bytes, which does not line up with the 4-byte mask or with
// power-of-two buffer sizes, so shifted, lost or swapped blocks show up in a comparison.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 % 251);
    return s;
}

// Options for the two ends of the pair, so the same traffic can be run whole or cut into single
// bytes.
struct DeliveryMode {
    const char* name;
    MemoryStreamOptions client;
    MemoryStreamOptions server;
};

TEST(WsStream, CarriesBytesBothWays) {
    const DeliveryMode modes[] = {
        {"whole", {}, {}},
        {"one byte at a time", {.max_read = 1, .max_write = 1}, {.max_read = 1, .max_write = 1}},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        run([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = make_memory_stream_pair(ex, mode.client, mode.server);
            // Frame bytes written together with the response's end reach the reader as data.
            auto up = co_await upgrade(
                pair, [](const std::string& accept) { return switching(accept) + server_frame(0x82, "early"); },
                "ray?ed=2560", false);
            CO_ASSERT(up.client.ok());
            Stream& client = **up.client;
            Stream& server = *pair.b;

            const std::string expected_start =
                "GET /ray?ed=2560 HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: ";
            const std::string expected_end = "\r\nSec-WebSocket-Version: 13\r\n\r\n";
            EXPECT_TRUE(up.request.starts_with(expected_start)) << up.request;
            EXPECT_TRUE(up.request.ends_with(expected_end)) << up.request;
            // The key is not known beforehand, so the request is checked as a fixed start and a
            // fixed end, and what remains between them must be the key.
            const std::size_t key_size = up.request.size() - expected_start.size() - expected_end.size();
            EXPECT_EQ(key_size, 24u);
            EXPECT_TRUE(up.request.ends_with("==" + expected_end));  // 16 bytes, base64

            auto early = co_await read_text(client, 5);
            CO_ASSERT(early.ok());
            EXPECT_EQ(*early, "early");

            // Fragments, text frames and masked frames all count as plain bytes.
            Bytes masked;
            const ws::MaskKey key{std::byte{9}, std::byte{8}, std::byte{7}, std::byte{6}};
            ws::append_frame(masked, ws::opcode_binary, bytes("ef"), key);
            // Here 0x01 opens a text message without finishing it and 0x80 is the continuation
            // that does. Together with the masked binary frame they must read as "abcdef", with no
            // trace of the frame borders.
            CO_ASSERT(co_await write_all(server, server_frame(0x01, "ab") + server_frame(0x80, "cd") + masked));
            auto more = co_await read_text(client, 6);
            CO_ASSERT(more.ok());
            EXPECT_EQ(*more, "abcdef");

            // The temporary made by bytes() lives until the whole co_await expression is done, so
            // the data stays valid while the write is suspended.
            auto taken = co_await client.write(bytes("hello"));
            CO_ASSERT(taken.ok());
            EXPECT_EQ(*taken, 5u);
            auto frame = co_await read_client_frame(server);
            CO_ASSERT(frame.ok());
            EXPECT_EQ(frame->first, 0x82);
            EXPECT_TRUE(frame->masked);
            EXPECT_EQ(frame->payload, "hello");

            // Shutdown is a plain half-close: no close frame precedes it.
            CO_ASSERT(co_await client.flush());
            CO_ASSERT(co_await client.shutdown());
            std::byte rest[16];
            // A read of 0 bytes is the end of the stream. A close frame sent by shutdown would
            // arrive here as data instead.
            auto end = co_await server.read(rest);
            CO_ASSERT(end.ok());
            EXPECT_EQ(*end, 0u);
        });
    }
}

TEST(WsStream, WriteFrameSizes) {
    struct Case {
        std::size_t size;
        std::size_t header_size;  // key included
        std::size_t taken;
    };
    // The sizes sit on both sides of the points where the header grows: 125 fits in 2 + 4 bytes,
    // 126 needs 2 + 2 + 4 and 65536 needs 2 + 8 + 4. The last row goes past the 65536 bytes that
    // one write takes.
    const Case cases[] = {
        {1, 6, 1},
        {125, 6, 125},
        {126, 8, 126},
        {65535, 8, 65535},
        {65536, 14, 65536},
        {70000, 14, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        run_upgraded([&](Stream& client, Stream& server) -> Task<void> {
            const std::string data = pattern(c.size);

            auto taken = co_await client.write(bytes(data));
            CO_ASSERT(taken.ok());
            EXPECT_EQ(*taken, c.taken);
            auto frame = co_await read_client_frame(server);
            CO_ASSERT(frame.ok());
            EXPECT_EQ(frame->first, 0x82);
            EXPECT_TRUE(frame->masked);
            EXPECT_EQ(frame->header_size, c.header_size);
            EXPECT_TRUE(frame->payload == data.substr(0, c.taken));

            if (c.taken < c.size) {  // the rest goes in the next write, as its own frame
                auto rest = co_await client.write(bytes(data.substr(c.taken)));
                CO_ASSERT(rest.ok());
                EXPECT_EQ(*rest, c.size - c.taken);
                auto second = co_await read_client_frame(server);
                CO_ASSERT(second.ok());
                // Of 70000 bytes 4464 are left, which fit the 16-bit length form, so this header
                // is shorter than the first one.
                EXPECT_EQ(second->header_size, 8u);
                EXPECT_TRUE(second->payload == data.substr(c.taken));
            }
        });
    }
}

TEST(WsStream, PingAnsweredAheadOfNextData) {
    run_upgraded([](Stream& client, Stream& server) -> Task<void> {
        // The ping stands ahead of the data, so once "data" has been read the client must have
        // gone past the ping, and its pong is due before the next write.
        CO_ASSERT(co_await write_all(server, server_frame(0x89, "x") + server_frame(0x82, "data")));
        auto got = co_await read_text(client, 4);
        CO_ASSERT(got.ok());
        EXPECT_EQ(*got, "data");

        CO_ASSERT(co_await client.write(bytes("abc")));
        CO_ASSERT(co_await client.write(bytes("d")));
        // 0x8A is a complete pong and returns the ping's payload. It comes once, ahead of the
        // first write, and the second write follows without another.
        const std::pair<std::uint8_t, std::string> expected[] = {{0x8A, "x"}, {0x82, "abc"}, {0x82, "d"}};
        for (const auto& [first, payload] : expected) {
            auto frame = co_await read_client_frame(server);
            CO_ASSERT(frame.ok());
            EXPECT_EQ(frame->first, first);
            EXPECT_TRUE(frame->masked);
            EXPECT_EQ(frame->payload, payload);
        }
    });
}

// A relay holds back what it writes while read_ready() says the next read needs nothing more
// from the peer, so it must never say so wrongly: not for a ping, not for part of a frame.
TEST(WsStream, ReadReadyOnlyWhileTheNextReadNeedsNothingFromThePeer) {
    run_upgraded([](Stream& client, Stream& server) -> Task<void> {
        const Bytes last = server_frame(0x82, "!");
        // Only the first header byte is sent at first; the length and the "!" are held back until
        // the trace has been taken.
        const Bytes last_head(last.begin(), last.begin() + 1);
        const Bytes last_rest(last.begin() + 1, last.end());
        CO_ASSERT(co_await write_all(server, server_frame(0x82, "hello") + server_frame(0x82, "world") +
                                                 server_frame(0x89, "x") + last_head));
        std::string trace;
        // After "hello" the complete frame "world" is already waiting, hence the plus. After
        // "world" there is only a ping, which yields no data, and a lone header byte, hence the
        // minus.
        for (std::size_t size : {5, 5}) {
            auto got = co_await read_text(client, size);
            CO_ASSERT(got.ok());
            trace += *got + (client.read_ready() ? "+ " : "- ");
        }
        // The missing part completes the "!" frame, and the close frame then ends the stream, so
        // the request for 10 bytes returns just one.
        CO_ASSERT(co_await write_all(server, last_rest + server_frame(0x88, "")));
        auto got = co_await read_text(client, 10);
        CO_ASSERT(got.ok());
        trace += *got + "|end";
        EXPECT_EQ(trace, "hello+ world- !|end");
    });
}

TEST(WsStream, EndOfStream) {
    struct Case {
        const char* name;
        Bytes from_server;
        bool end_inner;
    };
    // In the first row the data behind the close frame must not be delivered. In the second a
    // header announces 5 bytes and none follow, which still has to read as a plain end and not as
    // an error.
    const Case cases[] = {
        // The inner stream stays open: the close frame alone ends ours.
        {"close frame", server_frame(0x82, "hi") + server_frame(0x88, "\x03\xe8") + server_frame(0x82, "never"),
         false},
        {"inner stream ends mid-frame", server_frame(0x82, "hi") + Bytes{std::byte{0x82}, std::byte{0x05}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_upgraded([&](Stream& client, Stream& server) -> Task<void> {
            CO_ASSERT(co_await write_all(server, c.from_server));
            // CO_ASSERT expands to an if of its own followed by an empty statement, so an else
            // cannot be attached to this line.
            if (c.end_inner) CO_ASSERT(co_await server.shutdown());

            // Asks for far more than was sent, so the call returns only because the stream ended.
            auto got = co_await read_text(client, 100);
            CO_ASSERT(got.ok());
            EXPECT_EQ(*got, "hi");
            std::byte buf[16];
            auto again = co_await client.read(buf);  // and it stays ended
            CO_ASSERT(again.ok());
            EXPECT_EQ(*again, 0u);
        });
    }
}

TEST(WsStream, ReceivedFrameSizeCap) {
    run_upgraded([](Stream& client, Stream& server) -> Task<void> {
        // The largest frame allowed arrives whole, however it is split up on the way.
        const std::string biggest = pattern(ws::max_receive_payload);
        CO_ASSERT(co_await write_all(server, server_frame(0x82, biggest)));
        auto got = co_await read_text(client, biggest.size());
        CO_ASSERT(got.ok());
        EXPECT_TRUE(*got == biggest);

        // One byte more is refused from its header, after what came before it.
        Bytes over{std::byte{0x82}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{0},
                   std::byte{0},    std::byte{0},   std::byte{0x10}, std::byte{0}, std::byte{1}};
        // The length bytes in over spell 0x100001, which is 1048577. None of that payload is sent,
        // so a client that waited for it before refusing would hang here.
        CO_ASSERT(co_await write_all(server, server_frame(0x82, "ok") + over));
        auto ok = co_await read_text(client, 2);
        CO_ASSERT(ok.ok());
        EXPECT_EQ(*ok, "ok");
        std::byte buf[16];
        auto refused = co_await client.read(buf);
        CO_ASSERT(!refused.ok());
        EXPECT_EQ(refused.error(), Error::invalid_data("ws: frame too large (1048577 bytes)"));
    });
}

TEST(WsUpgrade, Responses) {
    struct Case {
        const char* name;
        Responder respond;
        bool end_after;
        // Without a value the upgrade has to succeed.
        std::optional<Error> error;
    };
    // Makes a responder that ignores the accept value. The text is captured by value because the
    // responder is called long after this helper has returned.
    const auto text_reply = [](std::string s) { return [s](const std::string&) { return bytes(s); }; };
    const Case cases[] = {
        {"capitalised accept name, spaces around the value",
         [](const std::string& accept) {
             return bytes("HTTP/1.1 101 Switching Protocols\r\nSEC-WEBSOCKET-ACCEPT:   " + accept + "  \r\n\r\n");
         },
         false, std::nullopt},
        {"two accept headers, one wrong",
         [](const std::string& accept) {
             return bytes("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n" + accept_line(accept) +
                          "\r\n\r\n");
         },
         false, std::nullopt},
        {"no text after the code",
         [](const std::string& accept) { return bytes("HTTP/1.1 101\r\n" + accept_line(accept) + "\r\n\r\n"); }, false,
         Error::invalid_data("ws: bad status: HTTP/1.1 101")},
        {"wrong accept", text_reply("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n"), false,
         Error::invalid_data("ws: bad accept key")},
        {"no end of head", text_reply(std::string(20000, 'h')), false, Error::invalid_data("ws: header too large")},
        {"stream ends in the head", text_reply("HTTP/1.1 101 Switching Protocols\r\n"), true,
         Error::eof("ws: eof during handshake")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = make_memory_stream_pair(ex, {}, {});
            auto up = co_await upgrade(pair, c.respond, "/", c.end_after);
            if (c.error) {
                CO_ASSERT(!up.client.ok());
                EXPECT_EQ(up.client.error(), *c.error);
            } else {
                // The streamed part is evaluated only when the check fails, so error() is not
                // called on a successful result.
                EXPECT_TRUE(up.client.ok()) << up.client.error().text;
            }
        });
    }
}

TEST(WsStream, InnerFailuresPassedOn) {
    // Operations on the client's inner stream: handshake write 1, flush 2, read 3; then ours.
    struct Case {
        const char* name;
        std::size_t fail_at_op;
        bool write;
    };
    const Case cases[] = {
        {"request write", 1, false},
        {"read after the handshake", 4, false},
        {"write after the handshake", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            const Error injected = Error::other("memory: injected failure");
            auto ex = co_await asio::this_coro::executor;
            auto pair = make_memory_stream_pair(ex, {.fail_at_op = c.fail_at_op, .fail_error = injected}, {});
            auto up = co_await upgrade(pair);
            if (c.fail_at_op == 1) {
                CO_ASSERT(!up.client.ok());
                EXPECT_EQ(up.client.error(), injected);
                co_return;
            }
            CO_ASSERT(up.client.ok());
            std::byte buf[16] = {};
            Result<std::size_t> r = Error::other("not run");
            if (c.write) {
                r = co_await (*up.client)->write(buf);
            } else {
                r = co_await (*up.client)->read(buf);
            }
            CO_ASSERT(!r.ok());
            EXPECT_EQ(r.error(), injected);
            if (c.write) {
                // The next write owes the rest of the broken frame first, and fails with it.
                r = co_await (*up.client)->write(buf);
                CO_ASSERT(!r.ok());
                EXPECT_EQ(r.error(), injected);
            }
        });
    }
}

// A relay reads and writes one stream at once from two coroutines, here on two threads,
// while the server's pings hand pongs from the reading side to the writing side.
TEST(WsStream, ConcurrentReadAndWrite) {
    run_upgraded(
        [](Stream& client, Stream& server) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            constexpr int rounds = 300;
            const std::string to_server = pattern(rounds * 100);

            // Each payload is one letter repeated 1 to 60 times, so a pong mixed from two pings
            // can be recognised without knowing which ping it answers. Round 0 gives "a" and round
            // 299 gives 60 times "n".
            auto ping_payload = [](int i) {
                return std::string(static_cast<std::size_t>(i % 60 + 1), static_cast<char>('a' + i % 26));
            };
            std::string from_server;
            for (int i = 0; i < rounds; ++i) from_server += std::to_string(i) + ",";

            // Counts the coroutines that have ended, whether they succeeded or gave up early. It
            // is atomic because they may end on different threads.
            std::atomic<int> finished = 0;
            auto count = [&finished](std::exception_ptr) { ++finished; };
            std::string received_by_client;
            std::string received_by_server;
            int pongs = 0;
            bool pongs_intact = true;

            // Server: data interleaved with pings.
            Bytes script;
            for (int i = 0; i < rounds; ++i) {
                script = script + server_frame(0x89, ping_payload(i)) + server_frame(0x82, std::to_string(i) + ",");
            }
            // The lambda is handed over uncalled, so co_spawn keeps the closure alive while its
            // coroutine runs. The captured locals stay valid because this body waits for all four
            // coroutines below.
            asio::co_spawn(ex, [&]() -> Task<void> { (void)co_await write_all(server, script); }, count);
            // Client reader.
            asio::co_spawn(ex, [&]() -> Task<void> {
                auto got = co_await read_text(client, from_server.size());
                if (got) received_by_client = *got;
            }, count);
            // Client writer, in small writes so that pongs find gaps.
            asio::co_spawn(ex, [&]() -> Task<void> {
                for (std::size_t at = 0; at < to_server.size(); at += 100) {
                    if (!co_await write_all(client, bytes(std::string_view(to_server).substr(at, 100)))) co_return;
                    co_await asio::post(ex, asio::use_awaitable);  // let the reader in between
                }
            }, count);
            // Server reader.
            asio::co_spawn(ex, [&]() -> Task<void> {
                // Stops once all the client's data is in, so a pong sent after the last data frame
                // is left for the loop at the end.
                while (received_by_server.size() < to_server.size()) {
                    auto frame = co_await read_client_frame(server);
                    if (!frame) co_return;
                    if (frame->first == 0x8A) {
                        ++pongs;
                        const std::string& p = frame->payload;
                        // Compares the payload with its own first letter repeated to the same
                        // length. An empty one counts as damaged, since no ping was empty.
                        if (p.empty() || p != std::string(p.size(), p[0])) pongs_intact = false;
                    } else {
                        received_by_server += frame->payload;
                    }
                }
            }, count);

            asio::steady_timer poll(ex);
            // The 4 must match the number of coroutines spawned with count. Waiting on a timer
            // gives the thread back in between, and the results are compared only after their
            // writers have ended.
            while (finished < 4) {
                poll.expires_after(std::chrono::milliseconds(1));
                co_await poll.async_wait(asio::use_awaitable);
            }
            EXPECT_TRUE(received_by_client == from_server);
            EXPECT_TRUE(received_by_server == to_server);

            // The last ping was seen, so its pong went out already or goes ahead of this.
            CO_ASSERT(co_await client.write(bytes("!")));
            // Skips pongs until the "!" frame turns up. A pong still on its way at this point has
            // to carry the last ping's payload.
            for (;;) {
                auto frame = co_await read_client_frame(server);
                CO_ASSERT(frame.ok());
                if (frame->first != 0x8A) {
                    EXPECT_EQ(frame->payload, "!");
                    break;
                }
                ++pongs;
                EXPECT_EQ(frame->payload, ping_payload(rounds - 1));
            }
            EXPECT_TRUE(pongs_intact);
            // Only some pong is required, not one for each of the 300 pings.
            EXPECT_GT(pongs, 0);
        },
        2);
}

// With early data the first write carries the upgrade when its bytes fit the limit, and the
// answer is awaited before any frame. A server that does not select the header's value has
// ignored it, so those bytes go again as the first frame; a write over the limit goes whole in
// frames behind a plain upgrade.
TEST(WsEarlyData, FirstWriteCarriesTheUpgrade) {
    struct Case {
        const char* name;
        std::size_t payload;
        std::size_t limit;
        bool server_selects;
        bool in_header;             // the payload travels inside the request
        std::size_t first_frame_at; // where the first frame's payload starts in the payload
    };
    const Case cases[] = {
        {"all of it in the header", 10, 64, true, true, 10},
        {"exactly the limit", 64, 64, true, true, 64},
        {"over the limit: a plain upgrade, then frames", 65, 64, true, false, 0},
        {"not selected: sent again as a frame", 10, 64, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pair = make_memory_stream_pair(ex, {}, {});
            bool ignored = false;
            StreamPtr client =
                ws_upgrade_with_early_data(std::move(pair.a), "/ray?ed=64", "example.com", c.limit, [&ignored] { ignored = true; });
            Stream& server = *pair.b;
            std::string request;
            const bool selects = c.server_selects;
            auto respond = [&request, selects](const std::string& accept) {
                const std::string name = "Sec-WebSocket-Protocol: ";
                const auto at = request.find(name);
                std::string echo;
                if (selects && at != std::string::npos) {
                    echo = request.substr(at, request.find("\r\n", at) + 2 - at);
                }
                return bytes("HTTP/1.1 101 Switching Protocols\r\n" + echo + accept_line(accept) + "\r\n\r\n");
            };
            asio::co_spawn(ex, serve_handshake(server, respond, request, false), [](std::exception_ptr) {});

            const std::string payload = pattern(c.payload);
            auto taken = co_await client->write(bytes(payload));
            CO_ASSERT(taken.ok());
            EXPECT_EQ(*taken, c.payload);
            const std::string header =
                "\r\nSec-WebSocket-Protocol: " + ws::base64url(bytes(payload)) + "\r\n\r\n";
            EXPECT_EQ(request.ends_with(header), c.in_header) << request;
            EXPECT_EQ(request.find("Sec-WebSocket-Protocol") != std::string::npos, c.in_header) << request;
            EXPECT_EQ(ignored, c.in_header && !c.server_selects);
            EXPECT_TRUE(request.starts_with("GET /ray?ed=64 HTTP/1.1\r\n")) << request;

            auto rest = co_await write_all(*client, bytes(payload.substr(*taken)));
            CO_ASSERT(rest.ok());
            auto marker = co_await client->write(bytes("end"));
            CO_ASSERT(marker.ok());
            // What the server then reads as frames: exactly the bytes it has not been given.
            std::string framed;
            while (!framed.ends_with("end")) {
                auto frame = co_await read_client_frame(server);
                CO_ASSERT(frame.ok());
                EXPECT_TRUE(frame->masked);
                framed += frame->payload;
            }
            EXPECT_EQ(framed, payload.substr(c.first_frame_at) + "end");

            // Frames from the server read as usual once the upgrade is done.
            CO_ASSERT(co_await write_all(server, server_frame(0x82, "answer")));
            auto answer = co_await read_text(*client, 6);
            CO_ASSERT(answer.ok());
            EXPECT_EQ(*answer, "answer");
        });
    }
}

TEST(WsEarlyData, ReadBeforeTheFirstWriteFailsAndSendsNothing) {
    run([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = make_memory_stream_pair(ex, {}, {});
        StreamPtr client = ws_upgrade_with_early_data(std::move(pair.a), "/ray?ed=64", "h", 64, {});
        std::byte buf[16];
        auto n = co_await client->read(buf);
        EXPECT_FALSE(n.ok());
        CO_ASSERT(co_await client->shutdown());
        auto got = co_await pair.b->read(buf);
        CO_ASSERT(got.ok());
        EXPECT_EQ(*got, 0u);
    });
}

}  // namespace
}  // namespace quillon
