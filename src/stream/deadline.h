#pragma once
// The one way to put a time limit on an operation.
//
// The operation runs as its own coroutine and keeps everything it touches in a shared state,
// so when the limit passes the waiter returns at once and the abandoned operation (cancelled,
// but free to ignore that) finishes later without writing into a frame that has ended.
// Everything that decides the race runs on one executor that runs one handler at a time, which
// keeps it sound on a multi-threaded io_context: the caller's own when it already is one (a
// strand, one of the engine's loops), a private strand otherwise. Inside the operation
// `this_coro::executor` is that executor; pass the caller's executor in for objects that should
// outlive the race unserialised (sockets).

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "stream/one_thread_loop.h"
#include "stream/stream.h"

namespace quillon {

namespace detail {

template <class T>
struct DeadlineRace {
    explicit DeadlineRace(asio::any_io_executor serial) : executor(serial), timer(serial) {}

    // Everything below is touched on `executor` only, until the race has finished.
    asio::any_io_executor executor;
    asio::steady_timer timer;
    asio::cancellation_signal op_cancel;
    asio::cancellation_signal race_cancel;
    std::optional<Result<T>> result;
    std::exception_ptr exception;
    bool op_done = false;
    bool abandoned = false;
};

// An exception from an operation nobody waits for any more: reported if it is a broken
// invariant, dropped otherwise (cancellation may surface as one).
void report_abandoned_failure(std::exception_ptr failure) noexcept;

template <class T>
Task<void> run_raced_op(std::shared_ptr<DeadlineRace<T>> race, Task<Result<T>> op) {
    std::optional<Result<T>> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    race->op_done = true;
    if (race->abandoned) {
        if (failure) report_abandoned_failure(failure);
        co_return;
    }
    race->result = std::move(result);
    race->exception = failure;
    race->timer.cancel();
}

template <class T>
Task<void> run_race(std::shared_ptr<DeadlineRace<T>> race, std::chrono::milliseconds limit,
                    Task<Result<T>> op) {
    // A cancelled race must still come to a decision, not throw from its next co_await.
    co_await asio::this_coro::throw_if_cancelled(false);
    race->timer.expires_after(limit);
    asio::co_spawn(race->executor, run_raced_op(race, std::move(op)),
                   asio::bind_cancellation_slot(race->op_cancel.slot(), [](std::exception_ptr) {}));
    // The operation may have finished inside co_spawn, before there was a wait to cancel, and
    // a cancellation that came before the wait would not reach it.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!race->op_done && state.cancelled() == asio::cancellation_type::none)
        co_await race->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (race->op_done) co_return;
    race->abandoned = true;
    race->op_cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

// Runs `op`; if it has not finished after `limit`, gives Error::timeout(timeout_text) instead.
// Cancelling the awaiting coroutine counts as the limit passing. An exception from `op` is
// rethrown here if we were still waiting for it.
template <class T>
Task<Result<T>> with_deadline(std::chrono::milliseconds limit, Task<Result<T>> op,
                              std::string timeout_text) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<detail::DeadlineRace<T>>(serial_executor(ex));

    // Our own cancellation arrives on the canceller's thread; hand it to the race's executor.
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer_slot = outer.slot();
    if (outer_slot.is_connected()) {
        outer_slot.assign([race](asio::cancellation_type type) {
            asio::dispatch(race->executor, [race, type] { race->race_cancel.emit(type); });
        });
    }
    co_await asio::co_spawn(race->executor, detail::run_race(race, limit, std::move(op)),
                            asio::bind_cancellation_slot(race->race_cancel.slot(), asio::use_awaitable));
    if (outer_slot.is_connected()) outer_slot.clear();

    if (race->abandoned) co_return Error::timeout(std::move(timeout_text));
    if (race->exception) std::rethrow_exception(race->exception);
    co_return std::move(*race->result);
}

}  // namespace quillon
