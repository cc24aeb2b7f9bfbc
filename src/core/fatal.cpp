/*
 * Turns a failure into a log entry and an error box. Exceptions pass through
 * report_current_exception(), which sorts them by type and hands message and location to
 * report_internal_error(); the terminate handler takes the same route and then ends the process.
 */
#include "core/fatal.h"

#include <cstdlib>

#include "core/app_log.h"
#include "core/message_box.h"

namespace quillon {

namespace {

// Per thread, so a report open on one thread does not make another thread's failure look like a
// nested one.
thread_local bool t_reporting = false;

[[noreturn]] void on_terminate() {
    report_current_exception();
    std::_Exit(k_internal_error_exit_status);
}

}  // namespace

std::string InternalError::location() const {
    if (file_ == nullptr) return "?";
    return std::string(file_) + ":" + std::to_string(line_);
}

void fail_internal(std::string message, const char* file, int line) {
    throw InternalError(std::move(message), file, line);
}

std::string internal_error_details(std::string_view message, std::string_view location) {
    std::string details(message);
    details.append("\nat ");
    details.append(location);
    return details;
}

void report_internal_error(std::string_view message, std::string_view location) {
    if (t_reporting) std::_Exit(k_internal_error_exit_status);
    t_reporting = true;
    const std::string details = internal_error_details(message.empty() ? "unknown panic" : message, location);
    AppLog::log("PANIC: " + details);
    show_error_box("Quillon",
                   "An internal error occurred and the app had to stop.\n\n" + details +
                       "\n\nA diagnostic log was saved to:\n%APPDATA%\\Quillon\\log.txt");
    t_reporting = false;
}

void report_current_exception() {
    try {
        const std::exception_ptr current = std::current_exception();
        // Terminate can be called with no exception in flight, and rethrowing a null pointer is
        // undefined, so that case falls through to the generic text.
        if (current) std::rethrow_exception(current);
        report_internal_error("unknown panic", "?");
    } catch (const InternalError& e) {
        // Caught ahead of std::exception, its base, or the location would be lost.
        report_internal_error(e.message(), e.location());
    } catch (const std::exception& e) {
        report_internal_error(e.what(), "?");
    } catch (...) {
        report_internal_error("unknown panic", "?");
    }
}

void install_internal_error_report() { std::set_terminate(&on_terminate); }

}  // namespace quillon
