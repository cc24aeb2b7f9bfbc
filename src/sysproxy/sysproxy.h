#pragma once
// Points the user's system proxy settings at the local proxy while a tunnel is up, and puts
// the user's own values back afterwards. The user's values are copied into values of our
// own, with a marker, only the first time in a set-and-restore cycle, so they survive
// reconnects and even a crash between set and restore.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "sysproxy/value_store.h"

namespace quillon {

// True while this process has pointed the settings at its proxy and not restored them.
// Only set_system_proxy sets it and only restore_system_proxy clears it.
extern std::atomic<bool> proxy_applied;

inline constexpr std::string_view k_proxy_bypass_list =
    "<local>;localhost;127.0.0.1;*.local;192.168.*;10.*;172.16.*";

// Value names in the store.
namespace proxy_values {
inline constexpr std::string_view enable = "ProxyEnable";
inline constexpr std::string_view server = "ProxyServer";
inline constexpr std::string_view override_list = "ProxyOverride";
inline constexpr std::string_view prev_enable = "ProxyTarnPrevEnable";
inline constexpr std::string_view prev_server = "ProxyTarnPrevServer";
inline constexpr std::string_view prev_override = "ProxyTarnPrevOverride";
inline constexpr std::string_view saved = "ProxyTarnSaved";
}  // namespace proxy_values

// Never fails for the caller; a store that cannot be opened leaves everything unchanged.
void set_system_proxy(std::uint16_t port);
// The same, only if `still_wanted()` holds when asked, at a moment no restore can run. A
// caller whose reason to set can end any time (a disconnect, the exit) passes that test
// here instead of making it first: a restore between its test and the set would find
// nothing to undo, and the set after it would stay.
void set_system_proxy(std::uint16_t port, const std::function<bool()>& still_wanted);
// Acts only when proxy_applied is true; safe from any thread, any number of times.
void restore_system_proxy();
// At start, once this is the only running instance: a marker left up means an earlier run
// ended without its restore (it crashed, or was killed), and the settings still point at
// its closed port. Puts the user's values back and logs it; true when it did. Nothing
// happens when the marker is down, so a normal exit and restart change nothing.
bool recover_system_proxy();

// At start: whether this session has proxy settings that set_system_proxy can write. Where
// it has none (no desktop session, no settings schema, a plain terminal), logs "sysproxy: no
// desktop proxy settings here" and returns false; the user then points programs at the
// local proxy by hand. Failures of later sets and restores are logged as they happen.
bool system_proxy_settings_available();

// Replaces the store both operations use (the platform's store until then). The program
// installs its platform store at start; tests install a memory store.
void install_proxy_store(std::shared_ptr<ProxyValueStore> store);

}  // namespace quillon
