#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

// The diagnostic log, "log.txt" in the data folder: one "[{ms}ms] {message}" line per call,
// safe from any thread and from several processes at once, never failing for the caller.
class AppLog {
public:
    // The file is halved once it has grown past this many bytes.
    static constexpr std::uint64_t k_trim_threshold = 32768;

    static void log(std::string_view message);

    // "[{ms}ms] {message}\n" with ms right-aligned in six columns.
    static std::string format_line(std::uint64_t ms, std::string_view message);

    // The part of an over-long log that is kept: from the middle (moved forward to a
    // character boundary) to the end.
    static std::string_view kept_half(std::string_view content);
};

}  // namespace quillon
