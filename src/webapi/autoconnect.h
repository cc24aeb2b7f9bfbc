#pragma once
// The one automatic connect of a run: considered once, at the first server list the
// ChangeObserver sees, and made on "tarn-autoconn" so that the main thread never waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "webapi/webapi.h"

namespace quillon {

inline constexpr int k_autoconnect_attempts = 27;
inline constexpr std::chrono::milliseconds k_autoconnect_interval{300};

// The position with the smallest measured latency; the earliest wins a tie.
std::optional<std::size_t> lowest_latency_position(const std::vector<std::uint32_t>& latency);

// Runs once per context: when Auto-Connect is on and the engine is idle, starts
// "tarn-autoconn", which connects to the fastest server once any latency is known.
void consider_autoconnect(const std::shared_ptr<ApiContext>& context);

}  // namespace quillon
