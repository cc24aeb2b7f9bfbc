// The local proxy's request heads, as an untrusted local client sends them, and the plain
// http:// forwarding: several requests on one connection, and the server's answer heads.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/text.h"
#include "engine/proxy_head.h"

namespace {

// The request read in pieces of `step` bytes must end exactly like the whole of it.
void check_socks5_in_pieces(std::span<const std::byte> bytes, const quillon::Socks5Request& whole) {
    for (std::size_t n = 0; n <= bytes.size(); n += 7) {
        const auto part = quillon::parse_socks5_request(bytes.first(n));
        if (part.status == quillon::HeadParse::complete &&
            (whole.status != quillon::HeadParse::complete || part.length != whole.length ||
             part.target != whole.target)) {
            __builtin_trap();
        }
        if (part.status == quillon::HeadParse::failed && whole.status != quillon::HeadParse::failed) __builtin_trap();
    }
}

std::string_view text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A forwarded head is one whole head, its lines ended by CR LF, and never carries the proxy's
// credentials on to the site.
void check_forward_head(const quillon::HttpForwardRequest& forward) {
    const std::string& head = forward.head;
    if (forward.target.host.empty() || forward.target.port == 0 || !head.ends_with("\r\n\r\n") ||
        head.find("\r\n\r\n") != head.size() - 4) {
        __builtin_trap();
    }
    for (std::size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) {
        if (at == 0 || head[at - 1] != '\r') __builtin_trap();
        constexpr std::string_view name = "proxy-authorization:";
        if (quillon::equals_ascii_nocase(std::string_view(head).substr(at + 1, name.size()), name)) __builtin_trap();
    }
}

// The bytes as one client connection of plain http:// requests, several of them one after the
// other, the way the proxy takes them: the first request's head, then its body as HttpBodyEnd
// finds it, whatever pieces the bytes come in; nothing after the body goes to the server. The
// loop goes on over the requests that follow, each of which would start a connection of its
// own, so that every boundary is checked.
void check_forwarding(std::span<const std::byte> bytes) {
    using Kind = quillon::HttpBodyFraming::Kind;
    std::span<const std::byte> rest = bytes;
    for (int request = 0; request < 8; ++request) {
        const auto end = quillon::find_http_head_end(rest);
        if (!end) return;
        const auto forward = quillon::parse_http_forward_head(rest.first(*end));
        if (!forward) return;
        check_forward_head(*forward);

        const std::span<const std::byte> body = rest.subspan(*end);
        quillon::HttpBodyEnd whole(forward->body);
        const std::size_t taken = whole.take(body);
        const bool over = whole.ended() || whole.failed();
        if (taken > body.size() || (!over && taken != body.size()) || (over && whole.take(body.subspan(taken)) != 0))
            __builtin_trap();
        for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
            quillon::HttpBodyEnd pieces(forward->body);
            std::size_t sum = 0;
            for (std::size_t at = 0; at < body.size(); at += step)
                sum += pieces.take(body.subspan(at, std::min(step, body.size() - at)));
            if (sum != taken || pieces.ended() != whole.ended() || pieces.failed() != whole.failed()) __builtin_trap();
        }
        switch (forward->body.kind) {
            case Kind::none:
                if (taken != 0 || !whole.ended()) __builtin_trap();
                break;
            case Kind::length:
                if (taken != std::min<std::uint64_t>(forward->body.length, body.size()) ||
                    whole.ended() != (body.size() >= forward->body.length) || whole.failed()) {
                    __builtin_trap();
                }
                break;
            case Kind::chunked:
                // The last chunk and the trailers end in an empty line.
                if (whole.ended() && !text(body.first(taken)).ends_with("\r\n\r\n")) __builtin_trap();
                break;
        }
        if (!whole.ended()) return;
        rest = body.subspan(taken);
    }
}

// The bytes as a server's answer to a forwarded request, head by head as the proxy passes it
// back: interim heads as they are, the final one saying "Connection: close" and nothing else
// about the connection. A head's verdict depends on its own bytes only.
void check_response(std::span<const std::byte> bytes) {
    using Kind = quillon::HttpResponseHead::Kind;
    std::span<const std::byte> rest = bytes;
    for (int head = 0; head < 8; ++head) {
        const quillon::HttpResponseHead r = quillon::forwarded_response_head(rest);
        if (r.kind == Kind::need_more && quillon::find_http_head_end(rest)) __builtin_trap();
        if (r.kind != Kind::interim && r.kind != Kind::final) return;
        if (r.length > rest.size() || !text(rest.first(r.length)).ends_with("\r\n\r\n")) __builtin_trap();
        const quillon::HttpResponseHead alone = quillon::forwarded_response_head(rest.first(r.length));
        if (alone.kind != r.kind || alone.length != r.length || alone.head != r.head) __builtin_trap();
        if (quillon::forwarded_response_head(rest.first(r.length - 1)).kind != Kind::need_more) __builtin_trap();
        if (r.kind == Kind::final) {
            const std::string_view out = r.head;
            const std::string_view line = text(rest).substr(0, text(rest).find("\r\n") + 2);
            constexpr std::string_view close = "\r\nConnection: close\r\n\r\n";
            if (!out.starts_with(line) || !out.ends_with(close) || out.find("\r\n\r\n") != out.size() - 4)
                __builtin_trap();
            for (std::size_t at = 0; (at = out.find("\r\n", at)) != out.size() - close.size(); at += 2) {
                const std::string_view next = out.substr(at + 2);
                for (std::string_view name : {"connection:", "keep-alive:", "proxy-connection:"}) {
                    if (quillon::equals_ascii_nocase(next.substr(0, name.size()), name)) __builtin_trap();
                }
            }
            return;
        }
        rest = rest.subspan(r.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);

    if (auto greeting = quillon::socks5_greeting_length(bytes)) {
        if (*greeting > size) __builtin_trap();
        const auto request = quillon::parse_socks5_request(bytes.subspan(*greeting));
        if (request.status == quillon::HeadParse::complete && *greeting + request.length > size) __builtin_trap();
    }
    const auto request = quillon::parse_socks5_request(bytes);
    if (request.status == quillon::HeadParse::complete) {
        if (request.length > size) __builtin_trap();
        // An IPv6 address's text reads back as the same address.
        if (data[3] == 0x04) {
            std::array<std::uint8_t, 16> ip{};
            if (!quillon::parse_ipv6_literal(request.target.host, ip) ||
                !std::equal(ip.begin(), ip.end(), data + 4)) {
                __builtin_trap();
            }
        }
    }
    check_socks5_in_pieces(bytes, request);

    const auto end = quillon::find_http_head_end(bytes);
    if (end && (*end > size || *end < 4)) __builtin_trap();
    for (std::size_t searched : {std::size_t{1}, size / 2, size}) {
        if (searched <= size && quillon::find_http_head_end(bytes, searched) != end &&
            (!end || *end > searched)) {
            __builtin_trap();
        }
    }
    (void)quillon::parse_http_connect_head(bytes.first(end.value_or(size)));
    check_forwarding(bytes);
    check_response(bytes);
    (void)quillon::parse_connect_target(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
