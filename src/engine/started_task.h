#pragma once
// Tasks started all at once and awaited one by one in an order of the caller's choosing,
// as the connect waves and latency chunks need. Asio 1.22's parallel_group is not safe on
// a multi-threaded runtime, so each task reports through a channel of its own.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "core/fatal.h"
#include "stream/stream.h"

namespace quillon {

template <class T>
class StartedTask {
public:
    // Runs `task` on `executor` from now on, whether or not anybody waits for it.
    StartedTask(asio::any_io_executor executor, Task<T> task) : state_(std::make_shared<State>(executor)) {
        asio::co_spawn(executor, run(state_, std::move(task)), asio::detached);
    }

    // The task's value once it has finished; empty when it ended abnormally (that was
    // reported as a fatal internal error). Call once.
    Task<std::optional<T>> wait() {
        co_await state_->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::move(state_->value);
    }

private:
    struct State {
        explicit State(asio::any_io_executor executor) : done(executor, 1) {}
        // The value is written before the signal is sent and read after it is received;
        // the channel's lock orders the two.
        std::optional<T> value;
        // void(error_code) alone does not compile for try_send in Asio 1.22.
        asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
    };

    static Task<void> run(std::shared_ptr<State> state, Task<T> task) {
        try {
            state->value.emplace(co_await std::move(task));
        } catch (...) {
            report_current_exception();
        }
        state->done.try_send(asio::error_code{}, 0);
    }

    std::shared_ptr<State> state_;
};

}  // namespace quillon
