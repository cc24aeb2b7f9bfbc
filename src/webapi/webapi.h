#pragma once
// The loopback API: a small HTTP/1.1 server on 127.0.0.1 that serves the page and its JSON
// actions, guarded by a per-run token. One thread reads and writes every connection; each
// request that carries the token is answered on a thread of its own, so a long-poll never
// delays other requests. Connections are capped so that no local program can exhaust the
// server or lock the page out (server.cpp tells how).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "engine/command_queue.h"
#include "engine/engine_shared.h"
#include "settings/settings.h"

namespace quillon {

// The server's limits on connections (server.cpp tells why these and how they are used).
// Connections that have not shown the token yet: beyond this many the oldest is closed.
inline constexpr std::size_t k_api_max_waiting = 64;
// Connections that have, each answered on a thread of its own: beyond this many a new one
// is closed at once.
inline constexpr std::size_t k_api_max_admitted = 32;
// A request, head and body, must have arrived this long after its connection was accepted.
inline constexpr std::chrono::seconds k_api_request_limit{10};

// The engine's command sender behind a mutex of its own, so that any thread may send.
class LockedCommandSender {
public:
    explicit LockedCommandSender(CommandSender sender) : sender_(std::move(sender)) {}
    // False when the engine's queue is closed.
    bool send(EngineCommand command) const;

private:
    mutable std::mutex mutex_;
    CommandSender sender_;
};

// Queued events for the page's long-poll, as compact JSON texts, oldest first. A push while
// it is full drops the oldest, so a page that stops polling costs bounded memory.
struct EventQueue {
    static constexpr std::size_t k_capacity = 17;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> records;
};

// Shared by the boot code, the accept thread, every connection thread, the ChangeObserver
// and the auto-connect thread; lives as long as the process.
struct ApiContext {
    ApiContext(std::string token_, std::shared_ptr<EngineShared> engine_,
               std::shared_ptr<SharedSettings> settings_, CommandSender commands_, bool auto_connect)
        : token(std::move(token_)),
          engine(std::move(engine_)),
          settings(std::move(settings_)),
          commands(std::move(commands_)),
          auto_enabled(auto_connect) {}

    const std::string token;  // never logged, never stored
    const std::shared_ptr<EngineShared> engine;
    const std::shared_ptr<SharedSettings> settings;
    LockedCommandSender commands;
    EventQueue events;
    std::mutex last_signature_mutex;
    std::string last_signature;
    std::atomic<std::int64_t> last_revision{-1};
    std::atomic<std::uint16_t> port{0};  // 0 until the listener is bound
    std::atomic<bool> autoconnect_considered{false};
    std::atomic<bool> auto_enabled;
};

// Makes the token, builds the context, binds 127.0.0.1 on a port the system picks, logs
// and starts "tarn-webapi". A bind failure is logged and shown in a message box; the
// context then keeps port 0. A failed thread start is a fatal internal error.
std::shared_ptr<ApiContext> start_webapi(std::shared_ptr<EngineShared> engine,
                                         std::shared_ptr<SharedSettings> settings,
                                         CommandSender commands, bool auto_connect);

// Queues one status event, then one server-list event, so that a page that connects
// later starts from the current state.
void queue_boot_events(ApiContext& context);

// "http://127.0.0.1:{port}/?k={token}": the address the window opens.
std::string page_address(const ApiContext& context);

// Turns engine change notifications into queued events and, on the first one, considers
// the one automatic connect of the run. Call on the main thread for every notification.
class ChangeObserver {
public:
    explicit ChangeObserver(std::shared_ptr<ApiContext> context);
    void operator()();

private:
    std::shared_ptr<ApiContext> context_;
};

}  // namespace quillon
