#include "stream/resolve.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <thread>

namespace quillon {
namespace {

constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A name lookup on a thread of its own. The system resolver blocks, and Asio runs all the
// lookups of one event loop on a single thread, one after another, so one name whose server
// never answers would hold up every lookup behind it (the other sources of a refresh, the
// other candidates of a wave) for as long as the system waits. A lookup whose caller has
// given up (its deadline passed) ends on its own and its answer is dropped.
struct Lookup {
    std::mutex mutex;  // guards everything below
    asio::steady_timer* waiter = nullptr;  // the caller's wake-up, while it still waits
    bool done = false;
    asio::error_code ec;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
    // The blocking form on a context of this thread's own, which only lends it the
    // resolver's error codes and texts; nothing else is shared with the caller's loop.
    asio::io_context own;
    asio::ip::tcp::resolver resolver(own);
    asio::error_code ec;
    // No AI_ADDRCONFIG: a machine whose only interface is loopback must still resolve.
    const auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::flags{}, ec);
    std::lock_guard lock(lookup->mutex);
    lookup->ec = ec;
    if (!ec)
        for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
    lookup->done = true;
    // Posted while the lock is held: a caller that stops waiting takes the lock first, so
    // the waiter (and the loop it belongs to) is alive here.
    if (lookup->waiter != nullptr)
        asio::post(lookup->waiter->get_executor(), [lookup] {
            std::lock_guard relock(lookup->mutex);
            if (lookup->waiter != nullptr) lookup->waiter->cancel();
        });
}

}  // namespace

// To be awaited on an executor that runs one handler at a time (tcp_connect's deadline sees to
// it), which the lookup's wake-up is posted to, so the wake-up cannot come between the check
// and the start of the wait.
Task<Resolved> resolve(std::string host, std::uint16_t port) {
    const auto lookup = std::make_shared<Lookup>();
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(lookup->mutex);
        lookup->waiter = &wake;
    }
    struct StopWaiting {
        Lookup& lookup;
        ~StopWaiting() {
            std::lock_guard lock(lookup.mutex);
            lookup.waiter = nullptr;
        }
    } stop_waiting{*lookup};
    try {
        std::thread(run_lookup, lookup, std::move(host), port).detach();
    } catch (const std::system_error& e) {
        co_return Resolved{asio::error_code(e.code().value(), asio::error::get_system_category()), {}};
    }
    // Woken by the lookup's end, or by the caller's cancellation (the deadline).
    bool done = false;
    {
        std::lock_guard lock(lookup->mutex);
        done = lookup->done;
    }
    if (!done) (void)co_await wake.async_wait(k_tuple);
    std::lock_guard lock(lookup->mutex);
    if (!lookup->done) co_return Resolved{asio::error::operation_aborted, {}};
    co_return Resolved{lookup->ec, std::move(lookup->endpoints)};
}

}  // namespace quillon
