#pragma once
// GIO, loaded when a proxy store is first opened rather than linked: a run that never
// touches the desktop's settings then never maps GLib, and a machine without it still runs
// the program. The desktops' stores (GSettings for GNOME, the session bus for KDE's change
// notice) take the functions they call from this one table.

#include <gio/gio.h>
// Only for asking which backend GIO picked; nothing here implements one.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace quillon {

struct Gio {
#define QUILLON_GIO_FUNCTIONS(X)                                                                   \
    X(g_settings_schema_source_get_default) X(g_settings_schema_source_lookup)                     \
    X(g_settings_schema_unref) X(g_settings_new) X(g_settings_get_child) X(g_settings_delay)        \
    X(g_settings_apply) X(g_settings_sync) X(g_settings_get_enum) X(g_settings_set_enum)           \
    X(g_settings_get_string) X(g_settings_set_string) X(g_settings_get_int) X(g_settings_set_int)  \
    X(g_settings_get_strv) X(g_settings_set_strv) X(g_settings_backend_get_default) X(g_type_name) \
    X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_emit_signal)                     \
    X(g_dbus_connection_flush_sync) X(g_dbus_connection_close_sync) X(g_variant_new)               \
    X(g_error_free) X(g_object_unref) X(g_free) X(g_strfreev)
#define QUILLON_GIO_POINTER(name) decltype(&::name) name = nullptr;
    QUILLON_GIO_FUNCTIONS(QUILLON_GIO_POINTER)
#undef QUILLON_GIO_POINTER
};

// Nothing when the library or one of its functions is missing.
const Gio* gio();

// The session bus's address as this session gives it (DBUS_SESSION_BUS_ADDRESS, else the
// user's bus socket in XDG_RUNTIME_DIR); nothing when there is none. Never starts a bus.
std::optional<std::string> session_bus_address();

// A connection of our own to the session bus (closed and released by the caller with
// close_bus), or the reason there is none.
Result<GDBusConnection*> connect_session_bus(const Gio& g);
void close_bus(const Gio& g, GDBusConnection* connection);

}  // namespace quillon
