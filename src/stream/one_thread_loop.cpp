#include "stream/one_thread_loop.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <typeinfo>

namespace quillon {

namespace {

// Present in a loop's service registry exactly when the loop is marked.
class OneThreadLoop final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit OneThreadLoop(asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

}  // namespace

void mark_one_thread_loop(asio::execution_context& context) {
    if (!asio::has_service<OneThreadLoop>(context)) asio::make_service<OneThreadLoop>(context);
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
    if (!executor) return false;
    // By type: this Asio's target<T>() does not check that T is the target's type.
    const std::type_info& type = executor.target_type();
    if (type == typeid(asio::strand<asio::any_io_executor>) ||
        type == typeid(asio::strand<asio::io_context::executor_type>))
        return true;
    return asio::has_service<OneThreadLoop>(asio::query(executor, asio::execution::context));
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
    if (runs_on_one_thread(executor)) return executor;
    return asio::make_strand(executor);
}

}  // namespace quillon
