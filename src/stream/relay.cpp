#include "stream/relay.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>

#include "stream/tcp.h"

namespace quillon {

namespace {

constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// While a direction's reads fill the relay buffer (bulk traffic through a tunnel that is not
// plain TCP underneath) it reads into a buffer this large, taken from the heap until a read
// brings less again: one read then opens several chunks or records, and each write to the
// other side carries them together, which costs the kernel far less per byte than 16 KiB
// writes do. A connection idle after a burst keeps none of it.
constexpr std::size_t k_bulk_buffer_size = 65536;
// Bytes moved inside the kernel go in steps of up to a pipe's default capacity. The bytes use
// no memory of ours, and each step ends in one send: a 64 KiB send to a loopback client costs
// this machine's kernel about half of what four 16 KiB sends do.
constexpr std::size_t k_kernel_step = 65536;

// Moves bytes from `from` to `to` inside the kernel, in steps like copy_direction's: up to
// k_kernel_step, counted as read, then all of it written. When `to` has no room, what the
// pipe still holds is taken back into `buffer` a buffer's worth at a time and written the
// usual way, which waits for room. True when a failed write ended it.
Task<bool> copy_in_kernel(KernelStream& from, KernelStream& to_kernel, Stream& to, KernelPipe& pipe,
                          std::byte* buffer, std::atomic<std::uint64_t>& counter) {
    for (;;) {
        auto n = co_await from.splice_in(pipe.write_end(), k_kernel_step);
        if (!n || *n == 0) co_return false;
        counter += *n;
        std::size_t left = *n;
        while (left > 0) {
            auto m = to_kernel.splice_out(pipe.read_end(), left);
            if (!m) co_return true;
            if (*m == 0) break;
            left -= *m;
        }
        while (left > 0) {
            const std::size_t piece = std::min(left, k_relay_buffer_size);
            if (!pipe.take(buffer, piece)) co_return false;
            if (!co_await write_all(to, ConstByteSpan(buffer, piece))) co_return true;
            left -= piece;
        }
    }
}

Task<void> drop_until_end(Stream& from, std::byte* buffer) {
    for (;;) {
        auto n = co_await from.read(ByteSpan(buffer, k_relay_buffer_size));
        if (!n || *n == 0) co_return;
    }
}

}  // namespace

// Copies one direction until its read side ends or fails, then ends the other stream's
// sending direction. `pending` bytes (already read) go first. When a read fills the buffer
// (bulk traffic, which is worth a pipe's two descriptors) and both streams are plain TCP
// underneath, the bytes move inside the kernel from then on. With a `body`, the bytes of a
// forwarded request's body pass and nothing after them; once it has passed whole the other
// stream is left open for the answer.
Task<CopyEnd> copy_direction(Stream& from, Stream& to, std::byte* buffer, std::size_t pending_at,
                             std::size_t pending, std::atomic<std::uint64_t>& counter, RelayLimit* body) {
    std::size_t at = pending_at;
    std::size_t size = pending;
    std::byte* data = buffer;  // where the bytes being written are
    std::size_t capacity = k_relay_buffer_size;
    std::unique_ptr<std::byte[]> bulk_buffer;
    counter += size;
    if (body) size = body->take(ConstByteSpan(buffer + at, size));
    bool open = true;
    bool write_failed = false;
    bool bulk = false;
    bool pipe_refused = false;
    bool more = false;  // `from` has the next bytes at hand: what is written now may wait for them
    bool bulk_reads = false;  // the next read goes to `bulk_buffer`
    while (open) {
        while (open && size > 0) {
            const ConstByteSpan rest(data + at, size);
            // Two statements, not a conditional expression: GCC 12 frees the awaitable of a
            // conditional inside co_await too early.
            Result<std::size_t> n = std::size_t{0};
            if (more)
                n = co_await to.write_more(rest);
            else
                n = co_await to.write(rest);
            // A write that takes nothing would never finish.
            open = n && *n > 0;
            write_failed = !open;
            if (open) {
                at += *n;
                size -= *n;
            }
        }
        if (!open) break;
        if (body && body->ended()) co_return CopyEnd::request_sent;
        if (body && body->failed()) {
            write_failed = true;
            break;
        }
        KernelStream* kernel_from = bulk && !pipe_refused && !body ? from.kernel_stream() : nullptr;
        KernelStream* kernel_to = kernel_from != nullptr ? to.kernel_stream() : nullptr;
        if (kernel_to != nullptr) {
            if (auto pipe = KernelPipe::open()) {
                write_failed = co_await copy_in_kernel(*kernel_from, *kernel_to, to, *pipe, buffer, counter);
                break;
            }
            pipe_refused = true;
        }
        // Every byte of the last read is written: the buffer may change here.
        if (bulk_reads != (bulk_buffer != nullptr)) {
            if (bulk_reads)
                bulk_buffer = std::make_unique_for_overwrite<std::byte[]>(k_bulk_buffer_size);
            else
                bulk_buffer.reset();
            data = bulk_reads ? bulk_buffer.get() : buffer;
            capacity = bulk_reads ? k_bulk_buffer_size : k_relay_buffer_size;
        }
        auto n = co_await from.read(ByteSpan(data, capacity));
        open = n && *n > 0;
        if (open) {
            // Counted as read, before the bytes are written.
            counter += *n;
            at = 0;
            size = *n;
            bulk = size >= k_relay_buffer_size;
            more = from.read_ready();
            // Bulk reads start with a read that fills the relay buffer, or more than half of it
            // with more at hand (layers that frame their payloads, in chunks of up to 16383 bytes
            // say, rarely fill it exactly), and end with a read of at most half of it.
            const bool large = size > k_relay_buffer_size / 2;
            bulk_reads = large && (bulk_reads || bulk || more);
            if (body) {
                size = body->take(ConstByteSpan(data, size));
                // The last write of a run must not hold its bytes back for more that never come.
                more = more && !body->ended() && !body->failed();
            }
        }
    }
    (void)co_await to.shutdown();
    co_return write_failed ? CopyEnd::write_ended : CopyEnd::read_ended;
}

// Reads and drops what `from` still sends until it ends, or until `state`'s limit, once
// started, has passed. On the executor the limit's timer runs on.
Task<void> drain_until_end(Stream& from, std::byte* buffer, std::shared_ptr<DrainLimit> state) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto [failure] = co_await asio::co_spawn(ex, drop_until_end(from, buffer),
                                            asio::bind_cancellation_slot(state->stop.slot(), k_tuple));
    state->ended = true;
    state->timer.cancel();
    if (!failure) co_return;
    // The limit's cancellation may end the reading as an exception rather than an error.
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
}

}  // namespace quillon
