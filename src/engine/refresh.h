#pragma once
// The server-list refresh started by FetchServers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_shared.h"
#include "stream/stream.h"

namespace quillon {

// For now it only announces a change; the download and the new catalogue come with the
// subscription sources.
Task<void> run_server_refresh(std::vector<std::string> sources, std::optional<std::string> custom_source,
                              std::shared_ptr<EngineShared> shared);

}  // namespace quillon
