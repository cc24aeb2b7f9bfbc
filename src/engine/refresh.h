#pragma once
// The server-list refresh started by FetchServers: downloads the subscription sources and
// replaces the catalogue with the servers the tunnel can use.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_shared.h"
#include "stream/stream.h"
#include "tls/trust_store.h"
#include "uri/server_config.h"

namespace quillon {

// A new catalogue holds at most this many servers, the first ones in download order.
inline constexpr std::size_t k_catalogue_cap = 400;

struct RefreshRequest {
    // When not empty: one group of alternatives that replaces the built-in groups.
    std::vector<std::string> urls;
    // The user's own subscription; white space alone counts as none.
    std::optional<std::string> custom_source;
};

// Whether the tunnel can carry this server: what the dial's own table says (dial_supports).
bool is_supported_server(const ServerConfig& server);

// How the log names the user's own subscription: its scheme and host only, since the rest
// of such an address (a path, a query, a user name) usually holds the key to the user's
// account; "https://example.com/…" for "https://user@example.com/sub/abc?token=x".
std::string source_for_log(std::string_view url);

// Downloads every source at once and, when anything usable came, installs it as the new
// catalogue and runs a latency pass over it; otherwise the current list stays. Sources are
// verified against `trust`.
Task<void> refresh_catalogue(RefreshRequest request, std::shared_ptr<EngineShared> shared, TrustStore trust);
// With the root store compiled into the program.
Task<void> refresh_catalogue(RefreshRequest request, std::shared_ptr<EngineShared> shared);

// The engine's entry for FetchServers: `sources` are the request's explicit URLs.
Task<void> run_server_refresh(std::vector<std::string> sources, std::optional<std::string> custom_source,
                              std::shared_ptr<EngineShared> shared);

}  // namespace quillon
