// STUB until the connect procedure lands: it logs nothing, writes nothing and ends at once.
#include "engine/connect.h"

namespace quillon {

Task<void> run_connect_procedure(ServerConfig, std::shared_ptr<EngineShared>,
                                 std::shared_ptr<ActiveUpstream>, std::uint64_t) {
    co_return;
}

}  // namespace quillon
