#pragma once
// Where the system proxy values live: the per-user Internet Settings key on Windows, the
// desktop's proxy settings on Linux (GNOME's or KDE's), a map in tests. The operations mirror what the save-and-restore
// logic relies on and nothing more; every failure shows up as an absent value or a store
// that cannot be opened, never as an error to report.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillon {

// An open key. Closing it is destroying it.
class ProxyValueSession {
public:
    virtual ~ProxyValueSession() = default;
    // A 32-bit number, or nothing when the value is missing or too large for one.
    virtual std::optional<std::uint32_t> read_number(std::string_view name) = 0;
    // A text value, or nothing when it is missing, of another type or longer than a text
    // read can take (511 UTF-16 units; the terminating NUL needs the 512th).
    virtual std::optional<std::string> read_text(std::string_view name) = 0;
    // Results are not reported: a failed write is as if the value had been left alone.
    virtual void write_number(std::string_view name, std::uint32_t value) = 0;
    virtual void write_text(std::string_view name, std::string_view value) = 0;
    // Hands everything written so far to the settings and waits until they have it: an
    // error when they did not take all of it, so that a failed write never passes for a
    // success. A session closed without it hands over what it can and reports nothing.
    // Stores whose writes land at once (the registry) have nothing to do.
    virtual Status commit() { return {}; }
};

class ProxyValueStore {
public:
    virtual ~ProxyValueStore() = default;
    // Nothing when the settings cannot be opened.
    virtual std::unique_ptr<ProxyValueSession> open() = 0;
    // Tells running applications to reload their proxy settings.
    virtual void announce() = 0;
};

// The platform's store: the registry on Windows; on Linux the proxy settings of the desktop
// that XDG_CURRENT_DESKTOP names, KDE's or else GNOME's (one that cannot be opened where GIO
// was missing at build time, or where the session offers no settings to write).
std::shared_ptr<ProxyValueStore> make_platform_proxy_store();

}  // namespace quillon
