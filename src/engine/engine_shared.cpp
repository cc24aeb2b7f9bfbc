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

EngineShared::EngineShared()
    : catalogue_(std::make_shared<const Catalogue>()),
      latency_(std::make_shared<const LatencyTable>()),
      traffic_(std::make_shared<TrafficCounters>()) {}

CatalogueView EngineShared::catalogue() const {
    std::lock_guard lock(catalogue_mutex_);
    return {catalogue_, latency_, revision_.load(), latency_done_.load()};
}

void EngineShared::replace_catalogue(Catalogue catalogue) {
    auto servers = std::make_shared<const Catalogue>(std::move(catalogue));
    auto latency = std::make_shared<const LatencyTable>(servers->size(), k_unmeasured);
    std::lock_guard lock(catalogue_mutex_);
    catalogue_ = std::move(servers);
    latency_ = std::move(latency);
    // None of the new list is measured: a finished pass over the old one says nothing of it.
    latency_done_ = false;
    ++revision_;
}

bool EngineShared::begin_latency_pass() { return !latency_running_.exchange(true); }

void EngineShared::begin_latency_round(const CatalogueView& view) {
    latency_done_ = false;
    latency_total_ = view.size();
    latency_measured_ = 0;
    auto fresh = std::make_shared<const LatencyTable>(view.size(), k_unmeasured);
    std::lock_guard lock(catalogue_mutex_);
    if (revision_.load() == view.revision) latency_ = std::move(fresh);
}

void EngineShared::record_latency(std::uint64_t revision, std::size_t index, std::uint32_t ms) {
    std::lock_guard lock(catalogue_mutex_);
    if (revision_.load() != revision || index >= latency_->size()) return;
    auto table = std::make_shared<LatencyTable>(*latency_);
    (*table)[index] = ms;
    latency_ = std::move(table);
}

void EngineShared::count_measured(std::uint64_t count) { latency_measured_ += count; }

void EngineShared::end_latency_round(std::uint64_t revision) {
    {
        // Under the lock a replacement holds, so a list replaced just now is never marked done.
        std::lock_guard lock(catalogue_mutex_);
        if (revision_.load() == revision) latency_done_ = true;
    }
    latency_running_ = false;
}

bool EngineShared::latency_pass_due_again(std::uint64_t revision) {
    // Asked after the flag is down, so that a replacement landing at any point is either
    // seen here or its own request finds no pass running.
    return revision_.load() != revision && !latency_running_.exchange(true);
}

LatencyProgress EngineShared::latency_progress() const {
    return {latency_running_.load(), latency_done_.load(), latency_measured_.load(), latency_total_.load()};
}

EngineStatus EngineShared::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void EngineShared::set_status(EngineStatus status) {
    {
        std::lock_guard lock(status_mutex_);
        status_ = std::move(status);
    }
    // Released first: a notifier must never wait behind a status reader.
    notify_change();
}

bool EngineShared::update_status(const std::function<bool(EngineStatus&)>& change) {
    {
        std::lock_guard lock(status_mutex_);
        if (!change(status_)) return false;
    }
    notify_change();
    return true;
}

void EngineShared::notify_change() const {
    // Held while notifying, so the slot cannot be emptied between the check and the post.
    std::lock_guard lock(notifier_mutex_);
    if (notifier_) notifier_();
}

void EngineShared::set_notifier(ChangeNotifier notifier) {
    std::lock_guard lock(notifier_mutex_);
    notifier_ = std::move(notifier);
}

}  // namespace quillon
