#include "engine/worker_loops.h"

#include <algorithm>

#include "core/fatal.h"
#include "stream/one_thread_loop.h"

namespace quillon {

WorkerLoops::WorkerLoops(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        loops_.push_back(std::make_unique<Loop>());
        mark_one_thread_loop(loops_.back()->context);
    }
}

WorkerLoops::~WorkerLoops() {
    stop();
    // The engine's tasks run on the first loop, and its accept loop holds a socket of
    // another loop while an accept waits; the other loops hold only their own objects. So
    // the loops go first to last, each destroying its tasks still alive.
    for (auto& loop : loops_) loop.reset();
}

void WorkerLoops::start() {
    for (std::size_t i = threads_.size(); i < loops_.size(); ++i) {
        asio::io_context& context = loops_[i]->context;
        threads_.emplace_back([&context] { run_task_root([&context] { context.run(); }); });
    }
}

void WorkerLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

asio::any_io_executor WorkerLoops::first() const { return loops_.front()->context.get_executor(); }

asio::any_io_executor WorkerLoops::next() {
    return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context.get_executor();
}

}  // namespace quillon
