#include "sysproxy/gio_linux.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

#include "core/platform.h"

namespace quillon {

const Gio* gio() {
    static std::once_flag once;
    static Gio table;
    static bool loaded = false;
    std::call_once(once, [] {
        // Never unloaded: GIO keeps threads and caches of its own.
        void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        bool complete = true;
#define QUILLON_GIO_LOOKUP(name)                                              \
    table.name = reinterpret_cast<decltype(table.name)>(::dlsym(lib, #name)); \
    complete = complete && table.name != nullptr;
        QUILLON_GIO_FUNCTIONS(QUILLON_GIO_LOOKUP)
#undef QUILLON_GIO_LOOKUP
        loaded = complete;
    });
    return loaded ? &table : nullptr;
}

std::optional<std::string> session_bus_address() {
    if (auto address = platform::env_var("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
    // Where systemd's user session puts the bus and libdbus and GDBus look when the variable
    // is missing. GDBus would go on to start a bus of its own (dbus-launch): never here.
    const auto runtime = platform::env_var("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const std::string socket = *runtime + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return "unix:path=" + socket;
}

Result<GDBusConnection*> connect_session_bus(const Gio& g) {
    const auto address = session_bus_address();
    if (!address) return Error::unsupported("sysproxy: no session bus");
    GError* error = nullptr;
    GDBusConnection* connection = g.g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string why = "sysproxy: session bus: ";
        why += error != nullptr ? error->message : "cannot connect";
        if (error != nullptr) g.g_error_free(error);
        return Error::other(why);
    }
    return connection;
}

void close_bus(const Gio& g, GDBusConnection* connection) {
    g.g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g.g_object_unref(connection);
}

}  // namespace quillon
