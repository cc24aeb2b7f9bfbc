// STUB until the latency pass lands: it measures nothing and ends at once.
#include "engine/latency.h"

namespace quillon {

Task<void> run_latency_pass(std::shared_ptr<EngineShared>) { co_return; }

}  // namespace quillon
