#include "engine/engine_shared.h"

namespace quillon {

std::string_view ConnState::json_name() const {
    switch (kind_) {
        case Kind::Connecting: return "connecting";
        case Kind::Connected: return "connected";
        case Kind::Disconnecting: return "disconnecting";
        case Kind::Idle:
        case Kind::Error: break;
    }
    return "disconnected";
}

void set_status(EngineShared& shared, EngineStatus status) {
    {
        std::lock_guard lock(shared.status_mutex);
        shared.status = std::move(status);
    }
    // Released first: a notifier must never wait behind a status reader.
    notify_change(shared);
}

bool update_status(EngineShared& shared, const std::function<bool(EngineStatus&)>& change) {
    {
        std::lock_guard lock(shared.status_mutex);
        if (!change(shared.status)) return false;
    }
    notify_change(shared);
    return true;
}

EngineStatus snapshot_status(const EngineShared& shared) {
    std::lock_guard lock(shared.status_mutex);
    return shared.status;
}

void notify_change(const EngineShared& shared) {
    // Held while notifying, so the slot cannot be emptied between the check and the post.
    std::lock_guard lock(shared.notifier_mutex);
    if (shared.notifier) shared.notifier();
}

void set_notifier(EngineShared& shared, ChangeNotifier notifier) {
    std::lock_guard lock(shared.notifier_mutex);
    shared.notifier = std::move(notifier);
}

void replace_catalogue(EngineShared& shared, Catalogue catalogue) {
    std::lock_guard catalogue_lock(shared.catalogue_mutex);
    std::lock_guard latency_lock(shared.latency_mutex);
    const std::size_t n = catalogue.size();
    shared.catalogue = std::move(catalogue);
    shared.latency.assign(n, k_unmeasured);
    // None of the new list is measured: a finished pass over the old one says nothing of it.
    shared.latency_done = false;
    ++shared.catalogue_revision;
}

}  // namespace quillon
