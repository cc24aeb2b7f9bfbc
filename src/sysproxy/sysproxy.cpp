#include "sysproxy/sysproxy.h"

#include <mutex>
#include <string>

#include "core/app_log.h"

namespace quillon {

std::atomic<bool> proxy_applied{false};

namespace {

std::mutex store_mutex;
std::shared_ptr<ProxyValueStore> installed_store;

// One set or restore at a time. The flag is only raised at the end of a set, after the
// announcement, which can take a while; a restore at exit that came in meanwhile would
// otherwise find it down, do nothing, and leave the settings pointing at a closed port.
std::mutex apply_mutex;

std::shared_ptr<ProxyValueStore> current_store() {
    std::lock_guard lock(store_mutex);
    if (!installed_store) installed_store = make_platform_proxy_store();
    return installed_store;
}

// A failed hand-over is logged, never taken for a success: "sysproxy: {what} failed: {why}".
bool commit_or_log(ProxyValueSession& session, std::string_view what) {
    auto done = session.commit();
    if (done.ok()) return true;
    std::string_view why = done.error().text;
    if (why.starts_with("sysproxy: ")) why.remove_prefix(10);
    AppLog::log("sysproxy: " + std::string(what) + " failed: " + std::string(why));
    return false;
}

bool users_values_saved(ProxyValueSession& session) {
    const auto saved = session.read_number(proxy_values::saved);
    return saved && *saved == 1;
}

// The saved copies back in place, and the marker down.
void put_back_users_values(ProxyValueSession& session) {
    namespace v = proxy_values;
    session.write_number(v::enable, session.read_number(v::prev_enable).value_or(0));
    // An empty or missing copy leaves the current value: writing it would clear the user's
    // setting rather than restore it.
    if (auto server = session.read_text(v::prev_server); server && !server->empty()) {
        session.write_text(v::server, *server);
    }
    if (auto bypass = session.read_text(v::prev_override); bypass && !bypass->empty()) {
        session.write_text(v::override_list, *bypass);
    }
    session.write_number(v::saved, 0);
}

}  // namespace

void install_proxy_store(std::shared_ptr<ProxyValueStore> store) {
    std::lock_guard lock(store_mutex);
    installed_store = std::move(store);
}

void set_system_proxy(std::uint16_t port) {
    set_system_proxy(port, [] { return true; });
}

void set_system_proxy(std::uint16_t port, const std::function<bool()>& still_wanted) {
    namespace v = proxy_values;
    std::lock_guard apply(apply_mutex);
    if (!still_wanted()) return;
    const auto store = current_store();
    auto session = store->open();
    if (!session) return;

    // A marker of any non-zero value means the user's values are already saved.
    const auto saved = session->read_number(v::saved);
    if (!saved || *saved == 0) {
        if (auto enable = session->read_number(v::enable)) session->write_number(v::prev_enable, *enable);
        if (auto server = session->read_text(v::server)) session->write_text(v::prev_server, *server);
        if (auto bypass = session->read_text(v::override_list)) {
            session->write_text(v::prev_override, *bypass);
        }
        session->write_number(v::saved, 1);
    }
    session->write_number(v::enable, 1);
    session->write_text(v::server, "127.0.0.1:" + std::to_string(port));
    session->write_text(v::override_list, k_proxy_bypass_list);
    // Even when the settings did not take all of it, some may have landed: the restore
    // still runs and puts the user's values back.
    commit_or_log(*session, "set");
    session.reset();
    store->announce();
    proxy_applied = true;
}

void restore_system_proxy() {
    namespace v = proxy_values;
    std::lock_guard apply(apply_mutex);
    // Of two concurrent restores, only one touches the settings.
    if (!proxy_applied.exchange(false)) return;
    const auto store = current_store();
    auto session = store->open();
    if (!session) return;

    // Restore trusts only a marker of exactly 1; anything else just switches the proxy off.
    if (!users_values_saved(*session)) {
        session->write_number(v::enable, 0);
        commit_or_log(*session, "restore");
        session.reset();
        store->announce();
        return;
    }
    put_back_users_values(*session);
    commit_or_log(*session, "restore");
    session.reset();
    store->announce();
}

bool recover_system_proxy() {
    std::lock_guard apply(apply_mutex);
    // Ours to undo only when no set of this process is in place.
    if (proxy_applied) return false;
    const auto store = current_store();
    auto session = store->open();
    if (!session || !users_values_saved(*session)) return false;
    put_back_users_values(*session);
    const bool restored = commit_or_log(*session, "restore");
    session.reset();
    store->announce();
    if (restored) AppLog::log("sysproxy: restored settings left by an earlier run");
    return restored;
}

bool system_proxy_settings_available() {
    const auto store = current_store();
    if (store->open()) return true;
    AppLog::log("sysproxy: no desktop proxy settings here");
    return false;
}

}  // namespace quillon
