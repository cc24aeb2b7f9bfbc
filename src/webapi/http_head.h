#pragma once
// The loopback server's side of HTTP/1.1 as pure functions over bytes: the request-head
// reader with its limits, the parsed head (Host check, token, body length), the route
// table, the response bytes and the page rewriting. No sockets, so the fuzzers build it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

// A head that has not ended after this many buffered bytes is dropped without a reply.
inline constexpr std::size_t k_max_request_head = 32768;
// Bytes asked for per read, of the head and of the body.
inline constexpr std::size_t k_request_read_chunk = 4096;
// A declared body is read up to this many bytes; the rest is never read.
inline constexpr std::size_t k_max_request_body = 1048576;

// Collects bytes until the blank line that ends a request head.
class RequestHeadReader {
public:
    enum class State { need_more, complete, too_long };

    RequestHeadReader() { buffer_.reserve(k_request_read_chunk); }

    void append(std::string_view bytes) { buffer_.append(bytes); }
    // What the bytes so far amount to. `too_long`: more than k_max_request_head bytes and
    // still no end.
    State state();
    // Once complete: the head without its blank line, and the bytes that followed it.
    std::string_view head() const { return std::string_view(buffer_).substr(0, head_end_); }
    std::string_view rest() const { return std::string_view(buffer_).substr(head_end_ + 4); }

private:
    std::string buffer_;
    std::size_t searched_ = 0;  // bytes known to hold no complete end marker
    std::size_t head_end_ = std::string::npos;
};

struct RequestHead {
    std::string method;  // first word of the request line; empty when missing
    std::string target;  // second word
    std::string path;    // the target before its first "?"
    std::string query;   // after it; empty without one
    bool host_ok = false;  // the last Host line names 127.0.0.1 or localhost, with or without a port
    std::uint64_t content_length = 0;  // capped at k_max_request_body
};

// Reads a complete head (the bytes before CR LF CR LF), decoded as UTF-8 with invalid
// sequences replaced. Never fails: what is missing stays empty or false.
RequestHead parse_request_head(std::string_view head);

// True when the value of a Host header names the loopback host the page uses.
bool is_loopback_host(std::string_view value);

// The last "k=" piece of the query decides; compared in constant time for equal lengths
// and without percent-decoding.
bool query_token_matches(std::string_view query, std::string_view token);

// Everything but GET "/favicon.ico" carries the token.
bool route_needs_token(std::string_view method, std::string_view path);

enum class RouteKind { page, app_js, i18n_js, favicon, events, log, action, not_found };

struct Route {
    RouteKind kind = RouteKind::not_found;
    std::string_view action;  // for `action`: the path after "/api/" (may be empty)
};

// Paths are compared exactly and case-sensitively.
Route route_request(std::string_view method, std::string_view path);

enum class HttpStatus { ok, forbidden, not_found };

inline constexpr std::string_view k_type_json = "application/json";
inline constexpr std::string_view k_type_html = "text/html; charset=utf-8";
inline constexpr std::string_view k_type_script = "application/javascript; charset=utf-8";
inline constexpr std::string_view k_type_png = "image/png";

inline constexpr std::string_view k_bad_host_body = R"({"error":"bad host"})";
inline constexpr std::string_view k_bad_token_body = R"({"error":"bad token"})";
inline constexpr std::string_view k_not_found_body = R"({"error":"not found"})";

// The whole response, head and body, in one buffer; every response closes its connection.
std::string build_response(HttpStatus status, std::string_view content_type, std::string_view body);

// The page with both script references carrying the token, so that the scripts load
// through the token check like everything else.
std::string rewrite_page(std::string_view page, std::string_view token);

}  // namespace quillon
