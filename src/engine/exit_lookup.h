#pragma once
// The exit-address lookup: right after a connect, one HTTPS request through the new tunnel
// to a public address-echo service fills exit_ip and exit_cc of the status.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "engine/engine_shared.h"
#include "engine/local_proxy.h"
#include "stream/stream.h"
#include "tls/trust_store.h"

namespace quillon {

// Collection time, counted from the moment the request has been written.
inline constexpr std::chrono::milliseconds k_exit_lookup_collect_limit{8000};
inline constexpr std::size_t k_exit_lookup_read_size = 4096;
// Collection stops once the response holds more than this.
inline constexpr std::size_t k_exit_lookup_max_response = 65536;

struct ExitLookupOptions {
    std::optional<TrustStore> trust;  // empty: the built-in anchors
    TunnelDialer dialer;              // empty: dial
};

// Asks the exit-info host through the server of `upstream` (as it is now) and writes the
// answer into the status if it is still Connected through the connect of `generation`. Ends
// silently on any failure.
Task<void> run_exit_lookup(std::shared_ptr<ActiveUpstream> upstream, std::shared_ptr<EngineShared> shared,
                           std::uint64_t generation, ExitLookupOptions options = {});

}  // namespace quillon
