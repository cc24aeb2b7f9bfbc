#include "stream/deadline.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <stdexcept>

#include "stream/one_thread_loop.h"
#include "stream/run_task.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
// Delivers a wait's error code as a value, so a cancelled timer does not throw inside the
// coroutine.
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Task<Result<int>> value_after(std::chrono::milliseconds delay, Result<int> value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(k_tuple);
    // Reached when the deadline cancels the timer. This text must not reach the waiter, who should
    // see the timeout instead.
    if (ec) co_return Error::other("cancelled");
    co_return value;
}

// Ignores cancellation, outlives its waiter, then writes into state it owns.
Task<Result<int>> stubborn(std::shared_ptr<std::atomic<int>> owned) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // Binding an empty slot cuts this wait off from the coroutine's cancellation, so the timer
    // runs its full 100ms.
    co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), k_tuple));
    owned->store(1);
    co_return 7;
}

TEST(Deadline, OutcomesOfTheRace) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds op_delay;
        Result<int> op_result;
        Result<int> expected;
    };
    const Case cases[] = {
        {"value before the limit", 10s, 0ms, 42, 42},
        {"error before the limit passes through", 10s, 1ms, Error::invalid_data("x: bad"),
         Error::invalid_data("x: bad")},
        {"limit first", 20ms, 1h, 42, Error::timeout("test timeout")},
        {"zero limit", 0ms, 1h, 42, Error::timeout("test timeout")},
    };
    // On a marked loop the race runs on the loop itself, without a strand.
    for (const bool one_thread : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (one_thread ? ", loop of one thread" : ""));
            asio::io_context io;
            if (one_thread) mark_one_thread_loop(io);
            auto got = run_task(io, with_deadline(c.limit, value_after(c.op_delay, c.op_result), "test timeout"));
            ASSERT_EQ(got.ok(), c.expected.ok());
            if (got.ok())
                EXPECT_EQ(*got, *c.expected);
            else
                EXPECT_EQ(got.error(), c.expected.error());
        }
    }
}

// The operation runs on the caller's executor where that runs on one thread at a time (a
// strand, a marked loop), so everything it creates stays there; elsewhere on a strand of it.
TEST(Deadline, TheOperationRunsOnTheCallersExecutorWhereThatIsSerial) {
    struct Case {
        const char* name;
        bool mark;
        bool on_strand;
        bool same;  // the operation sees the caller's executor
    };
    const Case cases[] = {
        {"plain loop", false, false, false},
        {"marked loop", true, false, true},
        {"strand of a plain loop", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        if (c.mark) mark_one_thread_loop(io);
        const asio::any_io_executor caller =
            c.on_strand ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
        EXPECT_EQ(runs_on_one_thread(caller), c.same);
        std::optional<bool> same;
        auto op = [&same, caller]() -> Task<Result<int>> {
            same = (co_await asio::this_coro::executor) == caller;
            co_return 1;
        };
        // Named: the coroutine refers to its lambda's captures until it ends.
        auto waiter = [&op]() -> Task<void> { (void)co_await with_deadline(1h, op(), "t"); };
        asio::co_spawn(caller, waiter(), asio::detached);
        io.run();
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, c.same);
    }
    EXPECT_FALSE(runs_on_one_thread(asio::any_io_executor()));
}

// The operation completes without waiting on anything, so its result can be there before the limit
// has begun to count.
TEST(Deadline, AnOperationThatFinishesWithoutSuspendingWins) {
    asio::io_context io;
    auto got = run_task(io, with_deadline(1h, []() -> Task<Result<int>> { co_return 5; }(), "t"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 5);
}

TEST(Deadline, StatusOperations) {
    asio::io_context io;
    auto ok = run_task(io, with_deadline(1h, []() -> Task<Status> { co_return Status{}; }(), "t"));
    EXPECT_TRUE(ok);
    auto bad = run_task(io, with_deadline(1h, []() -> Task<Status> { co_return Error::eof("e"); }(), "t"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::eof("e"));
}

TEST(Deadline, ExceptionOfAWaitedOperationReachesTheWaiter) {
    asio::io_context io;
    auto throwing = []() -> Task<Result<int>> {
        throw std::runtime_error("bug");
        // Not reached, but it makes the lambda a coroutine. Without it the throw would happen in
        // the call itself, before with_deadline is involved.
        co_return 0;
    };
    EXPECT_THROW(run_task(io, with_deadline(1h, throwing(), "t")), std::runtime_error);
}

TEST(Deadline, AbandonedOperationFinishesOnItsOwn) {
    asio::io_context io;
    auto owned = std::make_shared<std::atomic<int>>(0);
    // run_task returns only when the io_context runs out of work, that is after the abandoned
    // operation has finished too.
    auto got = run_task(io, with_deadline(5ms, stubborn(owned), "late"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::timeout("late"));
    EXPECT_EQ(owned->load(), 1);
}

TEST(Deadline, NestedLimitsTheShorterSpeaks) {
    asio::io_context io;
    // The inner timeout is an ordinary error result to the outer race, which passes it on with its
    // text.
    auto inner_short = [&]() -> Task<Result<int>> {
        co_return co_await with_deadline(10ms, value_after(1h, 1), "inner");
    };
    auto got = run_task(io, with_deadline(1h, inner_short(), "outer"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::timeout("inner"));

    // Here the outer limit cancels the inner race, and the waiter gets the outer text whatever the
    // inner one ends with.
    auto inner_long = [&]() -> Task<Result<int>> {
        co_return co_await with_deadline(1h, value_after(1h, 1), "inner");
    };
    got = run_task(io, with_deadline(10ms, inner_long(), "outer"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::timeout("outer"));
}

// Many races decided close to their limits on four threads: every waiter gets exactly one
// answer, and those that got a value got the operation's.
TEST(Deadline, ManyRacesOnAMultiThreadedContext) {
    asio::io_context io;
    constexpr int k_races = 400;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    // The detached coroutines reach the counters through this closure, so it must outlive them. It
    // does, because run_task returns after they have finished.
    auto one = [&](int i) -> Task<void> {
        // Limit and delay stay within 2ms of each other: i = 0 gives 0 against 1, i = 1 gives 1
        // against 2, i = 2 gives 2 against 0.
        auto r = co_await with_deadline(std::chrono::milliseconds(i % 3),
                                        value_after(std::chrono::milliseconds((i + 1) % 3), i), "t");
        // Either outcome is accepted, but a value must be this race's own i and an error must be
        // the timeout. A leaked "cancelled" counts as wrong.
        if (r ? *r != i : r.error() != Error::timeout("t")) wrong.fetch_add(1);
        answered.fetch_add(1);
    };
    run_task(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < k_races; ++i) asio::co_spawn(ex, one(i), asio::detached);
        co_return;
    }(), 4);
    EXPECT_EQ(answered.load(), k_races);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quillon
