#pragma once
// The client side of the WebSocket opening handshake, as text in and text out. Pure:
// no I/O, no coroutines, so the fuzzers can build it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillon::ws {

// A response head that has not ended after this many bytes is refused.
inline constexpr std::size_t max_response_head = 16384;

// The Sec-WebSocket-Key value: standard base64 (padded) of 16 random bytes, 24 characters.
std::string make_client_key(std::span<const std::byte, 16> nonce);

// What the server must answer in Sec-WebSocket-Accept for `client_key`: base64 of
// SHA-1(client_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").
std::string expected_accept(std::string_view client_key);

// The whole upgrade request, blank line included. A path not starting with "/" gets one
// in front; any query text in it is kept. Non-empty `early_data` (the first payload bytes, at
// most early_data_limit(path) of them) travels base64url-encoded without padding in a
// Sec-WebSocket-Protocol header, the last one; without it the request has no such header.
std::string build_upgrade_request(std::string_view path, std::string_view host, std::string_view client_key,
                                  std::span<const std::byte> early_data = {});

// Whether the response head (as parse_upgrade_response measured it) selects `offered` as its
// Sec-WebSocket-Protocol. Servers that take early data answer with the value they were sent;
// one that does not answer so has ignored it, and its bytes must be sent again as data.
bool selects_protocol(std::string_view head, std::string_view offered);

// How many bytes of the first payload the server takes in the upgrade request: N of an
// "ed=N" parameter in the path's query (at most max_early_data), otherwise 0. The server
// then hands them to its protocol at once, so the request needs no round trip of its own.
std::size_t early_data_limit(std::string_view path);

// Larger offers are taken as this much: its header line (about 11 KiB) stays within the
// 16 KiB that common front servers allow for a whole request head.
inline constexpr std::size_t max_early_data = 8192;

// Base64url without padding, as the early-data header carries it.
std::string base64url(std::span<const std::byte> data);

// Looks at the response bytes received so far. Gives 0 while the head is incomplete,
// otherwise the size of the head including its "\r\n\r\n" (what follows is frame data).
// Fails with "ws: header too large", "ws: bad status: {first line}" or
// "ws: bad accept key".
Result<std::size_t> parse_upgrade_response(std::string_view received, std::string_view accept);

}  // namespace quillon::ws
