#include "engine/latency.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "engine/probe.h"
#include "engine/started_task.h"
#include "stream/tcp.h"

namespace quillon {

Task<std::optional<std::uint32_t>> measure_tcp_connect(std::string address, std::uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    Result<StreamPtr> connection = co_await tcp_connect(std::move(address), port, k_latency_connect_limit);
    if (!connection) co_return std::nullopt;
    const std::uint32_t ms = whole_milliseconds(std::chrono::steady_clock::now() - start);
    connection->reset();
    co_return ms;
}

Task<void> run_latency_pass(std::shared_ptr<EngineShared> shared, MeasureFunction measure) {
    if (!shared->begin_latency_pass()) co_return;

    if (!measure) measure = [](std::string address, std::uint16_t port) { return measure_tcp_connect(std::move(address), port); };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    // A catalogue replaced during a round stops it at the next chunk boundary, since its results
    // would land on other servers. The refresh that replaced it asked for a pass, which found
    // this one running and was dropped, so the round that ends over a replaced catalogue is
    // followed by one over the new list: without it the new list would stay unmeasured and the
    // page's progress stuck until the next refresh.
    for (;;) {
        // The list and its revision come as one view; the table is reset only while the list
        // is still that revision's.
        const CatalogueView view = shared->catalogue();
        const Catalogue& catalogue = *view.servers;
        const std::uint64_t revision = view.revision;
        const std::size_t n = catalogue.size();
        shared->begin_latency_round(view);

        for (std::size_t begin = 0; begin < n; begin += k_latency_chunk) {
            if (shared->catalogue_revision() != revision) break;
            const std::size_t end = std::min(begin + k_latency_chunk, n);

            std::vector<StartedTask<std::optional<std::uint32_t>>> measurements;
            measurements.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                measurements.emplace_back(executor, measure(catalogue[i].address, catalogue[i].port));
            }
            for (std::size_t i = begin; i < end; ++i) {
                const std::optional<std::optional<std::uint32_t>> result = co_await measurements[i - begin].wait();
                const std::uint32_t value = result && *result ? **result : k_unmeasured;
                shared->record_latency(revision, i, value);
            }
            shared->count_measured(end - begin);
            shared->notify_change();
        }

        shared->end_latency_round(revision);
        shared->notify_change();
        if (!shared->latency_pass_due_again(revision)) co_return;
    }
}

}  // namespace quillon
