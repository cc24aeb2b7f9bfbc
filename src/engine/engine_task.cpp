/*
 * Runs a coroutine detached on the given executor; the completion handler passes on any exception
 * that escapes it.
 */
#include "engine/engine_task.h"

#include <asio/co_spawn.hpp>
#include <exception>

#include "core/fatal.h"

namespace quillon {

void spawn_engine_task(asio::any_io_executor executor, Task<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            // The reporter takes no argument, so the stored failure must become the current
            // exception again.
            std::rethrow_exception(failure);
        } catch (...) {
            report_current_exception();
        }
    });
}

}  // namespace quillon
