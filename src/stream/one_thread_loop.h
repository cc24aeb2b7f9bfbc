#pragma once
// Executors whose work runs on one thread at a time: a strand, or an event loop that says
// only one thread runs it (each of the engine's loops). Work on such an executor is already
// in order, so it needs no strand of its own; making one costs a lock of the strand service
// on creation and a pass through the strand's queue for every completion after.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

namespace quillon {

// Marks `context` as run by one thread from now on. The caller keeps that promise.
void mark_one_thread_loop(asio::execution_context& context);

// True for a strand, and for an executor of a marked loop.
bool runs_on_one_thread(const asio::any_io_executor& executor);

// `executor` itself where it runs on one thread at a time, else a new strand of it.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor);

}  // namespace quillon
