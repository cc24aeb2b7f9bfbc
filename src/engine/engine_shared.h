#pragma once
// The engine's shared state: read by the API and the window under short locks, written by
// the engine's tasks. One plain mutex per item, held only for a copy or a replacement and
// never across a wait; counters, flags, the connect generation, the catalogue revision and
// the proxy port are atomics. Lock order where two nest: catalogue before latency, both
// before status, status before the active upstream's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "uri/server_config.h"

namespace quillon {

// The position of a server in the list is its identity towards the page.
using Catalogue = std::vector<ServerConfig>;

// A latency-table entry without a value (never measured, or the measurement failed).
inline constexpr std::uint32_t k_unmeasured = 0xFFFFFFFF;

class ConnState {
public:
    enum class Kind { Idle, Connecting, Connected, Disconnecting, Error };

    ConnState() = default;
    static ConnState idle() { return ConnState(Kind::Idle); }
    static ConnState connecting() { return ConnState(Kind::Connecting); }
    static ConnState connected() { return ConnState(Kind::Connected); }
    // In the vocabulary of the page, but no transition of this engine enters it.
    static ConnState disconnecting() { return ConnState(Kind::Disconnecting); }
    static ConnState error(std::string message) {
        ConnState s(Kind::Error);
        s.message_ = std::move(message);
        return s;
    }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // The message of an Error; empty for the others.
    const std::string& message() const { return message_; }
    // The state's name in the API's JSON: an Error shows as "disconnected".
    std::string_view json_name() const;

    // Same variant and, for Error, the same message.
    bool operator==(const ConnState& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::Error || message_ == other.message_);
    }

private:
    explicit ConnState(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Idle;
    std::string message_;
};

// Copied whole by every reader; every writer builds the new record from a fresh snapshot
// and changes only the fields it owns.
struct EngineStatus {
    std::optional<ServerConfig> server;       // being connected, or in use
    std::optional<std::string> exit_ip;
    std::optional<std::string> exit_cc;
    std::optional<std::string> last_error;    // latest candidate failure of a connect
    ConnState state;
    std::optional<std::uint32_t> latency_ms;  // probe latency of the current connection

    bool operator==(const EngineStatus&) const = default;
};

// Only ever added to, or reset to 0 when a connect succeeds.
struct TrafficCounters {
    std::atomic<std::uint64_t> up{0};    // read from local clients, forwarded into a tunnel
    std::atomic<std::uint64_t> down{0};  // read from a tunnel, forwarded to local clients
};

// Called for each change the page must learn about. In the program it posts the window
// host's change notification; tests install a callback. It runs with the notifier lock held,
// so it must return quickly and must not call back into the engine.
using ChangeNotifier = std::function<void()>;

struct EngineShared {
    mutable std::mutex status_mutex;
    EngineStatus status;

    mutable std::mutex catalogue_mutex;
    Catalogue catalogue;

    mutable std::mutex latency_mutex;
    // One entry per catalogue position: milliseconds, or k_unmeasured. Readers check every
    // index against the length: the two lists are replaced under different locks.
    std::vector<std::uint32_t> latency;

    // The notify-window slot.
    mutable std::mutex notifier_mutex;
    ChangeNotifier notifier;

    TrafficCounters traffic;

    std::atomic<std::uint64_t> catalogue_revision{0};
    std::atomic<std::uint64_t> latency_measured{0};
    std::atomic<std::uint64_t> latency_total{0};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint16_t> proxy_port{0};
    std::atomic<bool> latency_running{false};
    std::atomic<bool> latency_done{false};
};

// True while no Connect or Disconnect has come since the connect of `generation` began.
inline bool is_current(const EngineShared& shared, std::uint64_t generation) {
    return shared.generation.load() == generation;
}

// Replaces the status record whole, then announces the change.
void set_status(EngineShared& shared, EngineStatus status);
EngineStatus snapshot_status(const EngineShared& shared);
// Lets `change` edit the status record under its lock, then announces the change if `change`
// returned true; it must leave the record as it was when it returns false. For a writer whose
// test and write must be one step, with no other write in between.
bool update_status(EngineShared& shared, const std::function<bool(EngineStatus&)>& change);
// Runs the notifier, if one is installed; otherwise the change goes unannounced.
void notify_change(const EngineShared& shared);
// Fills or empties (an empty function) the notify-window slot.
void set_notifier(EngineShared& shared, ChangeNotifier notifier);

// Installs a new catalogue with a latency table of the same length, all unmeasured, and
// advances the revision: the invariant every replacement keeps. Announces nothing.
void replace_catalogue(EngineShared& shared, Catalogue catalogue);

// The server that new local proxy connections are tunnelled through. A copied reference
// stays valid after the cell changes, so a relay keeps the server it dialled.
class ActiveUpstream {
public:
    std::shared_ptr<const ServerConfig> get() const {
        std::lock_guard lock(mutex_);
        return server_;
    }
    void set(std::shared_ptr<const ServerConfig> server) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            server_ = std::move(server);
            hook = hook_;
        }
        // Outside the lock: the hook may take locks of its own, and read the cell again.
        if (hook) hook();
    }
    void clear() { set(nullptr); }
    // Runs after every set(), on the setting thread (the warm spares close there).
    void set_change_hook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ServerConfig> server_;
    std::function<void()> hook_;
};

// Sent by value through the command queue; no reply travels back.
struct EngineCommand {
    struct Connect {
        ServerConfig server;  // the server the user chose
    };
    struct Disconnect {};
    struct FetchServers {
        std::vector<std::string> sources;  // empty: the built-in sources
        std::optional<std::string> custom_source;
    };
    struct PingAll {};

    using Value = std::variant<Connect, Disconnect, FetchServers, PingAll>;

    template <class C>
        requires std::is_constructible_v<Value, C&&>
    EngineCommand(C&& command) : value(std::forward<C>(command)) {}  // NOLINT: implicit by design

    Value value;
};

}  // namespace quillon
