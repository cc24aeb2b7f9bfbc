#pragma once
// The connect procedure: candidates in probed waves, the first verified one becomes the
// active upstream.

#include <cstdint>
#include <memory>

#include "engine/engine_shared.h"
#include "stream/stream.h"

namespace quillon {

// Started by the engine for every Connect with the generation its own increment produced;
// it is current while shared->generation still holds that value. Runs on the engine's
// runtime and returns when the procedure has ended.
Task<void> run_connect_procedure(ServerConfig chosen, std::shared_ptr<EngineShared> shared,
                                 std::shared_ptr<ActiveUpstream> upstream,
                                 std::uint64_t generation);

}  // namespace quillon
