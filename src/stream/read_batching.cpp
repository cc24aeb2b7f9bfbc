#include "stream/read_batching.h"

#include <algorithm>
#include <mutex>
#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace quillon {

// The timer is not set for every wait: once set it stays, and when it fires during a later
// wait that has not lasted k_max_delay yet, it is set again for that wait's end (setting a
// timer is a costly system call on some virtual machines).
struct ReadBatching::Shared {
    explicit Shared(asio::ip::tcp::socket& socket) : timer(socket.get_executor()), fd(socket.native_handle()) {}

    std::mutex mutex;  // guards everything below, the timer's calls included
    asio::steady_timer timer;
    asio::ip::tcp::socket::native_handle_type fd;
    bool open = true;
    bool batching = false;
    bool armed = false;
    bool waiting = false;
    Clock::time_point wait_start;
    bool lowered = false;  // the timer ended batching during the current wait

    bool set_mark(int bytes) {
#ifdef _WIN32
        (void)bytes;
        return false;
#else
        return open && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
#endif
    }

    void arm(const std::shared_ptr<Shared>& self, Clock::time_point at) {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self](const asio::error_code& ec) { self->fired(self, ec); });
    }

    void fired(const std::shared_ptr<Shared>& self, const asio::error_code& ec) {
        std::lock_guard lock(mutex);
        armed = false;
        if (ec || !open || !batching || !waiting) return;
        if (Clock::now() - wait_start < k_max_delay) {
            arm(self, wait_start + k_max_delay);  // the wait it was set for has ended
            return;
        }
        set_mark(1);
        batching = false;
        lowered = true;
    }
};

ReadBatching::ReadBatching(asio::ip::tcp::socket& socket) : socket_(socket), sample_start_(Clock::now()) {}

ReadBatching::~ReadBatching() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->open = false;
    shared_->timer.cancel();
}

void ReadBatching::received(std::size_t n) {
    if (on_ || refused_) return;
    sample_bytes_ += n;
    if (sample_bytes_ < sample_size_) return;
    const auto now = Clock::now();
    const std::chrono::duration<double> took = now - sample_start_;
    if (static_cast<double>(sample_bytes_) >= k_min_rate * took.count()) {
        if (!shared_) shared_ = std::make_shared<Shared>(socket_);
        std::lock_guard lock(shared_->mutex);
        on_ = shared_->batching = shared_->set_mark(k_batch);
        refused_ = !on_;
        batches_ = 0;
    }
    sample_start_ = now;
    sample_bytes_ = 0;
}

void ReadBatching::waiting() {
    if (!on_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->waiting = true;
    shared_->wait_start = Clock::now();
    if (!shared_->armed) shared_->arm(shared_, shared_->wait_start + k_max_delay);
}

void ReadBatching::woken() {
    if (!on_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->waiting = false;
    if (!shared_->lowered) {
        ++batches_;
        return;
    }
    shared_->lowered = false;
    on_ = false;
    sample_size_ = batches_ >= k_good_run ? k_sample : std::min(sample_size_ * 2, k_max_sample);
    sample_start_ = Clock::now();
    sample_bytes_ = 0;
}

}  // namespace quillon
