#include "proto/dial.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "proto/vless_codec.h"
#include "proto_test_support.h"

namespace quillon {
namespace {

using asio::ip::tcp;
using proto_test::Bytes;
using proto_test::bytes_of;
using proto_test::run_task;

constexpr const char* k_uuid = "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5";
const TargetAddress k_target{"1.2.3.4", 443};

// A listener on 127.0.0.1 that records what the dialer sends before it gives up.
class DialTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, which server() then reads from the acceptor.
    DialTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

    ServerConfig server(const char* protocol) const {
        ServerConfig s;
        s.protocol = protocol;
        s.address = "127.0.0.1";
        s.port = acceptor_.local_endpoint().port();
        return s;
    }

    // Accepts one connection and reads until `want` bytes are in or the dialer closes;
    // the dial meanwhile fails (nobody answers it properly) or succeeds and is dropped.
    struct Outcome {
        Result<StreamPtr> dial = Error::other("not run");
        Bytes received;
    };
    // The capture coroutine writes through references into this frame, so the function must not
    // return before `captured` is set. If the dialer never connects, the last run_task() throws
    // once its limit has passed.
    Outcome dial_and_capture(const ServerConfig& s, std::size_t want) {
        Outcome out;
        bool captured = false;
        asio::co_spawn(io_, capture(want, out.received, captured), asio::detached);
        out.dial = run_task(io_, dial(s, k_target));
        // Dropping the stream closes the connection, which ends a capture that is still waiting
        // for more than the dialer sent.
        if (out.dial) out.dial.value().reset();
        run_task(io_, wait_for(captured));
        return out;
    }

    // Must not be combined with dial_and_capture(), which takes the connection itself. The system
    // completes connections into the listen queue without an accept, so one made earlier is still
    // found here; with an empty queue the non-blocking accept fails at once instead of waiting.
    bool connection_was_opened() {
        acceptor_.non_blocking(true);
        tcp::socket socket(io_);
        asio::error_code ec;
        acceptor_.accept(socket, ec);
        return !ec;
    }

    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;

private:
    // Errors come back as values, so a dialer that closes early is no exception: `n` holds the
    // count that arrived and the buffer is cut to it. The socket is local and closes when the
    // coroutine ends, so a dialer still waiting for a TLS or WebSocket answer fails instead of
    // hanging.
    Task<void> capture(std::size_t want, Bytes& got, bool& done) {
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        auto [ec, socket] = co_await acceptor_.async_accept(token);
        got.resize(want);
        auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(got), token);
        got.resize(n);
        done = true;
    }

    // Polls every 5 ms, and each wait lets the io_context run the capture. It returns a bool
    // because run_task() keeps the result in a std::optional, which cannot hold void.
    static Task<bool> wait_for(const bool& flag) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!flag) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return true;
    }
};

// What dial_kinds() refuses, the dial refuses too, before it opens a connection; the refresh
// and the connect ask the same table.
TEST_F(DialTest, RefusedBeforeAnyConnection) {
    struct Case {
        const char* protocol;
        const char* security;
        const char* transport;
        const char* flow;
        const char* method;
        const char* plugin;
        TargetAddress target;
        const char* error;
        int alter_id = 0;
    };
    const Case cases[] = {
        {"socks", "none", "tcp", "", "", "", k_target, "protocol socks not supported"},
        {"VLESS", "none", "tcp", "", "", "", k_target, "protocol VLESS not supported"},
        {"vless", "reality", "tcp", "", "", "", k_target, "vless: security reality not supported"},
        {"vless", "none", "grpc", "", "", "", k_target, "vless: transport grpc not supported"},
        {"vless", "tls", "tcp", "xtls-rprx-vision", "", "", k_target, "vless: flow xtls-rprx-vision not supported"},
        {"trojan", "none", "tcp", "", "", "", k_target, "trojan: security none not supported"},
        {"trojan", "tls", "kcp", "", "", "", k_target, "trojan: transport kcp not supported"},
        {"ss", "none", "tcp", "", "xchacha20-ietf-poly1305", "", k_target,
         "ss method xchacha20-ietf-poly1305 unsupported (use aes-*-gcm or chacha20-ietf-poly1305)"},
        {"ss", "none", "tcp", "", "aes-128-gcm", "obfs-local", k_target, "ss: plugin obfs-local not supported"},
        {"ss", "tls", "quic", "", "aes-128-gcm", "v2ray-plugin", k_target, "ss: v2ray-plugin mode quic not supported"},
        {"vmess", "none", "tcp", "", "", "", k_target, "vmess alterId 64 (legacy headers) unsupported", 64},
        {"vmess", "none", "tcp", "", "zero", "", k_target, "vmess security zero unsupported"},
        {"vmess", "reality", "tcp", "", "auto", "", k_target, "vmess: security reality not supported"},
        {"vmess", "tls", "grpc", "", "auto", "", k_target, "vmess: transport grpc not supported"},
        {"vmess", "none", "tcp", "", "auto", "", {std::string(256, 'a'), 80}, "target: host name longer than 255 bytes"},
        {"vless", "none", "tcp", "", "", "", {std::string(256, 'a'), 80}, "target: host name longer than 255 bytes"},
        {"trojan", "tls", "tcp", "", "", "", {std::string(300, 'b'), 80}, "target: host name longer than 255 bytes"},
        {"ss", "none", "tcp", "", "aes-128-gcm", "", {std::string(256, 'c'), 80},
         "target: host name longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ServerConfig s = server(c.protocol);
        s.credential = k_uuid;
        s.security = c.security;
        s.transport = c.transport;
        s.flow = c.flow;
        s.method = c.method;
        s.plugin = c.plugin;
        s.alter_id = c.alter_id;
        const Status check = dial_check(s);
        const bool target_fault = c.target != k_target;
        EXPECT_EQ(check.ok(), target_fault);
        if (!target_fault) {
            EXPECT_EQ(check.error().text, c.error);
        }
        Result<StreamPtr> got = run_task(io_, dial(s, c.target));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.error);
        EXPECT_FALSE(connection_was_opened());
    }
}

TEST_F(DialTest, EveryProtocolHasOneRow) {
    std::vector<std::string_view> protocols;
    for (const DialKind& kind : dial_kinds()) protocols.push_back(kind.protocol);
    EXPECT_EQ(protocols, (std::vector<std::string_view>{"vless", "trojan", "vmess", "ss"}));
}

TEST_F(DialTest, FailsAfterConnectingButBeforeSendingAByte) {
    struct Case {
        const char* protocol;
        const char* credential;
        const char* error;
    };
    const Case cases[] = {
        {"vless", "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4z5", "bad vless uuid hex"},
        {"vless", "not-a-uuid", "bad vless uuid"},
        {"vmess", "not-a-uuid", "bad vless uuid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + ": " + c.error);
        ServerConfig s = server(c.protocol);
        s.credential = c.credential;
        s.security = "tls";
        s.transport = "ws";
        Outcome got = dial_and_capture(s, 1);
        ASSERT_FALSE(got.dial);
        EXPECT_EQ(got.dial.error().text, c.error);
        EXPECT_TRUE(got.received.empty());
    }
}

// The layer stack shows in the first bytes the server receives.
TEST_F(DialTest, LayersFollowProtocolSecurityAndTransport) {
    const Bytes vless_request = *build_vless_request(*parse_vless_user_id(k_uuid), k_target);
    const std::string ws_head = "GET /ray?ed=2048 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string ws_head_with_host = "GET / HTTP/1.1\r\nHost: cdn.example\r\n";
    const std::string plugin_head = "GET /ss HTTP/1.1\r\nHost: cdn.example\r\n";
    struct Case {
        const char* what;
        const char* protocol;
        const char* security;
        const char* transport;
        const char* path;
        const char* host;
        Bytes expected;  // empty: a TLS ClientHello record
        const char* plugin = "";
    };
    const Case cases[] = {
        {"vless plain tcp", "vless", "none", "tcp", "", "", vless_request},
        {"vless over ws without tls", "vless", "none", "ws", "/ray?ed=2048", "", bytes_of(ws_head)},
        {"ws host header from the record", "vless", "none", "ws", "", "cdn.example", bytes_of(ws_head_with_host)},
        {"vless over tls", "vless", "tls", "ws", "", "", {}},
        {"trojan over tcp", "trojan", "tls", "tcp", "", "", {}},
        {"trojan over ws starts with tls", "trojan", "tls", "ws", "/ray", "", {}},
        {"ss behind the v2ray-plugin: websocket", "ss", "none", "ws", "/ss", "cdn.example", bytes_of(plugin_head),
         "v2ray-plugin"},
        {"ss behind the v2ray-plugin: websocket inside tls", "ss", "tls", "ws", "/ss", "cdn.example", {},
         "v2ray-plugin"},
        {"vmess over ws without tls", "vmess", "none", "ws", "/ray?ed=2048", "", bytes_of(ws_head)},
        {"vmess over tls", "vmess", "tls", "tcp", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig s = server(c.protocol);
        s.credential = k_uuid;
        s.security = c.security;
        s.transport = c.transport;
        s.path = c.path;
        s.host = c.host;
        s.allow_insecure = true;
        s.method = "aes-128-gcm";
        s.password = "pw";
        s.plugin = c.plugin;
        Outcome got = dial_and_capture(s, c.expected.empty() ? 3 : c.expected.size());
        if (c.expected.empty()) {
            // handshake record, TLS major version 3
            ASSERT_EQ(got.received.size(), 3u);
            EXPECT_EQ(got.received[0], 0x16);
            EXPECT_EQ(got.received[1], 0x03);
        } else {
            EXPECT_EQ(got.received, c.expected);
        }
    }
}

TEST_F(DialTest, ShadowsocksIgnoresTlsAndWebSocketSettings) {
    ServerConfig s = server("ss");
    s.method = "aes-128-gcm";
    s.password = "pw";
    s.security = "tls";
    s.transport = "ws";
    s.path = "/ray";
    Outcome got = dial_and_capture(s, 64);
    ASSERT_TRUE(got.dial) << got.dial.error().text;
    // Nothing at all, neither a TLS hello nor an upgrade request: the salt and the address go
    // out with the first write.
    EXPECT_TRUE(got.received.empty());
}

}  // namespace
}  // namespace quillon
