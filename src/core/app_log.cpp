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

std::string AppLog::format_line(std::uint64_t ms, std::string_view message) {
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "[%6llu", static_cast<unsigned long long>(ms));
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + 4 + message.size() + 1);
    line.append(stamp, static_cast<std::size_t>(n));
    line.append("ms] ");
    line.append(message);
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
