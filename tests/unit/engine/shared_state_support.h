#pragma once
// Test set-ups of the engine's shared state, made through its own write operations.

#include <cstdint>

#include "engine/engine_shared.h"

namespace quillon::testing {

// Each value of `table` as the measurement of that position of the current list; positions
// past the list's end are dropped, as the state drops them.
inline void record_latencies(EngineShared& shared, const LatencyTable& table) {
    const std::uint64_t revision = shared.catalogue_revision();
    for (std::size_t i = 0; i < table.size(); ++i) shared.record_latency(revision, i, table[i]);
}

// A latency pass over the current list that has counted `measured` servers and kept the
// measurements already in the table; finished when `done`, else still running.
inline void latency_pass_at(EngineShared& shared, std::uint64_t measured, bool done) {
    const CatalogueView before = shared.catalogue();
    (void)shared.begin_latency_pass();
    shared.begin_latency_round(before);
    record_latencies(shared, *before.latency);
    shared.count_measured(measured);
    if (done) shared.end_latency_round(before.revision);
}

}  // namespace quillon::testing
