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
    Outcome dial_and_capture(const ServerConfig& s, std::size_t want) {
        Outcome out;
        bool captured = false;
        asio::co_spawn(io_, capture(want, out.received, captured), asio::detached);
        out.dial = run_task(io_, dial(s, k_target));
        if (out.dial) out.dial.value().reset();
        run_task(io_, wait_for(captured));
        return out;
    }

    bool connection_was_opened() {
        acceptor_.non_blocking(true);
        tcp::socket socket(io_);
        asio::error_code ec;
        acceptor_.accept(socket, ec);
        return !ec;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;

private:
    Task<void> capture(std::size_t want, Bytes& got, bool& done) {
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        auto [ec, socket] = co_await acceptor_.async_accept(token);
        got.resize(want);
        auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(got), token);
        got.resize(n);
        done = true;
    }

    static Task<bool> wait_for(const bool& flag) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!flag) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return true;
    }
};

TEST_F(DialTest, RefusedBeforeAnyConnection) {
    struct Case {
        const char* protocol;
        TargetAddress target;
        const char* error;
        std::uint32_t alter_id = 0;
        const char* method = "aes-128-gcm";
        const char* security = "none";
        const char* transport = "tcp";
    };
    const Case cases[] = {
        {"socks", k_target, "protocol socks not supported"},
        {"VLESS", k_target, "protocol VLESS not supported"},
        {"vmess", k_target, "vmess alterId 64 (legacy headers) unsupported", 64},
        {"vmess", k_target, "vmess security zero unsupported", 0, "zero"},
        {"vmess", k_target, "vmess: security reality not supported", 0, "auto", "reality"},
        {"vmess", k_target, "vmess: transport grpc not supported", 0, "auto", "tls", "grpc"},
        {"vless", {std::string(256, 'a'), 80}, "target: host name longer than 255 bytes"},
        {"vmess", {std::string(256, 'a'), 80}, "target: host name longer than 255 bytes"},
        {"trojan", {std::string(300, 'b'), 80}, "target: host name longer than 255 bytes"},
        {"ss", {std::string(256, 'c'), 80}, "target: host name longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ServerConfig s = server(c.protocol);
        s.alter_id = c.alter_id;
        s.credential = k_uuid;
        s.method = c.method;
        s.security = c.security;
        s.transport = c.transport;
        Result<StreamPtr> got = run_task(io_, dial(s, c.target));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.error);
        EXPECT_FALSE(connection_was_opened());
    }
}

TEST_F(DialTest, FailsAfterConnectingButBeforeSendingAByte) {
    struct Case {
        const char* protocol;
        const char* credential;
        const char* method;
        const char* error;
    };
    const Case cases[] = {
        {"vless", "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4z5", "", "bad vless uuid hex"},
        {"vless", "not-a-uuid", "", "bad vless uuid"},
        {"vmess", "not-a-uuid", "auto", "bad vless uuid"},
        {"ss", "", "chacha20-ietf-poly1305", "ss method chacha20-ietf-poly1305 unsupported (use aes-*-gcm)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ServerConfig s = server(c.protocol);
        s.credential = c.credential;
        s.method = c.method;
        s.password = "pw";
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
    struct Case {
        const char* what;
        const char* protocol;
        const char* security;
        const char* transport;
        const char* path;
        const char* host;
        Bytes expected;  // empty: a TLS ClientHello record
    };
    const Case cases[] = {
        {"vless plain tcp", "vless", "none", "tcp", "", "", vless_request},
        {"vless over ws without tls", "vless", "none", "ws", "/ray?ed=2048", "", bytes_of(ws_head)},
        {"ws host header from the record", "vless", "none", "ws", "", "cdn.example", bytes_of(ws_head_with_host)},
        {"unknown transport: request on the stream", "vless", "none", "grpc", "/x", "", vless_request},
        {"unknown security: no tls", "vless", "reality", "tcp", "", "", vless_request},
        {"vless over tls", "vless", "tls", "ws", "", "", {}},
        {"trojan uses tls even with security none", "trojan", "none", "tcp", "", "", {}},
        {"trojan over ws still starts with tls", "trojan", "none", "ws", "/ray", "", {}},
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
    // The salt alone; the address goes out with the first write.
    EXPECT_EQ(got.received.size(), 16u);
}

}  // namespace
}  // namespace quillon
