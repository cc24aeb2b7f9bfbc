#pragma once
// The byte relay between two streams: one direction at a time, moved inside the kernel where
// both streams are TCP underneath, and the drain of a stream whose far side takes no more.

#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/stream.h"

namespace quillon {

// The buffer of one relay direction: copy_direction and drain_until_end read into this much.
constexpr std::size_t k_relay_buffer_size = 16384;

// What a drain shares with the timer that ends it, which may fire after the drain has ended.
struct DrainLimit {
    DrainLimit(const asio::any_io_executor& ex, std::chrono::milliseconds l) : timer(ex), limit(l) {}
    static void start(const std::shared_ptr<DrainLimit>& self) {
        self->timer.expires_after(self->limit);
        self->timer.async_wait([self](const asio::error_code& ec) {
            if (!ec && !self->ended) self->stop.emit(asio::cancellation_type::terminal);
        });
    }
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    asio::cancellation_signal stop;
    bool ended = false;
};

// What one copy direction may pass of the bytes it reads, and nothing after: a forwarded
// request's body, say. take() says how many of the next bytes belong to it.
class RelayLimit {
public:
    virtual ~RelayLimit() = default;
    virtual std::size_t take(ConstByteSpan bytes) = 0;
    virtual bool ended() const = 0;   // passed whole
    virtual bool failed() const = 0;  // its end cannot be told
};

// How one copy direction ended.
enum class CopyEnd {
    read_ended,    // at the end of (or an error on) its read side
    write_ended,   // the far side took no more, or a forwarded body could not be followed
    request_sent,  // a forwarded request has passed whole; the far side still owes its answer
};

// Copies one direction until its read side ends or fails, then ends the other stream's
// sending direction. `pending` bytes (already read) go first. When a read fills the buffer
// (bulk traffic, which is worth a pipe's two descriptors) and both streams are plain TCP
// underneath, the bytes move inside the kernel from then on. With a `body`, the bytes of a
// forwarded request's body pass and nothing after them; once it has passed whole the other
// stream is left open for the answer.
Task<CopyEnd> copy_direction(Stream& from, Stream& to, std::byte* buffer, std::size_t pending_at,
                             std::size_t pending, std::atomic<std::uint64_t>& counter, RelayLimit* body);

// Reads and drops what `from` still sends until it ends, or until `state`'s limit, once
// started, has passed. On the executor the limit's timer runs on.
Task<void> drain_until_end(Stream& from, std::byte* buffer, std::shared_ptr<DrainLimit> state);

}  // namespace quillon
