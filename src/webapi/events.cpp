/*
 * Hands ready-made records from the threads that push them to the long-polls that wait for them.
 * One mutex guards the bounded queue, and each record goes to a single waiter.
 */
#include "webapi/events.h"

#include "webapi/records.h"

namespace quillon {

void push_event(ApiContext& context, std::string record) {
    EventQueue& queue = context.events;
    std::lock_guard lock(queue.mutex);
    if (queue.records.size() >= EventQueue::k_capacity) queue.records.pop_front();
    queue.records.push_back(std::move(record));
    queue.changed.notify_all();
}

std::string wait_for_event(ApiContext& context, std::chrono::steady_clock::duration limit) {
    EventQueue& queue = context.events;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(queue.mutex);
    // The predicate covers spurious wake-ups and records already taken by another poll; the fixed
    // deadline keeps such wake-ups from extending the wait.
    queue.changed.wait_until(lock, deadline, [&] { return !queue.records.empty(); });
    if (queue.records.empty()) return std::string(k_no_event);
    std::string record = std::move(queue.records.front());
    queue.records.pop_front();
    return record;
}

void push_status_event(ApiContext& context) { push_event(context, status_event(*context.engine)); }

void push_servers_event(ApiContext& context) { push_event(context, servers_event(*context.engine)); }

}  // namespace quillon
