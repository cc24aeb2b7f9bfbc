#include "webapi/webapi.h"

#include "webapi/autoconnect.h"
#include "webapi/events.h"
#include "webapi/records.h"
#include "uri/share_link.h"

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
    const EngineStatus status = snapshot_status(*context.engine);
    std::string signature = status_signature(status);
    // The server list marks the server in use "ok", so it is sent again when that changes
    // (a connect, a disconnect), not only when the list itself is replaced.
    std::optional<std::string> ok_key;
    if (status.state.is(ConnState::Kind::Connected) && status.server) ok_key = server_key(*status.server);
    bool status_changed = false;
    bool ok_changed = false;
    {
        std::lock_guard lock(context.last_signature_mutex);
        status_changed = signature != context.last_signature;
        context.last_signature = std::move(signature);
        ok_changed = ok_key != context.last_ok_key;
        context.last_ok_key = std::move(ok_key);
    }
    if (status_changed) push_status_event(context);

    const auto revision = static_cast<std::int64_t>(context.engine->catalogue_revision.load());
    if (context.last_revision.exchange(revision) != revision) {
        push_servers_event(context);
        consider_autoconnect(context_);
    } else if (ok_changed) {
        push_servers_event(context);
    }
}

}  // namespace quillon
