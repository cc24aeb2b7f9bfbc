#include "engine/engine.h"

#include <asio/ip/tcp.hpp>
#include <variant>
#include <vector>

#include "core/app_log.h"
#include "core/fatal.h"
#include "core/platform.h"
#include "engine/connect.h"
#include "engine/engine_task.h"
#include "engine/latency.h"
#include "engine/refresh.h"
#include "engine/spare_pool.h"
#include "stream/tcp.h"
#include "sysproxy/sysproxy.h"

namespace quillon {

namespace {

constexpr int k_listen_backlog = 128;

asio::ip::tcp::acceptor bind_local_proxy(asio::any_io_executor executor) {
    asio::ip::tcp::acceptor acceptor(executor);
    asio::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(k_listen_backlog, ec);
    if (ec) fail_internal("bind local proxy", __FILE__, __LINE__);
    return acceptor;
}

}  // namespace

void apply_disconnect(EngineShared& shared, ActiveUpstream& upstream) {
    // One step under the status lock, as a connect's success is: one of them comes wholly
    // first, and a failure report written meanwhile keeps its last_error.
    (void)shared.update_status([&shared, &upstream](EngineStatus& status) {
        shared.supersede_connect();
        // Relays already running keep their tunnels; only new connections see the change.
        upstream.clear();
        EngineStatus idle;
        idle.last_error = std::move(status.last_error);
        status = std::move(idle);
        return true;
    });
    restore_system_proxy();
}

void engine_main(CommandReceiver receiver, std::shared_ptr<EngineShared> shared, EngineStopFlag stop,
                 WorkerLoops& loops, TunnelDialer dialer) {
    const asio::any_io_executor runtime = loops.first();
    asio::ip::tcp::acceptor listener = bind_local_proxy(runtime);
    const std::uint16_t port = listener.local_endpoint().port();
    shared->set_proxy_port(port);
    AppLog::log("engine: local proxy on 127.0.0.1:" + std::to_string(port));

    auto upstream = std::make_shared<ActiveUpstream>();
    LocalProxyContext proxy;
    proxy.upstream = upstream;
    proxy.traffic = shared->traffic();
    proxy.dialer = std::move(dialer);
    proxy.connection_executor = [&loops] { return loops.next(); };
    // A dialer of the caller's own (tests) has no stages to open ahead; and a spare, opened on
    // one loop, serves a connection of another only where sockets can change loops.
    std::shared_ptr<SparePool> spares;
    if (!proxy.dialer && k_sockets_change_loops) {
        SparePoolLimits limits;
        limits.open_limit = proxy.dial_limit;
        spares = SparePool::create(runtime, upstream, limits, {});
        proxy.spares = spares;
    }
    auto context = std::make_shared<const LocalProxyContext>(std::move(proxy));
    spawn_engine_task(runtime, run_accept_loop(std::move(listener), context));

    while (auto command = receiver.receive()) {
        if (*stop) break;
        std::visit(
            [&](auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, EngineCommand::Connect>) {
                    const std::uint64_t generation = shared->supersede_connect();
                    // The exit raises the flag and then moves the generation on: either this
                    // sees the flag, or the connect's generation is already out of date.
                    if (*stop) return;
                    spawn_engine_task(runtime, run_connect_procedure(std::move(c.server), shared, upstream, generation));
                } else if constexpr (std::is_same_v<C, EngineCommand::Disconnect>) {
                    apply_disconnect(*shared, *upstream);
                } else if constexpr (std::is_same_v<C, EngineCommand::FetchServers>) {
                    spawn_engine_task(runtime, run_server_refresh(std::move(c.sources), std::move(c.custom_source), shared));
                } else {
                    static_assert(std::is_same_v<C, EngineCommand::PingAll>);
                    spawn_engine_task(runtime, run_latency_pass(shared, MeasureFunction{}));
                }
            },
            command->value);
    }
    // The accept loop holds its own references and runs until the runtime is dropped. The
    // spares' sockets go now, while the loops they belong to still run.
    if (spares) spares->clear();
}

void run_engine_thread(CommandReceiver receiver, std::shared_ptr<EngineShared> shared, EngineStopFlag stop,
                       TunnelDialer dialer) {
    platform::set_current_thread_name("tarn-engine");
    run_task_root([&] {
        // The command loop blocks this thread, so the runtime needs workers of its own.
        WorkerLoops loops(std::thread::hardware_concurrency());
        loops.start();
        run_task_root([&] {
            engine_main(std::move(receiver), std::move(shared), std::move(stop), loops, std::move(dialer));
        });
        // Dropping the runtime (stop, then the destructor) cancels every task still alive.
    });
}

std::thread start_engine_thread(CommandReceiver receiver, std::shared_ptr<EngineShared> shared,
                                EngineStopFlag stop, TunnelDialer dialer) {
    return std::thread([receiver = std::move(receiver), shared = std::move(shared), stop = std::move(stop),
                        dialer = std::move(dialer)]() mutable {
        run_engine_thread(std::move(receiver), std::move(shared), std::move(stop), std::move(dialer));
    });
}

}  // namespace quillon
