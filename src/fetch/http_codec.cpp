#include "fetch/http_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace quillon {
namespace {

constexpr std::string_view k_https = "https://";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Nothing for text that is not all hex digits or does not fit; empty text is 0.
std::optional<std::size_t> parse_chunk_size(std::string_view s) {
    std::size_t value = 0;
    for (char c : s) {
        const int d = hex_digit_value(c);
        // The test comes before the shift: a value above the maximum divided by 16 would lose its
        // top bits. "1a" gives 1, then 1 * 16 + 10 = 26.
        if (d < 0 || value > (static_cast<std::size_t>(-1) >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<std::size_t>(d);
    }
    return value;
}

// The value of the first Content-Length line of a lower-cased head; nothing when there is
// none or it is not a plain decimal number.
std::optional<std::uint64_t> content_length(std::string_view head) {
    constexpr std::string_view k_name = "\r\ncontent-length:";
    const std::size_t at = head.find(k_name);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + k_name.size();
    const std::string_view value = trim_ascii(head.substr(start, head.find("\r\n", start) - start));
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

std::optional<SourceUrl> split_source_url(std::string_view url) {
    if (!url.starts_with(k_https)) return std::nullopt;
    url.remove_prefix(k_https.size());
    SourceUrl out;
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos) out.path = std::string(url.substr(slash));
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(authority);
        return out;
    }
    out.host = std::string(authority.substr(0, colon));
    out.port = parse_port(authority.substr(colon + 1)).value_or(443);
    return out;
}

std::string source_request(const SourceUrl& target) {
    std::string out;
    out.reserve(96 + target.path.size() + target.host.size());
    out.append("GET ").append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.host);
    out.append("\r\nUser-Agent: tarnvpn/1.6\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    return out;
}

Result<ResponseBody> http_response_body(std::string_view response) {
    const std::size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return Error::invalid_data("bad http response");
    const std::string_view body = response.substr(head_end + 4);
    const std::string head = ascii_lower(response.substr(0, head_end));
    ResponseBody out;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        ChunkedBody chunks = decode_chunked_body(body);
        out.framed = true;
        out.bytes = std::move(chunks.bytes);
        if (!chunks.last_chunk) out.cut = "no last chunk";
        return out;
    }
    out.bytes = std::string(body);
    // Only a shortfall counts: bytes beyond the announced length stay part of the body.
    const std::optional<std::uint64_t> length = content_length(head);
    out.framed = length.has_value();
    if (length && body.size() < *length) {
        out.cut = std::to_string(body.size()) + " of " + std::to_string(*length) + " bytes";
    }
    return out;
}

ChunkedBody decode_chunked_body(std::string_view body) {
    ChunkedBody out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) break;
        std::string_view size_text = trim_ascii(body.substr(pos, eol - pos));
        size_text = trim_ascii(size_text.substr(0, size_text.find(';')));
        const std::optional<std::size_t> size = parse_chunk_size(size_text);
        if (!size) break;
        if (*size == 0) {
            out.last_chunk = true;
            break;
        }
        const std::size_t start = eol + 2;
        const std::size_t taken = std::min(*size, body.size() - start);
        out.bytes.append(body.substr(start, taken));
        pos = start + taken + 2;
        if (pos >= body.size()) break;
    }
    return out;
}

}  // namespace quillon
