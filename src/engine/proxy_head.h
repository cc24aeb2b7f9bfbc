#pragma once
// The requests and replies of the local proxy port, as pure functions over bytes: the
// SOCKS5 greeting and request (RFC 1928, CONNECT, no authentication) and the HTTP CONNECT
// head. No sockets and no coroutines, so the fuzzers can build them.
//
// SOCKS5, multi-byte numbers big-endian:
//   greeting  VER=5 | NMETHODS | METHODS[NMETHODS]          (methods are not examined)
//   choice    05 00                                         (no authentication, always)
//   request   VER | CMD | RSV | ATYP | address | PORT[2]    (VER and RSV ignored)
//             ATYP 01: 4 bytes IPv4, 03: LEN + LEN bytes of name, 04: 16 bytes IPv6
//   reply     05 REP 00 01 00 00 00 00 00 00                (bound address 0.0.0.0:0)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/target_address.h"

namespace quillon {

using HeadBytes = std::span<const std::byte>;

inline constexpr std::byte k_socks5_version{0x05};
inline constexpr std::uint8_t k_socks5_cmd_connect = 0x01;

inline constexpr std::array<std::byte, 2> k_socks5_method_choice{std::byte{0x05}, std::byte{0x00}};
inline constexpr std::array<std::byte, 10> k_socks5_success_reply{
    std::byte{0x05}, std::byte{0x00}, std::byte{0x00}, std::byte{0x01}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};
// Code 07: command not supported.
inline constexpr std::array<std::byte, 10> k_socks5_refusal_reply{
    std::byte{0x05}, std::byte{0x07}, std::byte{0x00}, std::byte{0x01}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};

inline constexpr std::string_view k_http_established_reply =
    "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view k_http_method_not_allowed_reply =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";

// A request head may take this many bytes, its blank line included.
inline constexpr std::size_t k_max_http_head = 16384;

// Texts that end a connection (not logged).
inline constexpr std::string_view k_bad_atyp = "bad atyp";
inline constexpr std::string_view k_http_head_too_large = "http head too large";

enum class HeadParse { need_more, complete, failed };

// The length of the greeting at the start of `bytes` (VER included), or nothing until all of
// it is there.
std::optional<std::size_t> socks5_greeting_length(HeadBytes bytes);

struct Socks5Request {
    HeadParse status = HeadParse::need_more;
    std::size_t length = 0;  // bytes of the request, when complete
    std::uint8_t command = 0;
    TargetAddress target;
};

// Parses the request at the start of `bytes`; `failed` means an unknown address type
// (k_bad_atyp), known as soon as the first four bytes are there.
Socks5Request parse_socks5_request(HeadBytes bytes);

// "a.b.c.d"
std::string ipv4_text(std::span<const std::uint8_t, 4> ip);
// The RFC 5952 text: lower-case hex without leading zeros, the longest run of two or more
// zero groups (the first of equal runs) as "::", IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string ipv6_text(std::span<const std::uint8_t, 16> ip);

// The length of the head (through "\r\n\r\n") at the start of `bytes`, or nothing. The first
// `searched` bytes were looked at before and held no end; the search resumes just before.
std::optional<std::size_t> find_http_head_end(HeadBytes bytes, std::size_t searched = 0);

struct HttpConnectRequest {
    bool is_connect = false;  // the method, in ASCII upper case, is CONNECT
    TargetAddress target;
};

// Reads the request line of a complete head; the version and the header lines are ignored.
HttpConnectRequest parse_http_connect_head(HeadBytes head);

// How a forwarded request's body ends (RFC 9112 section 6.3): it has none, it has a stated
// length, or it is chunked.
struct HttpBodyFraming {
    enum class Kind { none, length, chunked };
    Kind kind = Kind::none;
    std::uint64_t length = 0;  // Kind::length

    bool operator==(const HttpBodyFraming&) const = default;
};

// A request for a plain http:// address, as HTTP clients send it to a proxy (the target in
// absolute form, RFC 9112 section 3.2.2), made ready for the address's own server.
//
// A client connection carries one forwarded request only. Clients send later requests on the
// same connection, for other addresses too (curl does, and some send them before the first
// answer), so the proxy passes on the first request's head and body and nothing after them:
// the body's end is found as it passes (HttpBodyEnd), the server is asked to close after its
// answer, and the client is told the same in the answer's head (forwarded_response_head), so
// it sends its next request on a new connection. Keeping the connection for further
// requests would mean finding where each answer ends too (HEAD, 1xx, 204, 304, lengths,
// chunks, answers that end at the close) before the next request may go anywhere; closing
// costs a client one connection per plain http:// request, and such requests are rare now.
struct HttpForwardRequest {
    TargetAddress target;  // the address's host and port (80 unless given)
    // The head that server gets: the target in origin form ("/path?query"); the headers meant
    // for the proxy (Proxy-Connection, Proxy-Authorization) and those of the connection
    // (Connection, Keep-Alive) left out; "Host" added when missing; "Connection: close".
    std::string head;
    HttpBodyFraming body;
};

// Nothing unless the request line reads "METHOD http://host[:port][/path] VERSION" (the
// scheme in any case, a user part before the host dropped) and the body's end can be told:
// a Transfer-Encoding whose last coding is "chunked", or a Content-Length of decimal digits
// (repeated only with the same value), never both. CONNECT is not forwarded.
std::optional<HttpForwardRequest> parse_http_forward_head(HeadBytes head);

// Follows a forwarded request's body as the client's bytes pass, unchanged, to find where it
// ends, so that nothing after it (the client's next request) reaches this request's server.
// Chunks are read strictly: lines end in CR LF, sizes are hexadecimal.
class HttpBodyEnd {
public:
    explicit HttpBodyEnd(const HttpBodyFraming& framing);

    // How many of `bytes`, the client's next ones, belong to the body: all of them until the
    // body ends among them or turns out not to be chunked as it said; none after that.
    std::size_t take(HeadBytes bytes);
    bool ended() const { return state_ == State::ended; }
    // A chunked body that does not read as one: its end cannot be told.
    bool failed() const { return state_ == State::failed; }

private:
    enum class State : std::uint8_t {
        length,          // `left_` bytes of a stated length to come
        size,            // a chunk's size, `left_` so far (`digits_` of them)
        extension,       // after the size, up to CR
        size_lf,
        data,            // `left_` bytes of the chunk to come
        data_cr,
        data_lf,
        trailer_start,   // a trailer line, or the CR of the last line
        trailer,
        trailer_lf,
        last_lf,
        ended,
        failed,
    };
    State state_;
    std::uint64_t left_ = 0;
    bool digits_ = false;
};

// A head of the server's answer to a forwarded request, from the start of what has come back
// (a head ends with its blank line).
struct HttpResponseHead {
    enum class Kind {
        need_more,   // no whole head yet
        interim,     // a 1xx answer other than 101: passed on as it is, the final head follows
        final,       // replaced by `head`
        unreadable,  // not an HTTP/1.x head with CR LF lines: everything passes as it is
    };
    Kind kind = Kind::need_more;
    std::size_t length = 0;  // interim, final: the head's bytes
    // final: the same status line and headers without the server's Connection, Keep-Alive
    // and Proxy-Connection, with "Connection: close" last.
    std::string head;
};

HttpResponseHead forwarded_response_head(HeadBytes bytes);

// "host:port" split at the last ':'; brackets are stripped from both ends of the host; a
// port that is missing or not a 16-bit decimal number (a leading '+' allowed) is 80.
TargetAddress parse_connect_target(std::string_view target);

}  // namespace quillon
