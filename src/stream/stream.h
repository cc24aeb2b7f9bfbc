#pragma once
// The one byte-stream interface every tunnel layer offers and consumes. A layer owns the
// layer beneath it (std::unique_ptr<Stream>); dropping the top closes the whole stack.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "core/error.h"

namespace quillon {

// Every coroutine of ours. g++ 12 destroys some temporaries of a co_await expression twice
// (a double free, or a use after free when the callee keeps what the temporary held). Seen
// with these forms, which are therefore not written anywhere in the awaited expression:
//   - an aggregate built in place: `co_await f(Request{a, b})`, `co_await f({a, b})`;
//   - a default argument that builds one, so coroutines take no class-type defaults at all
//     (a reader cannot see at the call what the default builds);
//   - a conditional expression of class type: `co_await f(c ? x : y)`, and
//     `c ? co_await f() : co_await g()`.
// The safe form names the value first and awaits a named task:
//   Request request{a, b};
//   Task<void> step = f(std::move(request));
//   co_await std::move(step);
// Constructor calls and conversions (`std::string("text")`, a string literal for a
// std::string parameter, a call that returns a Task) are fine.
template <typename T>
using Task = asio::awaitable<T>;

using ByteSpan = std::span<std::byte>;
using ConstByteSpan = std::span<const std::byte>;

class KernelStream;  // stream/tcp.h

class Stream {
public:
    virtual ~Stream() = default;

    // Reads at most buf.size() bytes; 0 means end of stream (never returned for an empty
    // buffer unless the stream has ended).
    virtual Task<Result<std::size_t>> read(ByteSpan buf) = 0;
    // Takes at least one byte of a non-empty buffer, possibly fewer than all.
    virtual Task<Result<std::size_t>> write(ConstByteSpan buf) = 0;
    // As write(), telling the layer that more bytes follow at once: it may hold these back and
    // send them together with the next ones. A run of write_more() calls must end in a
    // write(), which sends everything held.
    virtual Task<Result<std::size_t>> write_more(ConstByteSpan buf) { return write(buf); }
    virtual Task<Status> flush() = 0;
    // Ends our sending direction (half-close where the layer allows it).
    virtual Task<Status> shutdown() = 0;

    virtual asio::any_io_executor get_executor() = 0;

    // True only when the next read will return at once, with bytes (or an error) that this
    // stream holds already, never waiting for its transport.
    virtual bool read_ready() { return false; }

    // Copies into `buf` what has already arrived, without waiting and only where nothing of
    // it has to be decoded: 0 when nothing has, and also at the end of the stream or on an
    // error, which the next read then reports.
    virtual std::size_t read_arrived(ByteSpan /*buf*/) { return 0; }

    // For a connection that expects nothing from its peer now (one opened ahead, before its
    // request): true when the peer has closed or reset it, seen without waiting. Layers ask
    // the connection beneath.
    virtual bool closed_by_peer() { return false; }

    // Moves the stream's I/O onto `executor`'s event loop, so that a connection opened on one
    // loop serves a task of another without each completion crossing threads, and goes with
    // that loop when the loops are destroyed. Only with no operation pending. False where it
    // cannot be done: the stream is then to be dropped.
    virtual bool rehome(const asio::any_io_executor& /*executor*/) { return false; }

    // The TCP connection beneath, when this stream passes bytes to and from it unchanged
    // from now on and holds none of them itself, so that a relay may move them inside the
    // kernel; null otherwise, and always where the system offers no such way.
    virtual KernelStream* kernel_stream() { return nullptr; }
};

using StreamPtr = std::unique_ptr<Stream>;

// Writes the whole buffer, looping over partial writes.
Task<Status> write_all(Stream& stream, ConstByteSpan buf);

// Reads until `buf` is full; an early end of stream is an end-of-file error with `eof_text`.
Task<Status> read_exact(Stream& stream, ByteSpan buf, const char* eof_text);

inline ConstByteSpan as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace quillon
