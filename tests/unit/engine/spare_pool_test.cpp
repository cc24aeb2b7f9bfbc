// The warm spares' rules against a real TCP server of ours on loopback, opened with the
// program's own transport dial (held at a gate where a case needs the spares still opening): spares only during a burst, never more than the bound, closed
// when idle and on every change of the upstream, dropped when the server has closed them or
// when they fail to open.

#include "engine/spare_pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "proto/dial.h"
#include "stream/one_thread_loop.h"
#include "proxy_test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using proxy_test::TestServer;
using proxy_test::TestSocket;

// Waits until `done` holds; the limit only keeps a broken case from hanging the run.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Counts the connections it holds open; with `close_at_once` it closes each on arrival.
class CountingServer {
public:
    explicit CountingServer(bool close_at_once)
        : server_([this, close_at_once](TestSocket& s) {
              ++live_;
              // Until the client closes, or the test ends.
              while (!close_at_once && !stopping_) {
                  pollfd p{s.fd(), POLLIN, 0};
                  char b[256];
                  if (::poll(&p, 1, 20) == 1 && ::recv(s.fd(), b, sizeof b, 0) <= 0) break;
              }
              s.close();
              --live_;
              ++closed_;
          }) {}
    ~CountingServer() { stopping_ = true; }
    std::uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    int live() const { return live_; }
    int closed() const { return closed_; }

private:
    std::atomic<int> live_{0};
    std::atomic<int> closed_{0};
    std::atomic<bool> stopping_{false};
    TestServer server_;  // last: its threads use the members above
};

// The program's transport dial, held until the test opens the gate: connections taken before
// then find nothing warm, whatever the machine's speed.
struct Gate {
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
    SparePool::TransportDialer dialer() const {
        return [open = open](const ServerConfig& server) -> Task<Result<StreamPtr>> {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            asio::steady_timer wait(executor);
            while (!*open) {
                wait.expires_after(1ms);
                co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            co_return co_await dial_transport(server);
        };
    }
};

class SparePoolTest : public ::testing::Test {
protected:
    SparePoolTest() : work_(asio::make_work_guard(io_)) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SparePoolTest() override {
        if (pool_) pool_->clear();
        work_.reset();
        eventually([this] { return !pool_ || pool_->opening() == 0; });
        pool_.reset();
        io_.stop();
        thread_.join();
    }

    // A server whose transport is plain TCP (Shadowsocks), made the active upstream.
    std::shared_ptr<const ServerConfig> use_server(std::uint16_t port) {
        ServerConfig s;
        s.protocol = "ss";
        s.address = "127.0.0.1";
        s.port = port;
        s.method = "aes-256-gcm";
        s.password = "x";
        auto shared = std::make_shared<const ServerConfig>(s);
        upstream_->set(shared);
        return shared;
    }

    SparePool& make_pool(SparePoolLimits limits, SparePool::TransportDialer dialer = {}) {
        pool_ = SparePool::create(io_.get_executor(), upstream_, limits, std::move(dialer));
        return *pool_;
    }

    static SparePoolLimits limits(std::size_t max, std::chrono::milliseconds gap, std::chrono::milliseconds idle) {
        SparePoolLimits l;
        l.max_spares = max;
        l.burst_gap = gap;
        l.idle_limit = idle;
        return l;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<ActiveUpstream> upstream_ = std::make_shared<ActiveUpstream>();
    std::shared_ptr<SparePool> pool_;
};

TEST_F(SparePoolTest, OpenedOnlyDuringABurstAndNeverBeyondTheBound) {
    CountingServer server(false);
    auto s = use_server(server.port());
    Gate gate;
    SparePool& pool = make_pool(limits(3, 60s, 60s), gate.dialer());

    // The first connection after a quiet spell opens nothing ahead.
    EXPECT_EQ(pool.take(s), nullptr);
    EXPECT_EQ(pool.warm() + pool.opening(), 0u);

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(pool.take(s), nullptr);
        EXPECT_EQ(pool.warm() + pool.opening(), std::min<std::size_t>(3, i + 1));
    }
    *gate.open = true;
    ASSERT_TRUE(eventually([&] { return pool.warm() == 3 && pool.opening() == 0; }));
    ASSERT_TRUE(eventually([&] { return server.live() == 3; }));
    EXPECT_EQ(server.accepted(), 3);

    // A warm spare is handed out, and one more is opened in its place.
    StreamPtr spare = pool.take(s);
    ASSERT_NE(spare, nullptr);
    EXPECT_FALSE(spare->closed_by_peer());
    ASSERT_TRUE(eventually([&] { return pool.warm() == 3; }));
}

TEST_F(SparePoolTest, ConnectionsFartherApartThanTheGapOpenNothing) {
    CountingServer server(false);
    auto s = use_server(server.port());
    SparePool& pool = make_pool(limits(3, 1ms, 60s));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pool.take(s), nullptr);
        std::this_thread::sleep_for(20ms);  // longer than the gap: each is a connection alone
    }
    EXPECT_EQ(pool.warm() + pool.opening(), 0u);
    EXPECT_EQ(server.accepted(), 0);
}

TEST_F(SparePoolTest, IdleSparesAreClosed) {
    CountingServer server(false);
    auto s = use_server(server.port());
    Gate gate;
    SparePool& pool = make_pool(limits(2, 60s, 50ms), gate.dialer());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.take(s), nullptr);
    *gate.open = true;
    ASSERT_TRUE(eventually([&] { return server.accepted() == 2; }));
    EXPECT_TRUE(eventually([&] { return pool.warm() == 0 && pool.opening() == 0 && server.closed() == 2; }));
}

TEST_F(SparePoolTest, EveryChangeOfTheUpstreamClosesEverySpare) {
    struct Case {
        const char* name;
        bool wait_until_warm;  // false: the change comes while the spares are still opening
        bool disconnect;       // false: a switch to another server
    };
    const Case cases[] = {
        {"disconnect", true, true},
        {"switch", true, false},
        {"disconnect while opening", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingServer server(false);
        CountingServer other(false);
        auto s = use_server(server.port());
        Gate gate;
        SparePool& pool = make_pool(limits(3, 60s, 60s), gate.dialer());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.take(s), nullptr);
        *gate.open = true;
        if (c.wait_until_warm) {
            ASSERT_TRUE(eventually([&] { return pool.warm() == 3 && server.live() == 3; }));
        }
        if (c.disconnect) {
            upstream_->clear();
        } else {
            use_server(other.port());
        }
        EXPECT_EQ(pool.warm(), 0u);
        EXPECT_TRUE(eventually([&] { return server.closed() == 3 && server.live() == 0; }));
        EXPECT_EQ(pool.warm(), 0u);
        // A connection still on the old server opens nothing more for it.
        EXPECT_EQ(pool.take(s), nullptr);
        EXPECT_EQ(pool.take(s), nullptr);
        EXPECT_EQ(pool.opening() + pool.warm(), 0u);
        EXPECT_EQ(other.accepted(), 0);
        pool.clear();
    }
}

TEST_F(SparePoolTest, SpareTheServerHasClosedIsDroppedWhenTaken) {
    CountingServer server(true);
    auto s = use_server(server.port());
    Gate gate;
    SparePool& pool = make_pool(limits(2, 60s, 60s), gate.dialer());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.take(s), nullptr);
    *gate.open = true;
    ASSERT_TRUE(eventually([&] { return pool.warm() == 2 && server.closed() == 2; }));
    *gate.open = false;  // the one this take opens ahead stays opening
    EXPECT_EQ(pool.take(s), nullptr);
    EXPECT_EQ(pool.warm(), 0u);
}

TEST_F(SparePoolTest, SpareThatFailsToOpenIsDroppedSilently) {
    CountingServer server(false);
    auto s = use_server(server.port());
    std::atomic<int> tries{0};
    SparePool& pool = make_pool(limits(2, 60s, 60s), [&tries](const ServerConfig&) -> Task<Result<StreamPtr>> {
        ++tries;
        co_return Error::other("test: refused");
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.take(s), nullptr);
    ASSERT_TRUE(eventually([&] { return tries == 2 && pool.opening() == 0; }));
    EXPECT_EQ(pool.warm(), 0u);
    EXPECT_EQ(pool.take(s), nullptr);
}

// Spares live on the loop they were opened on (loops of one thread each, as the engine's), and
// take() gives a spare already on the connection's loop before older ones elsewhere, so that
// it need not move.
TEST_F(SparePoolTest, ASpareOnTheTakersLoopGoesFirst) {
    CountingServer server(false);
    auto s = use_server(server.port());
    asio::io_context other;
    struct OtherLoop {
        asio::io_context& loop;
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
        std::thread thread{[this] { loop.run(); }};
        ~OtherLoop() {
            work.reset();
            thread.join();
        }
    } running{other};
    mark_one_thread_loop(io_);
    mark_one_thread_loop(other);
    const asio::any_io_executor here = io_.get_executor();
    const asio::any_io_executor there = other.get_executor();
    // A gate for each loop, so that the spare there is warm first: the older one.
    Gate gate_here;
    Gate gate_there;
    // Copies: the pool keeps this dialer, and a spare may finish opening after the test's body.
    SparePool& pool = make_pool(limits(2, 60s, 60s), [here, gate_here, gate_there](const ServerConfig& config)
                                                          -> Task<Result<StreamPtr>> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto dialer = executor == here ? gate_here.dialer() : gate_there.dialer();
        co_return co_await dialer(config);
    });

    EXPECT_EQ(pool.take(s, here), nullptr);   // alone: opens nothing
    EXPECT_EQ(pool.take(s, here), nullptr);   // opens one here
    EXPECT_EQ(pool.take(s, there), nullptr);  // and one there
    *gate_there.open = true;
    ASSERT_TRUE(eventually([&] { return pool.warm() == 1; }));
    *gate_here.open = true;
    ASSERT_TRUE(eventually([&] { return pool.warm() == 2; }));
    *gate_here.open = false;  // what the takes below open ahead stays opening
    *gate_there.open = false;

    StreamPtr mine = pool.take(s, here);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->get_executor(), here);  // not the older one there
    StreamPtr moved = pool.take(s, here);  // none left here: the one there, to be moved
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->get_executor(), there);

    moved.reset();
    mine.reset();
    pool.clear();
    *gate_here.open = true;
    ASSERT_TRUE(eventually([&] { return pool.opening() == 0 && server.live() == 0; }));
}

}  // namespace
}  // namespace quillon
