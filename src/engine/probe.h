#pragma once
// The pure parts of the connectivity probe and the exit-address lookup: request bytes,
// the verdict on a response collected so far, and the trace parser. No Asio and no
// coroutines, so the clang fuzz build can take them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// "GET {path} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n"
std::string plain_get_request(std::string_view path, std::string_view host);

// Past this many collected bytes the probe stops waiting for a readable first line.
inline constexpr std::size_t k_probe_fallback_after = 8192;

enum class ProbeHead {
    success,     // an HTTP/ status line with an accepted code
    bad_status,  // an HTTP/ status line with any other code
    read_more,   // no verdict yet
    fallback,    // too much without a verdict: judge with probe_fallback_accepts
};

// The verdict on the bytes received so far, before the end of the stream. A first line is
// read only from a buffer that is valid UTF-8 and holds a CR LF; an accepted code is
// " 204", " 200", " 301" or " 302" anywhere in that line.
ProbeHead classify_probe_head(std::string_view received);

// The last word at the end of the stream, or once classify_probe_head gave up: the text
// (invalid UTF-8 replaced) up to its first CR LF must start with "HTTP/" and contain
// " 204" or " 200".
bool probe_fallback_accepts(std::string_view received);

struct ExitInfo {
    std::optional<std::string> ip;
    std::optional<std::string> cc;

    bool operator==(const ExitInfo&) const = default;
};

// The last "ip=" and "loc=" lines of a trace response (headers and all), values trimmed.
ExitInfo parse_exit_trace(std::string_view response);

// Whole milliseconds, truncated; the latency unit of the probe and the latency pass.
std::uint32_t whole_milliseconds(std::chrono::steady_clock::duration elapsed);

}  // namespace quillon
