// The local proxy's request heads as tables of bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy_head.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(std::byte(v));
    return out;
}

Bytes operator+(Bytes a, std::string_view text) {
    for (char c : text) a.push_back(std::byte(static_cast<unsigned char>(c)));
    return a;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(std::string_view s) { return Bytes{} + s; }

TEST(Socks5Greeting, IsCompleteOnceAllOfferedMethodsAreThere) {
    struct Case {
        Bytes in;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {bytes({}), std::nullopt},
        {bytes({5}), std::nullopt},
        {bytes({5, 0}), 2},
        {bytes({5, 1}), std::nullopt},
        {bytes({5, 1, 2}), 3},              // user name and password only: still complete
        {bytes({5, 2, 0, 1, 5, 1}), 4},     // the request may follow in the same read
        {bytes({5, 255}) + Bytes(254), std::nullopt},
        {bytes({5, 255}) + Bytes(255), 257},
    };
    for (const auto& c : cases) EXPECT_EQ(socks5_greeting_length(c.in), c.length);
}

TEST(Socks5Request, ReadsEveryAddressType) {
    struct Case {
        Bytes in;
        std::string host;
        std::uint16_t port;
        std::size_t length;
    };
    const Bytes ipv6_loopback = bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB});
    const Case cases[] = {
        {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "127.0.0.1", 80, 10},
        {bytes({5, 1, 0, 1, 255, 0, 10, 200, 0xFF, 0xFF}), "255.0.10.200", 65535, 10},
        {bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x01, 0xBB}), "example.com", 443, 18},
        {bytes({5, 1, 0, 3, 0, 0, 1}), "", 1, 7},
        {bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 80}), std::string(255, 'a'), 80, 262},
        // Not UTF-8: each bad sequence becomes U+FFFD.
        {bytes({5, 1, 0, 3, 4, 'a', 0xFF, 0xC3, 'b', 0, 80}), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", 80, 11},
        {ipv6_loopback, "::1", 443, 22},
        // Bytes after the request are not part of it.
        {bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 22, 'G', 'E', 'T'}), "10.0.0.1", 22, 10},
    };
    for (const auto& c : cases) {
        const Socks5Request r = parse_socks5_request(c.in);
        ASSERT_EQ(r.status, HeadParse::complete) << c.host;
        EXPECT_EQ(r.command, 1);
        EXPECT_EQ(r.target.host, c.host);
        EXPECT_EQ(r.target.port, c.port);
        EXPECT_EQ(r.length, c.length);
        // Every shorter prefix waits for more.
        for (std::size_t n = 0; n < c.length; ++n) {
            EXPECT_EQ(parse_socks5_request(std::span(c.in).first(n)).status, HeadParse::need_more)
                << c.host << " cut at " << n;
        }
    }
}

TEST(Socks5Request, RefusesUnknownAddressTypesAfterFourBytes) {
    for (int atyp : {0, 2, 5, 0xFF}) {
        EXPECT_EQ(parse_socks5_request(bytes({5, 1, 0})).status, HeadParse::need_more);
        EXPECT_EQ(parse_socks5_request(bytes({5, 1, 0, atyp})).status, HeadParse::failed) << atyp;
    }
}

TEST(Socks5Request, KeepsTheCommandForTheCaller) {
    const Socks5Request r = parse_socks5_request(bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 53}));
    ASSERT_EQ(r.status, HeadParse::complete);
    EXPECT_EQ(r.command, 3);
}

TEST(Ipv6Text, IsTheRfc5952Form) {
    struct Case {
        std::array<std::uint16_t, 8> groups;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},       // first of equal runs
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},               // longest run wins
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},   // one zero group stays
        {{0xFE80, 0, 0, 0, 0x0ABC, 0xDEF0, 0x1234, 0x00FF}, "fe80::abc:def0:1234:ff"},
        {{0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0280}, "::ffff:192.0.2.128"},
        {{0, 0, 0, 0, 0, 0, 0xC000, 0x0280}, "::c000:280"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 16> ip{};
        for (std::size_t i = 0; i < 8; ++i) {
            ip[2 * i] = static_cast<std::uint8_t>(c.groups[i] >> 8);
            ip[2 * i + 1] = static_cast<std::uint8_t>(c.groups[i]);
        }
        EXPECT_EQ(ipv6_text(ip), c.text);
    }
}

TEST(HttpHeadEnd, FindsTheBlankLine) {
    struct Case {
        std::string in;
        std::size_t searched;
        std::optional<std::size_t> end;
    };
    const Case cases[] = {
        {"CONNECT a:1 HTTP/1.1\r\n\r\n", 0, 24},
        {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n\x16\x03\x01", 0, 33},
        {"CONNECT a:1 HTTP/1.1\r\n", 0, std::nullopt},
        {"CONNECT a:1 HTTP/1.1\n\n", 0, std::nullopt},
        // The end may straddle what was searched before.
        {"CONNECT a:1 HTTP/1.1\r\n\r\n", 21, 24},
        {"CONNECT a:1 HTTP/1.1\r\n\r\n", 23, 24},
        {"\r\n\r\n", 3, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(find_http_head_end(text(c.in), c.searched), c.end) << c.in;
}

TEST(HttpConnectHead, ReadsMethodAndTarget) {
    struct Case {
        std::string head;
        bool is_connect;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", true, "example.com", 443},
        {"connect example.com:443 HTTP/1.1\r\n\r\n", true, "example.com", 443},
        {"CoNnEcT example.com:443 HTTP/1.1\r\n\r\n", true, "example.com", 443},
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", false, "http", 80},
        {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, "::1", 8443},
        {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", true, "2001:db8::1", 443},
        {"CONNECT example.com HTTP/1.1\r\n\r\n", true, "example.com", 80},
        {"CONNECT example.com:65535 HTTP/1.1\r\n\r\n", true, "example.com", 65535},
        {"CONNECT example.com:65536 HTTP/1.1\r\n\r\n", true, "example.com", 80},
        {"CONNECT example.com:https HTTP/1.1\r\n\r\n", true, "example.com", 80},
        {"CONNECT example.com:+443 HTTP/1.1\r\n\r\n", true, "example.com", 443},
        {"CONNECT example.com:0443 HTTP/1.1\r\n\r\n", true, "example.com", 443},
        {"CONNECT example.com:-1 HTTP/1.1\r\n\r\n", true, "example.com", 80},
        {"CONNECT example.com: HTTP/1.1\r\n\r\n", true, "example.com", 80},
        {"CONNECT example.com:+ HTTP/1.1\r\n\r\n", true, "example.com", 80},
        {"CONNECT 10.0.0.1:0 HTTP/1.1\r\n\r\n", true, "10.0.0.1", 0},
        // The last ':' splits; brackets go from both ends of the host only.
        {"CONNECT [::1] HTTP/1.1\r\n\r\n", true, ":", 80},
        {"CONNECT [[a]]:5 HTTP/1.1\r\n\r\n", true, "a", 5},
        {"CONNECT a]b:5 HTTP/1.1\r\n\r\n", true, "a]b", 5},
        {"CONNECT\r\n\r\n", true, "", 80},
        {"\r\n\r\n", false, "", 80},
        // Any white space separates words, runs of it included.
        {"CONNECT \t host:7\tHTTP/1.1\r\n\r\n", true, "host", 7},
        {"CONNECT\xC2\xA0host:7 HTTP/1.1\r\n\r\n", true, "host", 7},
        {"  CONNECT host:7\r\n\r\n", true, "host", 7},
        // A bare LF ends the first line too.
        {"CONNECT host:7 HTTP/1.1\nHost: x\r\n\r\n", true, "host", 7},
        // Invalid UTF-8 becomes U+FFFD before the split.
        {"CONNECT h\xFFst:7 HTTP/1.1\r\n\r\n", true, "h\xEF\xBF\xBDst", 7},
        {"CONNECT\xFF host:7 HTTP/1.1\r\n\r\n", false, "host", 7},
    };
    for (const auto& c : cases) {
        const HttpConnectRequest r = parse_http_connect_head(text(c.head));
        EXPECT_EQ(r.is_connect, c.is_connect) << c.head;
        EXPECT_EQ(r.target.host, c.host) << c.head;
        EXPECT_EQ(r.target.port, c.port) << c.head;
    }
}

TEST(HttpForwardHead, PlainHttpRequestsAreMadeReadyForTheirServer) {
    struct Case {
        std::string head;
        std::optional<TargetAddress> target;  // nothing: not forwarded
        std::string forwarded;
    };
    const Case cases[] = {
        {"GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
         "Accept: */*\r\n\r\n",
         TargetAddress{"example.com", 80},
         "GET /a?b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        // No Host of its own (HTTP/1.0); an IPv6 host; the proxy's credentials and the client's
        // connection headers, a folded one included, stay behind.
        {"POST HTTP://[::1]:8080 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\nconnection: keep-alive,\r\n"
         " x-trace\r\nKeep-Alive: 5\r\nContent-Length: 4\r\n\r\n",
         TargetAddress{"::1", 8080}, "POST / HTTP/1.0\r\nHost: [::1]:8080\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
        // A user part is not the host; a query straight after the host; no fragment.
        {"GET http://user:pw@h:81?q#top HTTP/1.1\r\nhost: h:81\r\n\r\n", TargetAddress{"h", 81},
         "GET /?q HTTP/1.1\r\nhost: h:81\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, ""},
        {"GET https://h/ HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"CONNECT http://h/ HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"GET http:///x HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"GET http://h:99999/ HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"GET http://h:0/ HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"GET http://[::1/ HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"GET http://h/\r\n\r\n", std::nullopt, ""},
        {"GET http://h/ HTTP/1.1\nHost: h\r\n\r\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto r = parse_http_forward_head(text(c.head));
        ASSERT_EQ(r.has_value(), c.target.has_value());
        if (!r) continue;
        EXPECT_EQ(r->target, *c.target);
        EXPECT_EQ(r->head, c.forwarded);
    }
}

TEST(HttpForwardHead, TellsWhereTheBodyEndsOrRefusesWhenItCannot) {
    using Kind = HttpBodyFraming::Kind;
    struct Case {
        std::string headers;
        std::optional<HttpBodyFraming> body;  // nothing: not forwarded
    };
    const Case cases[] = {
        {"", HttpBodyFraming{}},
        {"Content-Length: 0\r\n", HttpBodyFraming{Kind::length, 0}},
        {"content-length:  12 \r\n", HttpBodyFraming{Kind::length, 12}},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", HttpBodyFraming{Kind::length, 5}},
        {"Content-Length: 5, 5\r\n", HttpBodyFraming{Kind::length, 5}},
        {"Content-Length: 999999999999999999\r\n", HttpBodyFraming{Kind::length, 999999999999999999u}},
        {"Transfer-Encoding: chunked\r\n", HttpBodyFraming{Kind::chunked, 0}},
        {"Transfer-Encoding: gzip, CHUNKED\r\n", HttpBodyFraming{Kind::chunked, 0}},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", HttpBodyFraming{Kind::chunked, 0}},
        {"Transfer-Encoding: gzip,\r\n chunked\r\n", HttpBodyFraming{Kind::chunked, 0}},
        // Ends that cannot be told for sure, or that a server might tell otherwise.
        {"Transfer-Encoding: gzip\r\n", std::nullopt},
        {"Transfer-Encoding: chunked, gzip\r\n", std::nullopt},
        {"Transfer-Encoding:\r\n", std::nullopt},
        {"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", std::nullopt},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt},
        {"Content-Length: 5, 6\r\n", std::nullopt},
        {"Content-Length: -1\r\n", std::nullopt},
        {"Content-Length: 0x10\r\n", std::nullopt},
        {"Content-Length:\r\n", std::nullopt},
        {"Content-Length: 9999999999999999999\r\n", std::nullopt},
        {"Content-Length : 4\r\n", std::nullopt},
        {"Transfer-Encoding\t: chunked\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const auto r = parse_http_forward_head(text("POST http://h/ HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n"));
        ASSERT_EQ(r.has_value(), c.body.has_value());
        if (r) {
            EXPECT_EQ(r->body, *c.body);
        }
    }
}

TEST(HttpBodyEnd, TakesTheBodyAndNothingAfterIt) {
    using Kind = HttpBodyFraming::Kind;
    enum class End { ended, open, failed };
    struct Case {
        HttpBodyFraming framing;
        std::string bytes;
        std::size_t taken;
        End end;
    };
    const std::string next = "GET http://b/ HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {{Kind::none, 0}, next, 0, End::ended},
        {{Kind::length, 0}, next, 0, End::ended},
        {{Kind::length, 4}, "bod", 3, End::open},
        {{Kind::length, 4}, "body" + next, 4, End::ended},
        {{Kind::chunked, 0}, "0\r\n\r\n" + next, 5, End::ended},
        {{Kind::chunked, 0}, "4\r\nbody\r\n0\r\n\r\n" + next, 14, End::ended},
        {{Kind::chunked, 0}, "A; name=\"v\"\r\n0123456789\r\n000\r\nT: v\r\nU: w\r\n\r\n" + next, 44, End::ended},
        {{Kind::chunked, 0}, "4 ;x\r\nb\r\n\r\r\n0\r\n\r\n", 17, End::ended},  // the data may hold CR LF
        {{Kind::chunked, 0}, "4\r\nbody\r\n", 9, End::open},
        {{Kind::chunked, 0}, "4\r\nbody\r\n0\r\nT: v\r\n", 18, End::open},
        // Not chunked as it said: what went before the bad byte passes, nothing after it.
        {{Kind::chunked, 0}, "\r\n", 0, End::failed},
        {{Kind::chunked, 0}, "g\r\n", 0, End::failed},
        {{Kind::chunked, 0}, ";x\r\n", 0, End::failed},
        {{Kind::chunked, 0}, "4\nbody\r\n", 1, End::failed},
        {{Kind::chunked, 0}, "4\r\nbodyX\r\n", 7, End::failed},
        {{Kind::chunked, 0}, "4\r\nbody\r\n0\r\n\n", 12, End::failed},
        {{Kind::chunked, 0}, "4;x\ny\r\n", 3, End::failed},
        {{Kind::chunked, 0}, "4\r\nbody\r\n0\r\nT: v\n", 16, End::failed},
        {{Kind::chunked, 0}, std::string(16, 'f') + "\r\n", 15, End::failed},  // too large to be a size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Whole and a byte at a time, with the same outcome.
        HttpBodyEnd whole(c.framing);
        HttpBodyEnd pieces(c.framing);
        const Bytes in = text(c.bytes);
        std::size_t taken_in_pieces = 0;
        for (std::size_t i = 0; i < in.size(); ++i) taken_in_pieces += pieces.take(std::span(in).subspan(i, 1));
        EXPECT_EQ(whole.take(in), c.taken);
        EXPECT_EQ(taken_in_pieces, c.taken);
        for (const HttpBodyEnd* end : {&whole, &pieces}) {
            EXPECT_EQ(end->ended(), c.end == End::ended);
            EXPECT_EQ(end->failed(), c.end == End::failed);
        }
        if (c.end != End::open) {
            EXPECT_EQ(whole.take(in), 0u);
        }
    }
}

TEST(ForwardedResponseHead, TellsTheClientToAskAgainOnANewConnection) {
    using Kind = HttpResponseHead::Kind;
    struct Case {
        std::string bytes;
        Kind kind;
        std::size_t length;
        std::string head;
    };
    const std::string body = "body";
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + body, Kind::final, 38,
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
        // The server's own connection headers go, a folded one included; the rest stays in order.
        {"HTTP/1.0 404 Not Found\r\nConnection: keep-alive,\r\n x-a\r\nKeep-Alive: timeout=5\r\n"
         "Proxy-Connection: keep-alive\r\nX-B: 1\r\n\r\n",
         Kind::final, 118, "HTTP/1.0 404 Not Found\r\nX-B: 1\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.1 204\r\n\r\n", Kind::final, 16, "HTTP/1.1 204\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", Kind::final, 36,
         "HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", Kind::interim, 25, ""},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", Kind::interim, 40, ""},
        {"", Kind::need_more, 0, ""},
        {"HTTP/1", Kind::need_more, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", Kind::need_more, 0, ""},
        {"HTTP/2 200\r\n\r\n", Kind::unreadable, 0, ""},
        {"<html>", Kind::unreadable, 0, ""},
        {"HTTP/1.1 200 OK\nContent-Length: 4\r\n\r\n", Kind::unreadable, 0, ""},
        {"HTTP/1.1 20 OK\r\n\r\n", Kind::unreadable, 0, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", Kind::unreadable, 0, ""},
        {"HTTP/1.x 200 OK\r\n\r\n", Kind::unreadable, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const HttpResponseHead r = forwarded_response_head(text(c.bytes));
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.head, c.head);
    }
}

TEST(ProxyReplies, HaveTheirWireLengths) {
    EXPECT_EQ(k_http_established_reply.size(), 39u);
    EXPECT_EQ(k_http_method_not_allowed_reply.size(), 54u);
}

}  // namespace
}  // namespace quillon
