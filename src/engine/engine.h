#pragma once
// The engine thread: it hosts the asynchronous runtime, binds the local proxy and executes
// the commands of its queue in order. Connect, FetchServers and PingAll only start a task;
// Disconnect is done in place.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "engine/command_queue.h"
#include "engine/engine_shared.h"
#include "engine/local_proxy.h"
#include "engine/worker_loops.h"

namespace quillon {

using EngineStopFlag = std::shared_ptr<const std::atomic<bool>>;

// The Disconnect command, done in place: moves the generation on, empties the upstream and
// writes Idle (keeping last_error) in one step under the status lock, then restores the
// system proxy. Relays already running keep their tunnels.
void apply_disconnect(EngineShared& shared, ActiveUpstream& upstream);

// Binds the local proxy on 127.0.0.1 (a failure is the fatal error "bind local proxy"),
// then executes commands until the queue is closed or the stop flag is seen. Tasks run on
// `loops` (the engine's own on the first, each relayed connection on one in turn), never on
// the calling thread. `dialer` is for tests; empty means `dial`.
void engine_main(CommandReceiver receiver, std::shared_ptr<EngineShared> shared, EngineStopFlag stop,
                 WorkerLoops& loops, TunnelDialer dialer = {});

// The body of "tarn-engine": builds the runtime with one worker loop and thread per logical
// processor, runs engine_main on the calling thread and drops the runtime afterwards,
// which cancels every engine task still alive.
void run_engine_thread(CommandReceiver receiver, std::shared_ptr<EngineShared> shared, EngineStopFlag stop,
                       TunnelDialer dialer = {});

// Starts "tarn-engine". Throws std::system_error when the thread cannot be started.
std::thread start_engine_thread(CommandReceiver receiver, std::shared_ptr<EngineShared> shared,
                                EngineStopFlag stop, TunnelDialer dialer = {});

}  // namespace quillon
