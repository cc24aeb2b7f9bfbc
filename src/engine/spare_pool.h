#pragma once
// Warm spares: transports to the server in use, opened ahead while connections are arriving.
//
// A new tunnel pays its round trips before the first byte of the request can leave: the TCP
// handshake, then the TLS handshake, then the WebSocket upgrade, one each. Those stages name
// no destination (dial_transport), so they can be done before the next application
// connection exists, which then only sends its request header with its first data. Pages
// open their connections in bursts, so a burst is when spares pay:
//
//   - a connection that arrives within k_burst_gap of the one before counts as part of a
//     burst, and opens one spare ahead while fewer than k_max_spares are warm or opening; a
//     connection after a quiet spell opens none, so nothing is opened while the user is idle;
//   - a spare unused for k_idle_limit is closed, well before servers give up on a connection
//     that has not sent its request;
//   - a spare the server has closed meanwhile is dropped when taken, as is one that fails to
//     open: the connection then dials as it would without spares;
//   - when the active upstream changes (a disconnect, a switch to another server) every spare
//     is closed at once, and ones still opening are closed as they finish.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/engine_shared.h"
#include "stream/stream.h"

namespace quillon {

struct SparePoolLimits {
    // Enough for a whole burst: a page opens about six connections per host at once. With
    // bursts of eight (bench_engine's ttfb, WebSocket over TLS, 20 ms each way) a bound of 4
    // left the bursts' median time to first byte where it is without spares (165 ms against
    // the peer's 168); 8 took it to 42. Each unused one costs the server a connection for
    // k_idle_limit.
    static constexpr std::size_t k_max_spares = 8;
    // Connections this close together are a burst: a page's later connections follow its first
    // within a few round trips, under a second even for a server 300 ms away.
    static constexpr std::chrono::milliseconds k_burst_gap{1000};
    // The strictest server seen: v2ray 4.34 closes a WebSocket connection whose upgrade
    // request has not come after 4.0 s (a spare waiting to send it with early data, over TCP
    // or TLS); without WebSocket it waits 60 s for the request (ss-server's default is 60 s too).
    // Half of the 4 s leaves room for the trip of a request on a spare taken at the last moment.
    static constexpr std::chrono::milliseconds k_idle_limit{2000};

    std::size_t max_spares = k_max_spares;
    std::chrono::milliseconds burst_gap = k_burst_gap;
    std::chrono::milliseconds idle_limit = k_idle_limit;
    std::chrono::milliseconds open_limit{16000};  // as the local proxy's dial limit
};

class SparePool : public std::enable_shared_from_this<SparePool> {
public:
    // Opens the transport of a server: dial_transport in the program.
    using TransportDialer = std::function<Task<Result<StreamPtr>>(const ServerConfig&)>;

    // Spares are opened on `executor` (or a strand of it, where it runs on several threads) and
    // only for the server that `upstream` holds at the time; the pool closes them all whenever
    // it changes.
    static std::shared_ptr<SparePool> create(asio::any_io_executor executor, std::shared_ptr<ActiveUpstream> upstream,
                                             SparePoolLimits limits, TransportDialer dialer);
    ~SparePool();
    SparePool(const SparePool&) = delete;
    SparePool& operator=(const SparePool&) = delete;

    // A connection for `server` is starting: its warm spare, if one is (null otherwise), and
    // during a burst one more opened ahead, on `home` (the connection's own loop, so that the
    // work of opening spares is spread as the connections are) or the pool's executor. Of the
    // warm spares, the oldest already on `home` goes first, else the oldest.
    StreamPtr take(const std::shared_ptr<const ServerConfig>& server);
    StreamPtr take(const std::shared_ptr<const ServerConfig>& server, const asio::any_io_executor& home);

    // Closes every spare now; spares still opening are closed when they finish.
    void clear();

    // For tests and the log: spares warm, and spares being opened.
    std::size_t warm() const;
    std::size_t opening() const;

private:
    struct Spare {
        StreamPtr stream;
        std::chrono::steady_clock::time_point until;  // closed unused then
    };

    SparePool(asio::any_io_executor executor, std::shared_ptr<ActiveUpstream> upstream, SparePoolLimits limits,
              TransportDialer dialer);
    static Task<void> open_one(std::shared_ptr<SparePool> self, std::shared_ptr<const ServerConfig> server,
                               std::uint64_t generation);
    // Closes the spares whose idle limit has passed, while there are any.
    static Task<void> sweep(std::shared_ptr<SparePool> self);
    // Empties the pool under the lock; the caller drops what it gives outside it.
    std::vector<Spare> take_all_locked();

    asio::any_io_executor executor_;
    std::shared_ptr<ActiveUpstream> upstream_;
    SparePoolLimits limits_;
    TransportDialer dialer_;

    mutable std::mutex mutex_;
    std::shared_ptr<const ServerConfig> server_;  // whose spares these are
    std::uint64_t generation_ = 0;                // moves on with every clear
    bool sweeping_ = false;
    std::size_t opening_ = 0;
    std::vector<Spare> spares_;  // the oldest first
    std::optional<std::chrono::steady_clock::time_point> last_arrival_;
};

}  // namespace quillon
