#pragma once
// The latency pass: the TCP connect time of every catalogue server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_shared.h"
#include "stream/stream.h"

namespace quillon {

// Servers measured in parallel.
inline constexpr std::size_t k_latency_chunk = 32;
inline constexpr std::chrono::milliseconds k_latency_connect_limit{3000};

// The time a plain TCP connection to address:port takes to open, name resolution
// included, in whole milliseconds; empty on any failure, the time limit included. Nothing
// is sent and the connection is closed at once.
Task<std::optional<std::uint32_t>> measure_tcp_connect(std::string address, std::uint16_t port);

using MeasureFunction = std::function<Task<std::optional<std::uint32_t>>(std::string address, std::uint16_t port)>;

// Started by the engine for every PingAll and run to its end by the refresh after it has
// replaced the catalogue; ends at once while another pass is running. A pass whose catalogue
// is replaced meanwhile stops at its next chunk and goes on over the new list. `measure` is
// for tests; empty means measure_tcp_connect.
Task<void> run_latency_pass(std::shared_ptr<EngineShared> shared, MeasureFunction measure);

}  // namespace quillon
