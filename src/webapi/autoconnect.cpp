#include "webapi/autoconnect.h"

#include <system_error>
#include <thread>

#include "core/fatal.h"
#include "core/platform.h"

namespace quillon {

namespace {

// `generation` is the engine's when the attempt was decided on: a connect or disconnect of
// the user's since then moves it on, and the user's choice stands.
void run_autoconnect(ApiContext& context, std::uint64_t generation) {
    EngineShared& engine = *context.engine;
    for (int attempt = 0; attempt < k_autoconnect_attempts; ++attempt) {
        // The table and the list from one view: the position is the table's own list's.
        const CatalogueView catalogue = engine.catalogue();
        const std::optional<std::size_t> position = lowest_latency_position(*catalogue.latency);
        if (position) {
            std::optional<ServerConfig> server;
            if (*position < catalogue.size()) server = catalogue[*position];
            // The user may have switched Auto-Connect off, or connected or disconnected by
            // hand, while we waited for a measurement.
            const bool still_wanted = context.auto_enabled.load() && engine.is_current(generation);
            if (server && still_wanted) context.commands.send(EngineCommand::Connect{std::move(*server)});
            return;
        }
        std::this_thread::sleep_for(k_autoconnect_interval);
    }
}

}  // namespace

std::optional<std::size_t> lowest_latency_position(const std::vector<std::uint32_t>& latency) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < latency.size(); ++i) {
        if (latency[i] == k_unmeasured) continue;
        if (!best || latency[i] < latency[*best]) best = i;
    }
    return best;
}

void consider_autoconnect(const std::shared_ptr<ApiContext>& context) {
    if (context->autoconnect_considered.exchange(true)) return;
    if (!context->auto_enabled.load()) return;
    const std::uint64_t generation = context->engine->generation();
    if (!context->engine->status().state.is(ConnState::Kind::Idle)) return;
    try {
        std::thread([context, generation] {
            platform::set_current_thread_name("tarn-autoconn");
            run_task_root([&] { run_autoconnect(*context, generation); });
        }).detach();
    } catch (const std::system_error&) {
        // No automatic connect this run; the user can still connect by hand.
    }
}

}  // namespace quillon
