#pragma once
// The listening socket and accepting on it, so that child processes inherit neither: a child
// holding a copy of a connection would keep it open after its response.

#include <asio/ip/tcp.hpp>

#include "stream/stream.h"

namespace quillon {

// Opens `acceptor` as an IPv4 TCP socket, ready for asynchronous accepting.
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor);

// Waits for a connection and accepts it into `socket` (a socket not yet open).
Task<asio::error_code> accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket);

}  // namespace quillon
