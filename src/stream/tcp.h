#pragma once
// TCP connections with a time limit over resolution and every attempt together.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "stream/stream.h"

namespace quillon {

// Whether Stream::rehome can move a TCP connection to another event loop here: Windows ties
// a socket to one completion port for good.
#ifdef _WIN32
inline constexpr bool k_sockets_change_loops = false;
#else
inline constexpr bool k_sockets_change_loops = true;
#endif

// The limit the dialer gives every connection to a proxy server.
inline constexpr std::chrono::milliseconds k_dial_connect_limit{8000};

// Resolves host (a DNS name or an IP literal, IPv6 without brackets) with the system resolver
// and tries the addresses in the resolver's order. Errors: "tcp connect timeout" (timeout),
// the resolver's error, "could not resolve to any address", or the last attempt's error.
Task<Result<StreamPtr>> tcp_connect(std::string host, std::uint16_t port,
                                    std::chrono::milliseconds limit);

// The attempt loop of tcp_connect, without resolution or time limit.
Task<Result<StreamPtr>> tcp_connect_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints);

// Wraps a connected socket (an accepted one, say): no-delay on, shutdown() half-closes.
StreamPtr make_tcp_stream(asio::ip::tcp::socket socket);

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

// The error value of a system or Asio error code; end of file and timed out keep their kinds.
Error error_from_code(const std::error_code& ec);

}  // namespace quillon
