#pragma once
// The connect procedure: candidates in probed waves, the first verified one becomes the
// active upstream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/engine_shared.h"
#include "engine/exit_lookup.h"
#include "engine/local_proxy.h"
#include "proto/target_address.h"
#include "stream/stream.h"

namespace quillon {

inline constexpr std::size_t k_max_candidates = 24;
inline constexpr std::size_t k_wave_size = 6;
// Covers dial, request and response together: it ends a dial before the dialer's own
// 8000 ms TCP limit would.
inline constexpr std::chrono::milliseconds k_probe_limit{6000};
// From the moment the request has been written.
inline constexpr std::chrono::milliseconds k_probe_response_limit{5000};
inline constexpr std::size_t k_probe_read_size = 2048;

// The chosen server first, then the other catalogue entries the dial can carry (dial_supports), fastest
// first (an index beyond the latency table counts as unmeasured; ties keep catalogue
// order), one per protocol|address|port, at most k_max_candidates in all.
std::vector<ServerConfig> build_candidates(const ServerConfig& chosen, const Catalogue& catalogue,
                                           const std::vector<std::uint32_t>& latency);

// Dials `candidate` towards `target` (through `dialer`, or `dial` when it is empty), sends
// GET /generate_204 and judges the answer; the latency in whole milliseconds or the error.
// The tunnel is closed when the probe ends.
Task<Result<std::uint32_t>> probe_candidate(ServerConfig candidate, TargetAddress target, TunnelDialer dialer);

// One probe per candidate; the program's probes the probe host through `dial`.
using ProbeFunction = std::function<Task<Result<std::uint32_t>>(ServerConfig candidate)>;

struct ConnectOptions {
    ProbeFunction probe;              // empty: probe_candidate towards the probe host
    ExitLookupOptions exit_lookup;    // for the lookup started after a success
};

// Started by the engine for every Connect with the generation its own increment produced;
// it is current while shared->is_current(generation) holds. Runs on the engine's
// runtime and returns when the procedure has ended; the exit lookup it may start runs on.
Task<void> run_connect_procedure(ServerConfig chosen, std::shared_ptr<EngineShared> shared,
                                 std::shared_ptr<ActiveUpstream> upstream, std::uint64_t generation,
                                 ConnectOptions options = {});

}  // namespace quillon
