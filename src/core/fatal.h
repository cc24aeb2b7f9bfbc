#pragma once
// Fatal internal errors: a broken invariant or a failed thread start ends the failing
// thread or task only, after the user has been told and the log records it.
//
// QUILLON_ASSERT throws an InternalError carrying the failed check's file and line; every
// thread and task root catches it through run_task_root() and reports it. Anything that
// still escapes reaches the terminate handler, which reports and ends the process.

#include <exception>
#include <string>
#include <string_view>

namespace quillon {

class InternalError : public std::exception {
public:
    InternalError(std::string message, const char* file, int line)
        : message_(std::move(message)), file_(file), line_(line) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    // "{file}:{line}"
    std::string location() const;

private:
    std::string message_;
    const char* file_;
    int line_;
};

[[noreturn]] void fail_internal(std::string message, const char* file, int line);

#define QUILLON_ASSERT(cond, message) \
    ((cond) ? static_cast<void>(0) : ::quillon::fail_internal((message), __FILE__, __LINE__))

// "{message}\nat {location}"
std::string internal_error_details(std::string_view message, std::string_view location);

// Writes "PANIC: {details}" to the log and shows the report box; returns when it is
// dismissed. A second failure while a report is running ends the process at once.
void report_internal_error(std::string_view message, std::string_view location);

// Reports whatever exception is in flight (call from a catch block).
void report_current_exception();

// Makes the report the process-wide handler for anything that escapes a thread, replacing
// any handler installed before.
void install_internal_error_report();

// Runs `body`, reporting an escaping exception instead of letting it end the process.
// Returns false when it did.
template <typename F>
bool run_task_root(F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        report_current_exception();
        return false;
    }
}

// The exit status of a process whose main thread failed.
inline constexpr int k_internal_error_exit_status = 70;

}  // namespace quillon
