#include "engine/spare_pool.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iterator>

#include "engine/engine_task.h"
#include "proto/dial.h"
#include "stream/deadline.h"
#include "stream/one_thread_loop.h"

namespace quillon {

namespace {
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

std::shared_ptr<SparePool> SparePool::create(asio::any_io_executor executor, std::shared_ptr<ActiveUpstream> upstream,
                                             SparePoolLimits limits, TransportDialer dialer) {
    std::shared_ptr<SparePool> pool(new SparePool(std::move(executor), upstream, limits, std::move(dialer)));
    std::weak_ptr<SparePool> weak = pool;
    upstream->set_change_hook([weak] {
        if (auto p = weak.lock()) p->clear();
    });
    return pool;
}

SparePool::SparePool(asio::any_io_executor executor, std::shared_ptr<ActiveUpstream> upstream, SparePoolLimits limits,
                     TransportDialer dialer)
    : executor_(std::move(executor)), upstream_(std::move(upstream)), limits_(limits), dialer_(std::move(dialer)) {}

SparePool::~SparePool() = default;

StreamPtr SparePool::take(const std::shared_ptr<const ServerConfig>& server) { return take(server, executor_); }

StreamPtr SparePool::take(const std::shared_ptr<const ServerConfig>& server, const asio::any_io_executor& home) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Spare> dropped;
    StreamPtr got;
    bool open_ahead = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (server != server_) {
            dropped = take_all_locked();
            server_ = server;
        }
        // The oldest first: it is the nearest to the idle limit, and the surest to have
        // finished its handshakes on the server's side too. One already on the connection's
        // loop comes before older ones elsewhere: it need not move.
        while (!got && !spares_.empty()) {
            auto at = std::find_if(spares_.begin(), spares_.end(),
                                   [&home](const Spare& s) { return s.stream->get_executor() == home; });
            if (at == spares_.end()) at = spares_.begin();
            Spare s = std::move(*at);
            spares_.erase(at);
            if (s.stream->closed_by_peer()) {
                dropped.push_back(std::move(s));
            } else {
                got = std::move(s.stream);
            }
        }
        const bool burst = last_arrival_ && now - *last_arrival_ <= limits_.burst_gap;
        last_arrival_ = now;
        // A connection still on the server of before a switch gets what is warm for it, but
        // nothing more is opened for a server no longer in use.
        open_ahead = burst && spares_.size() + opening_ < limits_.max_spares && upstream_->get() == server;
        if (open_ahead) ++opening_;
        generation = generation_;
    }
    if (open_ahead) {
        spawn_engine_task(serial_executor(home), open_one(shared_from_this(), server, generation));
    }
    return got;
}

void SparePool::clear() {
    std::vector<Spare> dropped;
    std::lock_guard lock(mutex_);
    dropped = take_all_locked();
    server_.reset();
    last_arrival_.reset();
    // `dropped` is destroyed after the lock is released (declared before it).
}

std::vector<SparePool::Spare> SparePool::take_all_locked() {
    ++generation_;
    opening_ = 0;
    std::vector<Spare> all = std::move(spares_);
    spares_.clear();
    return all;
}

std::size_t SparePool::warm() const {
    std::lock_guard lock(mutex_);
    return spares_.size();
}

std::size_t SparePool::opening() const {
    std::lock_guard lock(mutex_);
    return opening_;
}

Task<void> SparePool::open_one(std::shared_ptr<SparePool> self, std::shared_ptr<const ServerConfig> server,
                               std::uint64_t generation) {
    // `self` holds the pool while this runs; the engine's runtime ends it.
    Task<Result<StreamPtr>> opening = self->dialer_ ? self->dialer_(*server) : dial_transport(*server);
    std::string timeout_text = "spare: open timeout";
    Result<StreamPtr> opened = co_await with_deadline(self->limits_.open_limit, std::move(opening), std::move(timeout_text));
    StreamPtr unused;  // dropped after the lock is released
    bool start_sweep = false;
    {
        std::lock_guard lock(self->mutex_);
        if (generation != self->generation_) {
            if (opened) unused = std::move(*opened);
            co_return;
        }
        --self->opening_;
        if (!opened) co_return;  // dropped silently: connections dial as they would without
        const auto until = std::chrono::steady_clock::now() + self->limits_.idle_limit;
        self->spares_.push_back(Spare{std::move(*opened), until});
        start_sweep = !self->sweeping_;
        self->sweeping_ = true;
    }
    if (start_sweep) spawn_engine_task(serial_executor(self->executor_), sweep(self));
}

// One sweep for all the spares, not a timer each: a spare is usually taken long before its
// idle limit, and a timer per spare would still wake its loop when that limit passes.
Task<void> SparePool::sweep(std::shared_ptr<SparePool> self) {
    // Should the runtime end this while it waits, the next spare starts another.
    struct Ending {
        SparePool& pool;
        bool done = false;
        ~Ending() {
            if (done) return;
            std::lock_guard lock(pool.mutex_);
            pool.sweeping_ = false;
        }
    } ending{*self};
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        std::vector<Spare> expired;  // closed after the lock is released
        std::chrono::steady_clock::time_point next;
        {
            std::lock_guard lock(self->mutex_);
            // The oldest first: they expire in order.
            const auto now = std::chrono::steady_clock::now();
            auto& spares = self->spares_;
            const auto live = std::find_if(spares.begin(), spares.end(), [now](const Spare& s) { return s.until > now; });
            std::move(spares.begin(), live, std::back_inserter(expired));
            spares.erase(spares.begin(), live);
            if (spares.empty()) {
                self->sweeping_ = false;
                ending.done = true;
                co_return;
            }
            next = spares.front().until;
        }
        timer.expires_at(next);
        co_await timer.async_wait(k_tuple);
    }
}

}  // namespace quillon
