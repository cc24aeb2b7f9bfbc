#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

// The diagnostic log, "log.txt" in the data folder: one "[{ms}ms] {message}" line per call,
// safe from any thread and from several processes at once, never failing for the caller.
// One call is always one line: control characters in the message are written as visible
// escapes, so no text from outside (a page's log line, a server's name, a peer's error) can
// end a line early and start one that looks like ours.
class AppLog {
public:
    // The file is halved once it has grown past this many bytes.
    static constexpr std::uint64_t k_trim_threshold = 32768;

    static void log(std::string_view message);

    // "[{ms}ms] {message}\n" with ms right-aligned in six columns and the message escaped.
    static std::string format_line(std::uint64_t ms, std::string_view message);

    // The message as it goes into a line: LF, CR and tab as \n, \r and \t, the other C0
    // controls, DEL and bytes that are not UTF-8 as \x and two hex digits, the C1 controls
    // and the Unicode line and paragraph separators as \u and four. Backslashes stay as they
    // are, so Windows paths read naturally; a literal "\n" then looks like an escaped one, but
    // neither starts a line.
    static std::string escape_message(std::string_view message);

    // The part of an over-long log that is kept: from the middle (moved forward to a
    // character boundary) to the end.
    static std::string_view kept_half(std::string_view content);
};

}  // namespace quillon
