#pragma once
// Name resolution with the system resolver, on a thread of its own for each lookup.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "stream/stream.h"

namespace quillon {

using Resolved = std::pair<asio::error_code, std::vector<asio::ip::tcp::endpoint>>;

// To be awaited on an executor that runs one handler at a time (tcp_connect's deadline sees to
// it), which the lookup's wake-up is posted to, so the wake-up cannot come between the check
// and the start of the wait.
Task<Resolved> resolve(std::string host, std::uint16_t port);

}  // namespace quillon
