#pragma once
// The engine's shared state (EngineShared) and the records it hands out: the status, the
// server list's views, the traffic counters, the active upstream and the engine's commands.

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

// One entry per catalogue position: milliseconds, or k_unmeasured.
using LatencyTable = std::vector<std::uint32_t>;

// The server list as one reader sees it: the list, its latency table, its revision and
// whether a latency pass finished over it, all taken together. The list and the table are
// shared and never change; writers replace them whole, so a view costs two pointer copies
// and stays true to itself however long it is kept.
struct CatalogueView {
    std::shared_ptr<const Catalogue> servers;    // never null
    std::shared_ptr<const LatencyTable> latency; // never null, as long as the list
    std::uint64_t revision = 0;
    bool latency_done = false;

    std::size_t size() const { return servers->size(); }
    const ServerConfig& operator[](std::size_t i) const { return (*servers)[i]; }
    // The latency measured for position `i`; nothing when it is unmeasured or out of range.
    std::optional<std::uint32_t> latency_at(std::size_t i) const {
        if (i >= latency->size() || (*latency)[i] == k_unmeasured) return std::nullopt;
        return (*latency)[i];
    }
};

// The latency pass's progress, for the page.
struct LatencyProgress {
    bool running = false;
    bool done = false;
    std::uint64_t measured = 0;
    std::uint64_t total = 0;
};

// The engine's shared state: read by the API and the window, written by the engine's tasks.
// Readers get copies or views; writers go through the named operations below. Each lock is
// held only for a copy or a replacement, never across a wait, and no operation holds two of
// them except update_status, whose `change` may set the active upstream, taking its lock and
// its change hook's (status first). The notifier runs after the others are released.
// Counters, flags, the connect generation and the proxy port are atomics.
class EngineShared {
public:
    EngineShared();
    EngineShared(const EngineShared&) = delete;
    EngineShared& operator=(const EngineShared&) = delete;

    // --- The server list and its latencies.
    CatalogueView catalogue() const;
    // Installs a new list with a latency table of the same length, all unmeasured, and
    // advances the revision: the invariant every replacement keeps. Announces nothing.
    void replace_catalogue(Catalogue catalogue);

    // --- The latency pass. Only one runs at a time.
    // Raises the running flag; false when a pass is already running.
    bool begin_latency_pass();
    // A round over `view`'s list: its progress starts from nothing and, while the list is
    // still that revision's, its table goes back to unmeasured.
    void begin_latency_round(const CatalogueView& view);
    // Writes one measurement, unless the list has been replaced since `revision`'s.
    void record_latency(std::uint64_t revision, std::size_t index, std::uint32_t ms);
    // Counts `count` more servers as measured in this round.
    void count_measured(std::uint64_t count);
    // Ends the round: marked done only while the list is still `revision`'s, and the running
    // flag goes down.
    void end_latency_round(std::uint64_t revision);
    // After end_latency_round: true when the list was replaced during the round and no other
    // pass has started since, in which case this one is running again (over the new list).
    bool latency_pass_due_again(std::uint64_t revision);
    LatencyProgress latency_progress() const;
    std::uint64_t catalogue_revision() const { return revision_.load(); }

    // --- The connection's status.
    EngineStatus status() const;
    // Replaces the status record whole, then announces the change.
    void set_status(EngineStatus status);
    // Lets `change` edit the status record under its lock, then announces the change if
    // `change` returned true; it must leave the record as it was when it returns false. For a
    // writer whose test and write must be one step, with no other write in between.
    bool update_status(const std::function<bool(EngineStatus&)>& change);

    // --- The connect generation: every Connect and Disconnect supersedes the connect before.
    // Moves the generation on and returns the new one.
    std::uint64_t supersede_connect() { return ++generation_; }
    std::uint64_t generation() const { return generation_.load(); }
    // True while no Connect or Disconnect has come since the connect of `generation` began.
    bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }

    // --- Change announcements.
    // Runs the notifier, if one is installed; otherwise the change goes unannounced.
    void notify_change() const;
    // Fills or empties (an empty function) the notify-window slot.
    void set_notifier(ChangeNotifier notifier);

    // --- The local proxy's traffic and port.
    // Shared with the local proxy, which adds to it; kept alive by this state.
    std::shared_ptr<TrafficCounters> traffic() const { return traffic_; }
    void set_proxy_port(std::uint16_t port) { proxy_port_ = port; }
    std::uint16_t proxy_port() const { return proxy_port_.load(); }

private:
    mutable std::mutex catalogue_mutex_;  // the list, its table, the revision's changes, done
    std::shared_ptr<const Catalogue> catalogue_;
    std::shared_ptr<const LatencyTable> latency_;

    mutable std::mutex status_mutex_;
    EngineStatus status_;

    mutable std::mutex notifier_mutex_;
    ChangeNotifier notifier_;

    std::shared_ptr<TrafficCounters> traffic_;

    std::atomic<std::uint64_t> revision_{0};
    std::atomic<std::uint64_t> latency_measured_{0};
    std::atomic<std::uint64_t> latency_total_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint16_t> proxy_port_{0};
    std::atomic<bool> latency_running_{false};
    std::atomic<bool> latency_done_{false};
};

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
