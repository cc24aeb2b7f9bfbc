/*
 * Feeds the page's event queue from engine state. Each observer call compares the status signature
 * and catalogue revision with the last ones kept in ApiContext and pushes just what differs, while
 * the boot events are pushed without comparing.
 */
#include "webapi/webapi.h"

#include "webapi/autoconnect.h"
#include "webapi/events.h"
#include "webapi/records.h"

namespace quillon {

bool LockedCommandSender::send(EngineCommand command) const {
    std::lock_guard lock(mutex_);
    return sender_.send(std::move(command));
}

void queue_boot_events(ApiContext& context) {
    push_status_event(context);
    push_servers_event(context);
}

std::string page_address(const ApiContext& context) {
    return "http://127.0.0.1:" + std::to_string(context.port.load()) + "/?k=" + context.token;
}

ChangeObserver::ChangeObserver(std::shared_ptr<ApiContext> context) : context_(std::move(context)) {}

void ChangeObserver::operator()() {
    ApiContext& context = *context_;
    std::string signature = status_signature(context.engine->status());
    bool status_changed = false;
    {
        // Comparing and replacing under one lock keeps two callers from both reporting the same
        // change.
        std::lock_guard lock(context.last_signature_mutex);
        status_changed = signature != context.last_signature;
        context.last_signature = std::move(signature);
    }
    if (status_changed) push_status_event(context);

    const auto revision = static_cast<std::int64_t>(context.engine->catalogue_revision());
    // Stores the new revision and yields the old in one step; the initial -1 makes even revision 0
    // count as new.
    if (context.last_revision.exchange(revision) != revision) {
        push_servers_event(context);
        consider_autoconnect(context_);
    }
}

}  // namespace quillon
