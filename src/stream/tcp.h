#pragma once
// TCP connections with a time limit over resolution and every attempt together.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "stream/kernel_pipe.h"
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

// The error value of a system or Asio error code; end of file and timed out keep their kinds.
Error error_from_code(const std::error_code& ec);

}  // namespace quillon
