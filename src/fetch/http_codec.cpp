/*
 * Turns a source URL into host, port and path, builds the GET request from them, and extracts the
 * body from the raw bytes that come back. The functions share no state and work on views of the
 * caller's text, returning copies. Parsing is lenient about truncation: once the head is complete,
 * a body cut short yields what was received.
 */
#include "fetch/http_codec.h"

#include <algorithm>
#include <cstddef>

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

Result<std::string> http_response_body(std::string_view response) {
    const std::size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return Error::invalid_data("bad http response");
    const std::string_view body = response.substr(head_end + 4);
    // Header names and values may come in any letter case, so the search runs on a lower-case copy
    // of the head; the body is left as received.
    if (ascii_lower(response.substr(0, head_end)).find("transfer-encoding: chunked") != std::string::npos)
        return decode_chunked_body(body);
    return std::string(body);
}

std::string decode_chunked_body(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) break;
        std::string_view size_text = trim_ascii(body.substr(pos, eol - pos));
        // Drops a chunk extension: "1a ; name=x" becomes "1a". With no ";" the whole text is kept.
        size_text = trim_ascii(size_text.substr(0, size_text.find(';')));
        const std::optional<std::size_t> size = parse_chunk_size(size_text);
        if (!size || *size == 0) break;
        const std::size_t start = eol + 2;
        // The line end was found inside the body, so start is at most body.size() and the
        // subtraction cannot wrap. A chunk announcing 100 bytes with 40 left gives those 40.
        const std::size_t taken = std::min(*size, body.size() - start);
        out.append(body.substr(start, taken));
        // Steps over the two bytes after the data without checking them; this may land past the
        // end, which the next line catches.
        pos = start + taken + 2;
        if (pos >= body.size()) break;
    }
    return out;
}

}  // namespace quillon
