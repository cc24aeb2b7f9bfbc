#pragma once
// The one way to put a time limit on an operation.
//
// The operation runs as its own coroutine and keeps everything it touches in a shared state,
// so when the limit passes the waiter returns at once and the abandoned operation (cancelled,
// but free to ignore that) finishes later without writing into a frame that has ended.
// Everything that decides the race runs on one executor that runs one handler at a time, which
// keeps it sound on a multi-threaded io_context: the caller's own when it already is one (a
// strand, one of the engine's loops), where the waiter itself waits and the race costs one
// coroutine and a timer; a private strand otherwise, on which the waiting runs as a coroutine
// of its own. Inside the operation `this_coro::executor` is that executor; pass the caller's
// executor in for objects that should outlive the race unserialised (sockets).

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
    explicit DeadlineRace(const asio::any_io_executor& serial) : timer(serial) {}

    // Everything below is touched on the race's executor only, until the race has finished.
    asio::steady_timer timer;
    asio::cancellation_signal op_cancel;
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

// The race itself, on an executor that runs one handler at a time. Cancelling the waiter
// counts as the limit passing: its wait for the timer ends early.
template <class T>
Task<Result<T>> race_on_serial(std::chrono::milliseconds limit, Task<Result<T>> op, std::string timeout_text) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<DeadlineRace<T>>(ex);
    race->timer.expires_after(limit);
    asio::co_spawn(ex, run_raced_op(race, std::move(op)),
                   asio::bind_cancellation_slot(race->op_cancel.slot(), [](std::exception_ptr) {}));
    // The operation may have finished inside co_spawn, before there was a wait to cancel, and
    // a cancellation that came before the wait would not reach it (starting the wait then
    // would throw).
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!race->op_done && state.cancelled() == asio::cancellation_type::none)
        co_await race->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!race->op_done) {
        race->abandoned = true;
        race->op_cancel.emit(asio::cancellation_type::terminal);
        co_return Error::timeout(std::move(timeout_text));
    }
    if (race->exception) std::rethrow_exception(race->exception);
    co_return std::move(*race->result);
}

template <class T>
Task<void> race_into(std::shared_ptr<std::optional<Result<T>>> out, std::chrono::milliseconds limit,
                     Task<Result<T>> op, std::string timeout_text) {
    Task<Result<T>> racing = race_on_serial(limit, std::move(op), std::move(timeout_text));
    out->emplace(co_await std::move(racing));
}

}  // namespace detail

// Runs `op`; if it has not finished after `limit`, gives Error::timeout(timeout_text) instead.
// Cancelling the awaiting coroutine counts as the limit passing. An exception from `op` is
// rethrown here if we were still waiting for it.
template <class T>
Task<Result<T>> with_deadline(std::chrono::milliseconds limit, Task<Result<T>> op, std::string timeout_text) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (runs_on_one_thread(ex)) {
        Task<Result<T>> racing = detail::race_on_serial(limit, std::move(op), std::move(timeout_text));
        co_return co_await std::move(racing);
    }

    // The waiting runs on a strand too, as a coroutine of its own; our own cancellation
    // arrives on the canceller's thread and is handed to it there.
    const asio::any_io_executor strand = asio::make_strand(ex);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer_slot = outer.slot();
    if (outer_slot.is_connected()) {
        outer_slot.assign([strand, cancel](asio::cancellation_type type) {
            asio::dispatch(strand, [cancel, type] { cancel->emit(type); });
        });
    }
    auto answer = std::make_shared<std::optional<Result<T>>>();
    Task<void> waiting = detail::race_into(answer, limit, std::move(op), std::move(timeout_text));
    co_await asio::co_spawn(strand, std::move(waiting), asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
    if (outer_slot.is_connected()) outer_slot.clear();
    co_return std::move(**answer);
}

}  // namespace quillon
