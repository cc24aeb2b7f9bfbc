#pragma once
// Runs one coroutine to completion on an io_context (optionally on several threads) and
// hands back its value; an exception from the coroutine is rethrown here.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "stream/stream.h"

// gtest's ASSERT_* return plain void; inside a Task<void> coroutine use these instead.
#define CO_ASSERT_TRUE(cond)                         \
    do {                                             \
        const bool co_assert_ok_ = static_cast<bool>(cond); \
        EXPECT_TRUE(co_assert_ok_) << #cond;         \
        if (!co_assert_ok_) co_return;               \
    } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace quillon::testing {

template <class T>
T run_task(asio::io_context& io, Task<T> task, int threads = 1) {
    std::optional<T> out;
    std::exception_ptr failure;
    auto body = [&out, t = std::move(task)]() mutable -> Task<void> { out.emplace(co_await std::move(t)); };
    asio::co_spawn(io, body(), [&failure](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_task(asio::io_context& io, Task<void> task, int threads = 1) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    io.restart();
    if (failure) std::rethrow_exception(failure);
}

// Runs the coroutines at once, each on whatever thread of the executor picks it up, and
// returns when all have finished (exceptions are dropped: report through EXPECT_*). Asio's
// `&&` / parallel_group is not safe on a multi-threaded io_context without a strand, and the
// point here is to let a stream's reader and writer really run on two threads.
template <class... Tasks>
Task<void> run_all(Tasks... tasks) {
    auto ex = co_await asio::this_coro::executor;
    using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
    auto done = std::make_shared<Done>(ex, sizeof...(Tasks));
    (asio::co_spawn(ex, std::move(tasks), [done](std::exception_ptr) { done->try_send(asio::error_code{}, 0); }), ...);
    for (std::size_t i = 0; i < sizeof...(Tasks); ++i)
        co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

inline std::vector<std::byte> bytes_of(std::string_view s) {
    auto b = as_bytes(s);
    return {b.begin(), b.end()};
}

inline std::string text_of(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quillon::testing
