#pragma once
// Starting engine work as detached tasks. A broken invariant inside a task ends that task
// only: it is reported, and the engine and the other tasks go on.

#include <asio/any_io_executor.hpp>

#include "stream/stream.h"

namespace quillon {

void spawn_engine_task(asio::any_io_executor executor, Task<void> task);

}  // namespace quillon
