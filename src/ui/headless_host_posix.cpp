#include "ui/headless_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/fatal.h"

namespace quillon {

namespace {

constexpr char k_change = 'n';
constexpr char k_close = 'q';

// The pipe the signal handler writes into; -1 when no headless host exists.
std::atomic<int> g_signal_fd{-1};
// Set before the byte is written, so a close survives a pipe too full to take its byte: the
// loop then ends once it has run what was queued.
std::atomic<bool> g_close_requested{false};

extern "C" void on_close_signal(int) {
    const int saved_errno = errno;
    g_close_requested = true;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const char c = k_close;
        [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
    }
    errno = saved_errno;
}

void print_box(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace

HeadlessHost::HeadlessHost() {
    int fds[2];
    QUILLON_ASSERT(::pipe2(fds, O_CLOEXEC) == 0, "headless: pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // A full pipe already holds a pending notification, and the observer compares the
    // whole state each time, so a dropped one loses nothing; a writer never blocks.
    ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    g_signal_fd = write_fd_;
    g_close_requested = false;
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);  // the terminal it runs in has closed
}

HeadlessHost::~HeadlessHost() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    g_signal_fd = -1;
    ::close(read_fd_);
    ::close(write_fd_);
}

void HeadlessHost::post_change() {
    const char c = k_change;
    [[maybe_unused]] const ssize_t n = ::write(write_fd_, &c, 1);
}

void HeadlessHost::request_close() {
    g_close_requested = true;
    const char c = k_close;
    [[maybe_unused]] const ssize_t n = ::write(write_fd_, &c, 1);
}

void HeadlessHost::run_loop() {
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == k_close) {
                g_close_requested = false;
                return;
            }
            slot_.run();
        }
        // A close whose byte found the pipe full: end once what was queued has run.
        if (static_cast<std::size_t>(n) < sizeof buf && g_close_requested.exchange(false)) return;
    }
}

MessageBoxPresenter HeadlessHost::message_box_presenter() const { return &print_box; }

}  // namespace quillon
