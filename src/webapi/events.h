#pragma once
// The page's event queue: pushed by the ChangeObserver on the main thread, drained by
// long-polls on connection threads.

#include <chrono>
#include <string>

#include "webapi/webapi.h"

namespace quillon {

inline constexpr std::chrono::seconds k_long_poll_limit{15};
inline constexpr std::string_view k_no_event = R"({"kind":"none"})";

// Appends one record (built by the caller before this takes the queue lock), dropping the
// oldest when the queue is full, and wakes every waiting long-poll.
void push_event(ApiContext& context, std::string record);

// The oldest queued record, waiting up to `limit` for one; {"kind":"none"} when none came.
std::string wait_for_event(ApiContext& context, std::chrono::steady_clock::duration limit = k_long_poll_limit);

void push_status_event(ApiContext& context);
void push_servers_event(ApiContext& context);

}  // namespace quillon
