#pragma once
// Batched wake-ups for fast TCP streams.
//
// A reader woken for every piece its peer sends pays a sleep and a wake-up each time, which
// costs far more than the copy when a server writes small pieces (2 KiB TLS records, say) at
// hundreds of MB/s. Once a stream has delivered a sample at k_min_rate or faster, the socket's
// receive low-water mark asks the kernel to wake the reader only when k_batch bytes are
// waiting, and a timer caps every such wait at k_max_delay: when it passes, the mark goes back
// to one byte (which wakes the reader with whatever has come) and batching ends; the next
// sample must then be twice as long, unless the batches had been filling well. So slow and
// interactive streams are never held back, and the end of a fast burst at most k_max_delay.
// On Windows this does nothing: Winsock has no such option for TCP.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace quillon {

class ReadBatching {
public:
    using Clock = std::chrono::steady_clock;
    // Large, because a wake-up costs several microseconds (more on some virtual machines):
    // 256 KiB comes from a 200 MB/s server in about 1.3 ms, within the delay. Batches of
    // 64 KiB within 1 ms cost such a TLS download a third more CPU, a Shadowsocks one half more.
    static constexpr int k_batch = 256 * 1024;
    static constexpr std::chrono::milliseconds k_max_delay{2};
    static constexpr double k_min_rate = 128.0 * 1024 * 1024;  // bytes per second
    static constexpr std::size_t k_sample = 256 * 1024;
    static constexpr std::size_t k_max_sample = 64 * 1024 * 1024;
    static constexpr int k_good_run = 16;  // batches that count as having filled well

    explicit ReadBatching(asio::ip::tcp::socket& socket);
    // Call before the socket closes.
    ~ReadBatching();
    ReadBatching(const ReadBatching&) = delete;
    ReadBatching& operator=(const ReadBatching&) = delete;

    // Whether batching is on: the socket's readiness then waits for a batch (or its time).
    bool on() const { return on_; }
    // Whether it has ever started, and so holds a timer on the socket's loop.
    bool started() const { return shared_ != nullptr; }

    // After every read that was not an error: n bytes arrived.
    void received(std::size_t n);
    // Around every wait for a batch (while on()).
    void waiting();
    void woken();

private:
    // What the timer's handler touches: it may run on another thread of the loop, or after
    // the stream has gone. Made when batching first starts: most streams never need it.
    struct Shared;

    asio::ip::tcp::socket& socket_;
    std::shared_ptr<Shared> shared_;
    bool on_ = false;
    bool refused_ = false;  // the system refused the mark: never tried again
    int batches_ = 0;
    std::size_t sample_size_ = k_sample;
    std::size_t sample_bytes_ = 0;
    Clock::time_point sample_start_;
};

}  // namespace quillon
