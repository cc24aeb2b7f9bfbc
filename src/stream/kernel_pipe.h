#pragma once
// Moving bytes inside the kernel: a stream's side of such a relay, the pipe the bytes pass
// through, and the system call that moves them (Linux; elsewhere there is no such relay).

#include <asio/error_code.hpp>
#include <cstddef>
#include <memory>

#include "stream/stream.h"

namespace quillon {

// A TCP stream's side of a relay that moves bytes inside the kernel (on Linux, splice through
// a pipe), so that they are never copied through the program. See Stream::kernel_stream().
class KernelStream {
public:
    // Moves up to `max` bytes that the socket has received into `pipe`, waiting until some
    // have arrived; 0 at end of stream.
    virtual Task<Result<std::size_t>> splice_in(int pipe, std::size_t max) = 0;
    // Moves up to `n` bytes from `pipe` into the socket, as many as it has room for now
    // (perhaps none), without waiting.
    virtual Result<std::size_t> splice_out(int pipe, std::size_t n) = 0;

protected:
    ~KernelStream() = default;
};

// The pipe that one direction of a kernel relay passes its bytes through.
class KernelPipe {
public:
    // Null where the system has no kernel relay, when no pipe can be had, and when the
    // process does not ignore SIGPIPE (which a splice into a closed socket raises).
    static std::unique_ptr<KernelPipe> open();
    ~KernelPipe();
    KernelPipe(const KernelPipe&) = delete;
    KernelPipe& operator=(const KernelPipe&) = delete;

    int read_end() const { return ends_[0]; }
    int write_end() const { return ends_[1]; }
    // Reads back exactly `n` bytes that the pipe holds; false if it could not.
    bool take(std::byte* into, std::size_t n);

private:
    KernelPipe() = default;
    int ends_[2] = {-1, -1};
};

#ifdef __linux__
// One non-blocking splice; would_block when there is nothing to move (or no room), eof when
// `from` is a socket that has ended.
std::size_t splice_once(int from, int to, std::size_t max, asio::error_code& ec);
#endif

}  // namespace quillon
