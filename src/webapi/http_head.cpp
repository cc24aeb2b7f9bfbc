/*
 * Takes apart the head of an HTTP request and builds the bytes of the reply. RequestHeadReader
 * looks for the blank line that ends the head as bytes arrive, and parse_request_head splits the
 * head into its parts. Their results feed the token check and the routing, while rewrite_page and
 * build_response prepare what is sent back.
 */
#include "webapi/http_head.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace quillon {

namespace {

constexpr std::string_view k_end_marker = "\r\n\r\n";

// Lines split at LF, each without a trailing CR.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The result has at least one element, even for empty text, which parse_request_head relies on
    // when it takes the front line. "a\r\n" gives "a" and "".
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

bool all_digits(std::string_view s) {
    // Empty text is refused, so neither "localhost:" nor a blank Content-Length passes as a
    // number.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An unsigned decimal number that fits 64 bits, or nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap. At 1844674407370955161 a further
        // digit 5 still fits and gives UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The first matching line decides. A value such as "12a" or "-1" counts as 0, and a larger one is
// capped at k_max_request_body.
std::uint64_t declared_body_length(std::string_view text) {
    constexpr std::string_view k_name = "content-length:";
    const std::string lower = ascii_lower(text);
    for (std::string_view line : split_lines(lower)) {
        if (!line.starts_with(k_name)) continue;
        const auto value = parse_u64(trim(line.substr(k_name.size())));
        if (!value) return 0;
        return std::min<std::uint64_t>(*value, k_max_request_body);
    }
    return 0;
}

}  // namespace

RequestHeadReader::State RequestHeadReader::state() {
    if (head_end_ != std::string::npos) return State::complete;
    // A marker may straddle the bytes searched before and the ones just appended.
    const std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    // At most 3 of the marker's 4 bytes can lie in the part already searched: after 10 bytes the
    // search resumes at 7.
    const std::size_t at = buffer_.find(k_end_marker, from);
    if (at != std::string::npos) {
        head_end_ = at;
        return State::complete;
    }
    searched_ = buffer_.size();
    // The limit applies only while the marker is missing, since a buffer with a complete head may
    // also hold body bytes.
    return buffer_.size() > k_max_request_head ? State::too_long : State::need_more;
}

// After the name only the end or a colon with digits may follow: "localhost:8080" passes,
// "localhost.example" does not. The comparison is case-sensitive.
bool is_loopback_host(std::string_view value) {
    for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
        if (!value.starts_with(name)) continue;
        const std::string_view after = value.substr(name.size());
        if (after.empty()) return true;
        if (after.front() == ':' && all_digits(after.substr(1))) return true;
    }
    return false;
}

RequestHead parse_request_head(std::string_view head_bytes) {
    RequestHead out;
    const std::string text = utf8_lossy(head_bytes);
    const std::vector<std::string_view> lines = split_lines(text);

    const auto words = first_words(lines.front(), 2);
    if (!words.empty()) out.method = words[0];
    if (words.size() > 1) out.target = words[1];

    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Splitting at the first colon leaves the port in the value: "Host: localhost:8080" yields
        // "localhost:8080".
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (ascii_lower(trim(lines[i].substr(0, colon))) != "host") continue;
        out.host_ok = is_loopback_host(trim(lines[i].substr(colon + 1)));
    }

    const std::size_t question = out.target.find('?');
    // Without a '?' the count is npos and the path is the whole target; "/a?k=1" gives "/a" and
    // "k=1".
    out.path = out.target.substr(0, question);
    if (question != std::string::npos) out.query = out.target.substr(question + 1);

    out.content_length = declared_body_length(text);
    return out;
}

// Compares the raw value of `k` without percent-decoding; if the key is repeated, the last one
// decides.
bool query_token_matches(std::string_view query, std::string_view token) {
    bool ok = false;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.starts_with("k=")) {
            const std::string_view given = piece.substr(2);
            // Sizes must agree first because CRYPTO_memcmp reads token.size() bytes from both
            // sides. Its running time does not depend on where the bytes differ.
            ok = given.size() == token.size() &&
                 CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return ok;
}

// Browsers ask for the icon on their own, without the page's token.
bool route_needs_token(std::string_view method, std::string_view path) {
    return !(method == "GET" && path == "/favicon.ico");
}

Route route_request(std::string_view method, std::string_view path) {
    if (method == "GET") {
        if (path == "/" || path == "/index.html") return {RouteKind::page, {}};
        if (path == "/app.js") return {RouteKind::app_js, {}};
        if (path == "/i18n.js") return {RouteKind::i18n_js, {}};
        if (path == "/favicon.ico") return {RouteKind::favicon, {}};
        if (path == "/api/events") return {RouteKind::events, {}};
    } else if (method == "POST") {
        // Must come before the prefix test, which "/api/log" would also meet; there "/api/stats"
        // becomes the action "stats".
        if (path == "/api/log") return {RouteKind::log, {}};
        if (path.starts_with("/api/")) return {RouteKind::action, path.substr(5)};
    }
    return {};
}

std::string build_response(HttpStatus status, std::string_view content_type, std::string_view body) {
    std::string_view status_text = "200 OK";
    if (status == HttpStatus::forbidden) status_text = "403 Forbidden";
    if (status == HttpStatus::not_found) status_text = "404 Not Found";
    const std::string length = std::to_string(body.size());
    std::string out;
    out.reserve(128 + content_type.size() + body.size());
    out.append("HTTP/1.1 ").append(status_text);
    out.append("\r\nContent-Type: ").append(content_type);
    out.append("\r\nContent-Length: ").append(length);
    out.append("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    out.append(body);
    return out;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Stepping over the inserted text keeps it from being searched again, which would never
        // end if `to` contained `from`. `from` must not be empty.
        at += to.size();
    }
}

}  // namespace

// Adds the token to both script addresses, in the `k` parameter that query_token_matches reads.
// The attributes must be spelled in the page exactly as here, or they stay unchanged.
std::string rewrite_page(std::string_view page, std::string_view token) {
    std::string out(page);
    replace_all(out, R"(src="app.js")", "src=\"app.js?k=" + std::string(token) + "\"");
    replace_all(out, R"(src="i18n.js")", "src=\"i18n.js?k=" + std::string(token) + "\"");
    return out;
}

}  // namespace quillon
