#include "ui/session_end_linux.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace quillon {

namespace {

constexpr const char* k_manager_name = "org.gnome.SessionManager";
constexpr const char* k_manager_path = "/org/gnome/SessionManager";
constexpr const char* k_manager_interface = "org.gnome.SessionManager";
constexpr const char* k_client_interface = "org.gnome.SessionManager.ClientPrivate";
constexpr const char* k_app_id = "quillon";
// How long we wait on the manager where we must (our answer to the end of the session, our
// leaving); it answers at once unless something is badly wrong.
constexpr int k_call_timeout_ms = 2000;

}  // namespace

// Every step runs on the main context the watch was made on. A callback of a step that the
// destructor cancelled gets a cancellation error and never touches the state.
struct SessionEndWatch::State {
    Handlers handlers;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    GDBusProxy* client = nullptr;  // our client object at the manager, once registered
    std::string client_path;       // set while the manager lists us
    bool ended = false;            // `ending` has run

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<State*>(data);
        self->bus = bus;
        // Started by the session's autostart, we are told the name it knows us by; it is
        // ours alone, so programs we start must not inherit it.
        std::string startup_id;
        if (const char* id = std::getenv("DESKTOP_AUTOSTART_ID")) startup_id = id;
        ::unsetenv("DESKTOP_AUTOSTART_ID");
        g_dbus_connection_call(bus, k_manager_name, k_manager_path, k_manager_interface, "RegisterClient",
                               g_variant_new("(ss)", k_app_id, startup_id.c_str()), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, self->cancellable, on_registered, self);
    }

    static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply == nullptr) {  // no session manager here (or cancelled)
            g_error_free(error);
            return;
        }
        auto* self = static_cast<State*>(data);
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        self->client_path = path;
        // The proxy passes on only the signals whose sender owns the manager's name.
        g_dbus_proxy_new(self->bus,
                         static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                      G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
                         nullptr, k_manager_name, path, k_client_interface, self->cancellable, on_client, self);
        g_variant_unref(reply);
    }

    static void on_client(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusProxy* client = g_dbus_proxy_new_finish(result, &error);
        if (client == nullptr) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<State*>(data);
        self->client = client;
        g_signal_connect(client, "g-signal", G_CALLBACK(on_signal), self);
    }

    static void on_signal(GDBusProxy*, const gchar*, const gchar* name, GVariant*, gpointer data) {
        auto* self = static_cast<State*>(data);
        const std::string signal = name;
        if (signal == "QueryEndSession") {
            // We never hold the session up: whatever must happen, happens when it ends.
            g_dbus_proxy_call(self->client, "EndSessionResponse", g_variant_new("(bs)", TRUE, ""),
                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        } else if (signal == "EndSession") {
            self->end();
            // Answered only now, and waited for: once the manager has its answer the display
            // may go, and the program with it.
            GVariant* reply = g_dbus_proxy_call_sync(self->client, "EndSessionResponse",
                                                     g_variant_new("(bs)", TRUE, ""), G_DBUS_CALL_FLAGS_NONE,
                                                     k_call_timeout_ms, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            self->client_path.clear();  // the session that listed us is over
            if (self->handlers.quit) self->handlers.quit();
        } else if (signal == "Stop") {
            self->end();
            if (self->handlers.quit) self->handlers.quit();
        }
    }

    void end() {
        if (ended) return;
        ended = true;
        if (handlers.ending) handlers.ending();
    }
};

SessionEndWatch::SessionEndWatch(Handlers handlers) : state_(std::make_unique<State>()) {
    state_->handlers = std::move(handlers);
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, State::on_bus, state_.get());
}

SessionEndWatch::~SessionEndWatch() {
    State& s = *state_;
    g_cancellable_cancel(s.cancellable);
    if (s.client != nullptr) {
        g_signal_handlers_disconnect_by_data(s.client, &s);
        g_object_unref(s.client);
    }
    if (!s.client_path.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(s.bus, k_manager_name, k_manager_path, k_manager_interface,
                                                      "UnregisterClient", g_variant_new("(o)", s.client_path.c_str()),
                                                      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, k_call_timeout_ms,
                                                      nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    if (s.bus != nullptr) g_object_unref(s.bus);
    g_object_unref(s.cancellable);
}

}  // namespace quillon
