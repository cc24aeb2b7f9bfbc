/*
 * Builds the probe's GET request and judges the raw bytes that come back, keeping no state between
 * calls. classify_probe_head reads the whole buffer afresh each time, so it can be asked again as
 * the buffer grows. When it gives up, or the stream ends first, probe_fallback_accepts decides
 * from lossy text instead. parse_exit_trace needs the complete response, since a later line
 * overrides an earlier one.
 */
#include "engine/probe.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "core/utf8.h"

namespace quillon {

namespace {

constexpr std::string_view k_crlf = "\r\n";

std::string_view first_line(std::string_view text) { return text.substr(0, text.find(k_crlf)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string plain_get_request(std::string_view path, std::string_view host) {
    std::string request;
    request.reserve(80 + path.size() + host.size());
    request.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    request.append("\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
    return request;
}

ProbeHead classify_probe_head(std::string_view received) {
    // A multi-byte character cut off at the end of the buffer makes all of it invalid for now, so
    // even a finished status line waits for the next bytes.
    if (contains(received, k_crlf) && is_valid_utf8(received)) {
        const std::string_view line = first_line(received);
        if (line.starts_with("HTTP/")) {
            for (std::string_view code : {" 204", " 200", " 301", " 302"}) {
                if (contains(line, code)) return ProbeHead::success;
            }
            return ProbeHead::bad_status;
        }
    }
    // A finished first line that does not start with "HTTP/" ends up here too. At 8192 bytes the
    // answer is still read_more, at 8193 it is fallback.
    return received.size() <= k_probe_fallback_after ? ProbeHead::read_more : ProbeHead::fallback;
}

// Stricter than classify_probe_head on codes: the redirects 301 and 302 do not count here.
bool probe_fallback_accepts(std::string_view received) {
    const std::string text = utf8_lossy(received);
    const std::string_view line = first_line(text);
    return line.starts_with("HTTP/") && (contains(line, " 204") || contains(line, " 200"));
}

ExitInfo parse_exit_trace(std::string_view response) {
    const std::string text = utf8_lossy(response);
    ExitInfo info;
    std::string_view rest = text;
    while (!rest.empty()) {
        // Without a final LF, substr takes all that is left and rest becomes empty, which ends the
        // loop.
        const std::size_t end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (piece.starts_with("ip=")) {
            info.ip = std::string(trim(piece.substr(3)));
        } else if (piece.starts_with("loc=")) {
            info.cc = std::string(trim(piece.substr(4)));
        }
    }
    return info;
}

std::uint32_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The clamp comes before the narrowing cast, so a long time cannot wrap to a small one. The
    // largest uint32 value is never returned.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max() - 1));
}

}  // namespace quillon
