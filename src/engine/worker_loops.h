#pragma once
// The engine's runtime: one event loop per logical processor, each run by a worker thread
// of its own. Work given to a loop stays on that loop's thread, so an operation that
// completes never has to wake another thread to go on (on one shared loop, every wake-up
// of a busy connection could hand its work to the other thread and back). New connections
// are spread over the loops in turn.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quillon {

class WorkerLoops {
public:
    explicit WorkerLoops(unsigned count);
    ~WorkerLoops();
    WorkerLoops(const WorkerLoops&) = delete;
    WorkerLoops& operator=(const WorkerLoops&) = delete;

    // One thread per loop. Throws std::system_error when a thread cannot be started (the
    // ones already started keep running until stop()).
    void start();
    // Stops every loop and waits for the threads. Tasks still alive are destroyed with the
    // loops, in the destructor.
    void stop();

    // The first loop, for the engine's own tasks.
    asio::any_io_executor first() const;
    // The loops in turn; safe from any thread.
    asio::any_io_executor next();

private:
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace quillon
