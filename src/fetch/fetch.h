#pragma once
// Downloads one subscription source over HTTPS.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "stream/stream.h"
#include "tls/trust_store.h"

namespace quillon {

// The whole download, from its start.
inline constexpr std::chrono::milliseconds k_source_fetch_limit{8000};
// TCP connect and TLS handshake each have a limit of their own, but as both start after the
// overall one, that one normally ends a stalled download first.
inline constexpr std::chrono::milliseconds k_source_connect_limit{8000};
inline constexpr std::chrono::milliseconds k_source_tls_limit{8000};
inline constexpr std::size_t k_source_read_piece = 16384;
// Reading stops once the response is longer than this; it may exceed it by one piece.
inline constexpr std::size_t k_source_response_cap = 8 * 1024 * 1024;

// How the error of a download that ended before its body did begins.
inline constexpr std::string_view k_truncated_download = "fetch: truncated download";

// GETs an https:// URL and gives the response body as text (invalid UTF-8 replaced by
// U+FFFD) whatever the status code; the server's certificate must chain to `trust`.
// Errors: "only https", "source fetch timeout", "connect timeout", "tls timeout",
// "bad http response", the resolver's, socket's and TLS library's errors, and a truncated
// download, "fetch: truncated download ({why})": the connection ended without the server's
// close_notify, or before the last chunk or the announced Content-Length.
Task<Result<std::string>> fetch_source(std::string url, TrustStore trust);

// Whether `error` is fetch_source's truncated download.
bool is_truncated_download(const Error& error);

}  // namespace quillon
