#pragma once
// Counts of this process's threads and open descriptors, from /proc, for tests that check
// nothing is left behind.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace quillon::api_test {

inline std::size_t entries_in(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
inline std::size_t thread_count() { return entries_in("/proc/self/task"); }
inline std::size_t fd_count() { return entries_in("/proc/self/fd"); }

// Threads of this process whose name is `name`.
inline std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) ++n;
    }
    return n;
}

// Polls `done` every 20 ms until it holds or `limit` passes (a hang guard, not a timing check).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quillon::api_test
