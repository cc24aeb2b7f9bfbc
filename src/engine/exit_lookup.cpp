#include "engine/exit_lookup.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "engine/endpoints.h"
#include "engine/probe.h"
#include "proto/dial.h"
#include "stream/deadline.h"
#include "tls/tls.h"

namespace quillon {

namespace {

// Shared by the collecting operation and the lookup: when the collection time is up the
// lookup takes what has arrived while the abandoned read may still be appending.
struct Collected {
    std::mutex mutex;
    std::string bytes;

    std::string take() {
        std::lock_guard lock(mutex);
        return std::move(bytes);
    }
};

Task<Status> collect_response(StreamPtr stream, std::shared_ptr<Collected> collected) {
    std::array<std::byte, k_exit_lookup_read_size> chunk;
    for (;;) {
        Result<std::size_t> n = co_await stream->read(chunk);
        if (!n) co_return n.take_error();
        if (*n == 0) co_return Status{};
        std::lock_guard lock(collected->mutex);
        collected->bytes.append(reinterpret_cast<const char*>(chunk.data()), *n);
        if (collected->bytes.size() > k_exit_lookup_max_response) co_return Status{};
    }
}

}  // namespace

Task<void> run_exit_lookup(std::shared_ptr<ActiveUpstream> upstream, std::shared_ptr<EngineShared> shared,
                           std::uint64_t generation, ExitLookupOptions options) {
    const std::shared_ptr<const ServerConfig> server = upstream->get();
    if (!server) co_return;

    const TargetAddress target{std::string(k_exit_info_host), k_exit_info_port};
    // No co_await inside a conditional expression: g++ 12 destroys such temporaries twice.
    if (!options.dialer) options.dialer = dial;
    Result<StreamPtr> tunnel = co_await options.dialer(*server, target);
    if (!tunnel) co_return;
    TrustStore trust = options.trust ? *options.trust : default_trust_store();
    Result<StreamPtr> tls = co_await tls_connect(std::move(*tunnel), target.host, false, std::move(trust));
    if (!tls) co_return;
    StreamPtr stream = std::move(*tls);

    const std::string request = plain_get_request(k_exit_info_path, target.host);
    if (Status written = co_await write_all(*stream, as_bytes(request)); !written) co_return;
    if (Status flushed = co_await stream->flush(); !flushed) co_return;

    // Whatever ends the collection (end of stream, a read error, the time limit, the size
    // cap), the lookup goes on with what has arrived.
    auto collected = std::make_shared<Collected>();
    (void)co_await with_deadline(k_exit_lookup_collect_limit, collect_response(std::move(stream), collected),
                                 "exit lookup timeout");
    const ExitInfo info = parse_exit_trace(collected->take());
    if (!info.ip) co_return;

    // A newer connect or a disconnect has moved the generation on: the answer is not about
    // the tunnel the status shows, or comes after the status has left it. Tested and written
    // in one step, so neither can slip in between.
    (void)shared->update_status([&shared, &info, generation](EngineStatus& status) {
        if (!status.state.is(ConnState::Kind::Connected) || !shared->is_current(generation)) return false;
        status.exit_ip = info.ip;
        status.exit_cc = info.cc;
        return true;
    });
}

}  // namespace quillon
