#include "core/app_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/data_dir.h"
#include "core/platform.h"
#include "core/utf8.h"

namespace quillon {

namespace {

std::uint64_t elapsed_ms() {
    using clock = std::chrono::steady_clock;
    static const clock::time_point start = clock::now();  // set once, by the first caller
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
}

// Threads of this process queue here; other processes are held off by the file lock.
std::mutex g_log_mutex;

}  // namespace

std::string AppLog::escape_message(std::string_view message) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const auto hex = [&](std::string& out, std::uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(k_hex[(value >> shift) & 0xF]);
    };
    std::string out;
    out.reserve(message.size());
    for (std::size_t pos = 0; pos < message.size();) {
        const std::size_t start = pos;
        char32_t cp = 0;
        if (!utf8_next(message, pos, cp)) {
            out.append("\\x");
            hex(out, static_cast<unsigned char>(message[pos]), 2);
            ++pos;
            continue;
        }
        if (cp == '\n') {
            out.append("\\n");
        } else if (cp == '\r') {
            out.append("\\r");
        } else if (cp == '\t') {
            out.append("\\t");
        } else if (cp < 0x20 || cp == 0x7F) {
            out.append("\\x");
            hex(out, cp, 2);
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            out.append("\\u");
            hex(out, cp, 4);
        } else {
            out.append(message.substr(start, pos - start));
        }
    }
    return out;
}

std::string AppLog::format_line(std::uint64_t ms, std::string_view message) {
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "[%6llu", static_cast<unsigned long long>(ms));
    const std::string escaped = escape_message(message);
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + 4 + escaped.size() + 1);
    line.append(stamp, static_cast<std::size_t>(n));
    line.append("ms] ");
    line.append(escaped);
    line.push_back('\n');
    return line;
}

std::string_view AppLog::kept_half(std::string_view content) {
    return content.substr(utf8_boundary_at_or_after(content, content.size() / 2));
}

void AppLog::log(std::string_view message) {
    try {
        // The clock starts before any file work, so the first line of a run reads ~0 ms.
        const std::uint64_t ms = elapsed_ms();
        const std::filesystem::path path = app_data_dir() / "log.txt";
        const std::string line = format_line(ms, message);
        std::lock_guard lock(g_log_mutex);
        platform::with_locked_file(path, [&](platform::LockedFile& file) {
            if (auto size = file.size(); size && *size > k_trim_threshold) {
                if (auto content = file.read_all(); content.ok()) {
                    file.replace_all(kept_half(*content));
                }
            }
            file.append(line);
        });
    } catch (...) {
        // The log is the failure sink of last resort; it has nowhere to report to.
    }
}

}  // namespace quillon
