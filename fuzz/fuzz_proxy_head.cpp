// The local proxy's request heads, as an untrusted local client sends them.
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
    if (end) {
        // A forwarded head is one whole head, its lines ended by CR LF, and never carries the
        // proxy's credentials on to the site.
        if (const auto forward = quillon::parse_http_forward_head(bytes.first(*end))) {
            const std::string& head = forward->head;
            if (forward->target.host.empty() || forward->target.port == 0 || !head.ends_with("\r\n\r\n") ||
                head.find("\r\n\r\n") != head.size() - 4) {
                __builtin_trap();
            }
            for (std::size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) {
                if (at == 0 || head[at - 1] != '\r') __builtin_trap();
                constexpr std::string_view name = "proxy-authorization:";
                if (quillon::equals_ascii_nocase(std::string_view(head).substr(at + 1, name.size()), name)) {
                    __builtin_trap();
                }
            }
        }
    }
    (void)quillon::parse_connect_target(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
