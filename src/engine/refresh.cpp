#include "engine/refresh.h"

namespace quillon {

Task<void> run_server_refresh(std::vector<std::string>, std::optional<std::string>,
                              std::shared_ptr<EngineShared> shared) {
    notify_change(*shared);
    co_return;
}

}  // namespace quillon
