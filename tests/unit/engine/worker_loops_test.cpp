#include "engine/worker_loops.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <set>

#include "stream/one_thread_loop.h"

namespace quillon {
namespace {

// The thread ids that `count` handlers posted to `ex` ran on.
std::set<std::thread::id> threads_running(const asio::any_io_executor& ex, int count) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::promise<void> done;
    std::atomic<int> left{count};
    for (int i = 0; i < count; ++i) {
        asio::post(ex, [&] {
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            if (--left == 0) done.set_value();
        });
    }
    done.get_future().wait();
    return seen;
}

TEST(WorkerLoops, LoopsTakeTurnsAndEachKeepsToOneThread) {
    WorkerLoops loops(3);
    loops.start();
    const asio::any_io_executor a = loops.next(), b = loops.next(), c = loops.next();
    EXPECT_EQ(a, loops.first());
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(loops.next(), a);  // round again
    // So work on a loop needs no strand of its own.
    for (const auto& ex : {a, b, c}) EXPECT_TRUE(runs_on_one_thread(ex));

    std::set<std::thread::id> all;
    for (const auto& ex : {a, b, c}) {
        const auto seen = threads_running(ex, 200);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(*seen.begin(), std::this_thread::get_id());
        all.insert(*seen.begin());
    }
    EXPECT_EQ(all.size(), 3u);
}

// An accept that waits on the first loop holds a socket of another; dropping the loops then
// must destroy both cleanly (the sanitizer build checks the order).
TEST(WorkerLoops, DroppedWithAnAcceptWaitingForAnotherLoop) {
    std::promise<void> waiting;
    {
        WorkerLoops loops(2);
        asio::ip::tcp::acceptor acceptor(loops.first(), {asio::ip::make_address_v4("127.0.0.1"), 0});
        const asio::any_io_executor other = (loops.next(), loops.next());
        auto accept = [&]() -> asio::awaitable<void> {
            asio::post(acceptor.get_executor(), [&] { waiting.set_value(); });
            co_await acceptor.async_accept(other, asio::use_awaitable);
        };
        asio::co_spawn(loops.first(), accept(), asio::detached);
        loops.start();
        waiting.get_future().wait();
    }
    SUCCEED();
}

}  // namespace
}  // namespace quillon
