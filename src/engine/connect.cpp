#include "engine/connect.h"

#include <algorithm>
#include <array>
#include <asio/this_coro.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/app_log.h"
#include "engine/endpoints.h"
#include "engine/engine_task.h"
#include "engine/probe.h"
#include "engine/started_task.h"
#include "proto/dial.h"
#include "stream/deadline.h"
#include "sysproxy/sysproxy.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

std::string dedup_key(const ServerConfig& server) {
    return server.protocol + "|" + server.address + "|" + std::to_string(server.port);
}

std::string endpoint_text(const ServerConfig& server) { return server.address + ":" + std::to_string(server.port); }

// Reads until the response has a verdict; owns the tunnel, so a response deadline that
// passes leaves nothing behind that it could still write into.
Task<Status> read_probe_response(StreamPtr tunnel) {
    std::string received;
    std::array<std::byte, k_probe_read_size> chunk;
    for (;;) {
        Result<std::size_t> n = co_await tunnel->read(chunk);
        if (!n) co_return n.take_error();
        if (*n == 0) break;
        received.append(reinterpret_cast<const char*>(chunk.data()), *n);
        const ProbeHead head = classify_probe_head(received);
        if (head == ProbeHead::success) co_return Status{};
        if (head == ProbeHead::bad_status) co_return Error::invalid_data("bad probe status");
        if (head == ProbeHead::fallback) break;
    }
    if (probe_fallback_accepts(received)) co_return Status{};
    co_return Error::invalid_data("bad probe response");
}

Task<Result<std::uint32_t>> probe_through(ServerConfig candidate, TargetAddress target, TunnelDialer dialer,
                                          Clock::time_point start) {
    // No co_await inside a conditional expression: g++ 12 destroys such temporaries twice.
    if (!dialer) dialer = dial;
    Result<StreamPtr> tunnel = co_await dialer(candidate, target);
    if (!tunnel) co_return tunnel.take_error();
    StreamPtr stream = std::move(*tunnel);

    const std::string request = plain_get_request(k_probe_path, target.host);
    if (Status written = co_await write_all(*stream, as_bytes(request)); !written) co_return written.take_error();
    if (Status flushed = co_await stream->flush(); !flushed) co_return flushed.take_error();

    Status answer = co_await with_deadline(k_probe_response_limit, read_probe_response(std::move(stream)),
                                           "probe timeout");
    if (!answer) co_return answer.take_error();
    co_return whole_milliseconds(Clock::now() - start);
}

// Success with the winner, if the procedure is still current; false when it is not. The
// test and every write are one step under the status lock, as a Disconnect's are, so one of
// the two comes wholly first: never a Connected status with no tunnel behind it, or a tunnel
// left live behind Idle.
bool apply_success(EngineShared& shared, ActiveUpstream& upstream, const ServerConfig& winner,
                   std::uint32_t latency_ms, std::uint64_t generation) {
    const bool applied = shared.update_status([&](EngineStatus& status) {
        if (!shared.is_current(generation)) return false;
        upstream.set(std::make_shared<const ServerConfig>(winner));
        shared.traffic()->up = 0;
        shared.traffic()->down = 0;
        status.state = ConnState::connected();
        status.server = winner;
        status.latency_ms = latency_ms;
        status.exit_ip.reset();
        status.exit_cc.reset();
        status.last_error.reset();
        return true;
    });
    // Asked again where no restore can interleave: a disconnect or the exit may have come
    // since, and its restore found nothing to undo yet.
    if (applied) set_system_proxy(shared.proxy_port(), [&shared, generation] { return shared.is_current(generation); });
    return applied;
}

}  // namespace

std::vector<ServerConfig> build_candidates(const ServerConfig& chosen, const Catalogue& catalogue,
                                           const std::vector<std::uint32_t>& latency) {
    std::vector<ServerConfig> candidates{chosen};
    std::set<std::string> seen{dedup_key(chosen)};

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (dial_supports(catalogue[i])) order.push_back(i);
    }
    const auto latency_at = [&latency](std::size_t i) { return i < latency.size() ? latency[i] : k_unmeasured; };
    std::stable_sort(order.begin(), order.end(),
                     [&latency_at](std::size_t a, std::size_t b) { return latency_at(a) < latency_at(b); });

    for (std::size_t i : order) {
        if (candidates.size() >= k_max_candidates) break;
        if (seen.insert(dedup_key(catalogue[i])).second) candidates.push_back(catalogue[i]);
    }
    return candidates;
}

Task<Result<std::uint32_t>> probe_candidate(ServerConfig candidate, TargetAddress target, TunnelDialer dialer) {
    const Clock::time_point start = Clock::now();
    co_return co_await with_deadline(k_probe_limit,
                                     probe_through(std::move(candidate), std::move(target), std::move(dialer), start),
                                     "probe timeout");
}

// Failure reports of a procedure are written even after a newer command superseded it, so
// that a Disconnect still shows why the wave failed. They must not, however, turn the
// Connected status of a newer procedure that already succeeded into an error while its
// tunnel and the system proxy are live. Asked and written under the status lock, like every
// write of a procedure, so that nothing written in between is put back.
namespace {
bool superseded_by_connection(EngineShared& shared, std::uint64_t generation, const EngineStatus& status) {
    return !shared.is_current(generation) && status.state == ConnState::connected();
}
}  // namespace

Task<void> run_connect_procedure(ServerConfig chosen, std::shared_ptr<EngineShared> shared,
                                 std::shared_ptr<ActiveUpstream> upstream, std::uint64_t generation,
                                 ConnectOptions options) {
    // The list and its latencies from one view: a table never pairs with a newer list.
    const CatalogueView view = shared->catalogue();
    const std::vector<ServerConfig> candidates = build_candidates(chosen, *view.servers, *view.latency);
    const std::size_t count = candidates.size();
    const std::string count_text = std::to_string(count);

    // A disconnect or a newer connect handled before this task began has written its own
    // state, which a procedure already out of date must not replace: nothing would end its
    // Connecting.
    const bool current = shared->update_status([&shared, &chosen, generation](EngineStatus& status) {
        if (!shared->is_current(generation)) return false;
        status.state = ConnState::connecting();
        status.server = chosen;
        status.last_error.reset();
        return true;
    });
    if (!current) co_return;
    AppLog::log("connect: gen=" + std::to_string(generation) + " candidates=" + count_text + " (first: " +
                endpoint_text(chosen) + ")");

    ProbeFunction probe = options.probe;
    if (!probe) {
        probe = [](ServerConfig candidate) {
            TargetAddress probe_host{std::string(k_probe_host), k_probe_port};
            return probe_candidate(std::move(candidate), std::move(probe_host), TunnelDialer{});
        };
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    std::string last_err = "no candidates";
    std::size_t tried = 0;
    for (std::size_t begin = 0; begin < count; begin += k_wave_size) {
        if (!shared->is_current(generation)) co_return;
        const std::size_t end = std::min(begin + k_wave_size, count);

        std::vector<StartedTask<Result<std::uint32_t>>> probes;
        probes.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) probes.emplace_back(executor, probe(candidates[i]));

        // Candidate order decides, not the order in which the probes finish; every probe
        // is waited for, also after a winner was found.
        std::optional<std::pair<std::size_t, std::uint32_t>> winner;
        for (std::size_t i = begin; i < end; ++i) {
            std::optional<Result<std::uint32_t>> result = co_await probes[i - begin].wait();
            if (!result) continue;
            if (result->ok()) {
                if (!winner) winner.emplace(i, **result);
            } else {
                last_err = candidates[i].address + ": " + result->error().text;
            }
        }
        tried += end - begin;
        AppLog::log("connect: wave " + std::to_string(tried) + "/" + count_text + " tried \u2014 last_err: " + last_err);

        if (winner) {
            const ServerConfig& w = candidates[winner->first];
            if (!apply_success(*shared, *upstream, w, winner->second, generation)) co_return;
            spawn_engine_task(executor, run_exit_lookup(upstream, shared, generation, options.exit_lookup));
            AppLog::log("connect: SUCCESS via " + endpoint_text(w) + " (" + std::to_string(winner->second) + " ms)");
            co_return;
        }

        (void)shared->update_status([&](EngineStatus& status) {
            if (superseded_by_connection(*shared, generation, status)) return false;
            status.last_error = last_err;
            return true;
        });
    }

    const std::string tried_text = std::to_string(tried);
    AppLog::log("connect: FAILED \u2014 " + tried_text + "/" + count_text + " candidates dead; last: " + last_err);
    (void)shared->update_status([&](EngineStatus& status) {
        if (superseded_by_connection(*shared, generation, status)) return false;
        status.state = ConnState::error(tried_text + " of " + count_text + " candidates failed \u2014 last: " + last_err);
        return true;
    });
}

}  // namespace quillon
