#include "stream/memory_stream.h"

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace quillon {
namespace {

// One direction of the pair. The reader waits on a timer that never expires by itself; the
// writer cancels it to wake the reader. Every touch of the timer happens under the mutex, and
// the reader looks at the buffer under the same mutex before it waits, so no wake-up is lost.
class Pipe {
public:
    explicit Pipe(asio::any_io_executor ex) : signal_(std::move(ex)) {
        signal_.expires_at(asio::steady_timer::time_point::max());
    }

    // 0 bytes: end of stream.
    Task<Result<std::size_t>> read(ByteSpan buf, std::size_t max_read) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (reader_gone_) co_return Error::other("memory: read after close");
                if (head_ < data_.size()) {
                    std::size_t n = std::min(buf.size(), data_.size() - head_);
                    if (max_read != 0) n = std::min(n, max_read);
                    std::memcpy(buf.data(), data_.data() + head_, n);
                    head_ += n;
                    // Reading a byte at a time from a large buffer must not cost a move per byte.
                    if (head_ == data_.size() || head_ > data_.size() / 2) {
                        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
                        head_ = 0;
                    }
                    co_return n;
                }
                if (writer_done_) co_return std::size_t{0};
                // wait() starts the timer under the lock and returns at once if a writer has
                // come in between.
                waiting_ = true;
            }
            co_await wait();
        }
    }

    Result<std::size_t> write(ConstByteSpan buf, std::size_t max_write) {
        std::lock_guard lock(mutex_);
        if (writer_done_) return Error::other("memory: write after shutdown");
        if (reader_gone_) return Error::other("memory: broken pipe");
        std::size_t n = buf.size();
        if (max_write != 0) n = std::min(n, max_write);
        data_.insert(data_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        wake_locked();
        return n;
    }

    void close_writer() {
        std::lock_guard lock(mutex_);
        writer_done_ = true;
        wake_locked();
    }

    void close_reader() {
        std::lock_guard lock(mutex_);
        reader_gone_ = true;
        data_.clear();
        head_ = 0;
        wake_locked();
    }

private:
    // Initiated under the lock, so it cannot race a writer's cancel.
    Task<void> wait() {
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
            [this](auto handler) {
                std::lock_guard lock(mutex_);
                if (!waiting_) {
                    auto ex = asio::get_associated_executor(handler, signal_.get_executor());
                    asio::post(ex, [h = std::move(handler)]() mutable { h(asio::error_code{}); });
                    return;
                }
                signal_.async_wait(std::move(handler));
            },
            token);
    }

    void wake_locked() {
        if (waiting_) {
            waiting_ = false;
            signal_.cancel();
        }
    }

    std::mutex mutex_;
    asio::steady_timer signal_;
    std::vector<std::byte> data_;
    std::size_t head_ = 0;  // data_ before it has been read
    bool waiting_ = false;
    bool writer_done_ = false;
    bool reader_gone_ = false;
};

class MemoryStream final : public Stream {
public:
    MemoryStream(asio::any_io_executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out,
                 MemoryStreamOptions options)
        : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), options_(std::move(options)) {}

    ~MemoryStream() override {
        out_->close_writer();
        in_->close_reader();
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (auto failure = next_op()) co_return std::move(*failure);
        if (buf.empty()) co_return std::size_t{0};
        auto in = in_;  // keeps the pipe alive even if this end is dropped mid-read
        co_return co_await in->read(buf, options_.max_read);
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (auto failure = next_op()) co_return std::move(*failure);
        if (buf.empty()) co_return std::size_t{0};
        co_return out_->write(buf, options_.max_write);
    }

    Task<Status> flush() override {
        if (auto failure = next_op()) co_return std::move(*failure);
        co_return Status{};
    }

    Task<Status> shutdown() override {
        if (auto failure = next_op()) co_return std::move(*failure);
        out_->close_writer();
        co_return Status{};
    }

    asio::any_io_executor get_executor() override { return ex_; }

private:
    std::optional<Error> next_op() {
        std::size_t n = ++ops_;
        if (options_.fail_at_op != 0 && n >= options_.fail_at_op) return options_.fail_error;
        return std::nullopt;
    }

    asio::any_io_executor ex_;
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    MemoryStreamOptions options_;
    std::atomic<std::size_t> ops_{0};
};

}  // namespace

MemoryStreamPair make_memory_stream_pair(asio::any_io_executor executor,
                                         MemoryStreamOptions a_options,
                                         MemoryStreamOptions b_options) {
    auto a_to_b = std::make_shared<Pipe>(executor);
    auto b_to_a = std::make_shared<Pipe>(executor);
    MemoryStreamPair pair;
    pair.a = std::make_unique<MemoryStream>(executor, b_to_a, a_to_b, std::move(a_options));
    pair.b = std::make_unique<MemoryStream>(executor, a_to_b, b_to_a, std::move(b_options));
    return pair;
}

}  // namespace quillon
