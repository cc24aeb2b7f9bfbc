#pragma once
// The latency pass: the TCP connect time of every catalogue server.

#include <memory>

#include "engine/engine_shared.h"
#include "stream/stream.h"

namespace quillon {

// Started by the engine for every PingAll; runs on the engine's runtime.
Task<void> run_latency_pass(std::shared_ptr<EngineShared> shared);

}  // namespace quillon
