#pragma once
// TCP connections with a time limit over resolution and every attempt together.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "stream/stream.h"

namespace quillon {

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
