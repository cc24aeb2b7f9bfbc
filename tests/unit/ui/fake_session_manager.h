#pragma once
// A desktop session's manager for tests: a private D-Bus session bus (a real dbus-daemon) and
// a session manager on it that plays the manager's side of a log-out, by the rules GNOME's
// session manager follows.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quillon::testing {

using Calls = std::vector<std::string>;

// Our program's place in the manager's list; other programs (an accessibility bus that a
// toolkit starts, say) get another and hear nothing.
inline constexpr const char* k_client_path = "/org/gnome/SessionManager/Client7";
inline constexpr const char* k_other_client_path = "/org/gnome/SessionManager/Client8";

// A session bus of its own; it becomes this process's session bus, and programs started with
// DBUS_SESSION_BUS_ADDRESS set to address() use it too.
class PrivateBus {
public:
    PrivateBus() {
        const std::filesystem::path socket = dir_.path() / "bus";
        address_ = "unix:path=" + socket.string();
        daemon_ = peers::ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--address=" + address_},
                                             dir_.path() / "dbus.log");
        // Ready once a client gets through: the socket shows before the daemon answers on it.
        for (int i = 0; i < 200 && !ready_; ++i) {
            if (std::filesystem::exists(socket)) {
                if (GDBusConnection* probe = connect()) {
                    g_dbus_connection_close_sync(probe, nullptr, nullptr);
                    g_object_unref(probe);
                    ready_ = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        // GIO ends a program whose session bus goes away; this one goes away on purpose.
        if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    // Another program on the same bus.
    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

private:
    peers::TempDir dir_;
    std::string address_;
    bool ready_ = false;
    peers::ChildProcess daemon_;
};

using Calls = std::vector<std::string>;

// The manager: lists clients, tells them of the session's end, notes their answers. It runs
// on a thread of its own, as the real one runs in a process of its own: the watch waits for
// some answers.
class SessionManager {
public:
    explicit SessionManager(const PrivateBus& bus) {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, &bus] { serve(bus); });
        ready_cv_.wait(lock, [this] { return ready_; });
    }
    ~SessionManager() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    void tell(const char* signal) { tell_from(connection_, signal); }
    static void tell_from(GDBusConnection* connection, const char* signal) {
        GVariant* args = std::string(signal) == "Stop" ? nullptr : g_variant_new("(u)", 0u);
        g_dbus_connection_emit_signal(connection, nullptr, k_client_path, "org.gnome.SessionManager.ClientPrivate",
                                      signal, args, nullptr);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }

    // What clients asked, in order: "register quillon", "answer ok", "unregister {path}".
    Calls calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void forget_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Runs on the manager's thread as an answer arrives, before it is noted.
    void on_answer(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_answer_ = std::move(hook);
    }

private:
    static constexpr const char* k_introspection =
        "<node>"
        "<interface name='org.gnome.SessionManager'>"
        "<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='UnregisterClient'><arg type='o' direction='in'/></method>"
        "</interface>"
        "<interface name='org.gnome.SessionManager.ClientPrivate'>"
        "<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface>"
        "</node>";

    void serve(const PrivateBus& bus) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = bus.connect();
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
        static const GDBusInterfaceVTable vtable{&SessionManager::on_call, nullptr, nullptr, {}};
        const guint manager_id = g_dbus_connection_register_object(connection, "/org/gnome/SessionManager",
                                                                   node->interfaces[0], &vtable, this, nullptr, nullptr);
        const guint client_id = g_dbus_connection_register_object(connection, k_client_path, node->interfaces[1],
                                                                  &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.gnome.SessionManager", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            connection_ = connection;
            loop_ = loop;
            ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop);
        g_dbus_connection_unregister_object(connection, manager_id);
        g_dbus_connection_unregister_object(connection, client_id);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SessionManager*>(data);
        const std::string name = method;
        std::string call;
        const char* client_path = k_client_path;
        if (name == "RegisterClient") {
            const gchar* app_id = nullptr;
            const gchar* startup_id = nullptr;
            g_variant_get(args, "(&s&s)", &app_id, &startup_id);
            call = std::string("register ") + app_id;
            if (std::string(app_id) != "quillon") client_path = k_other_client_path;
        } else if (name == "UnregisterClient") {
            const gchar* path = nullptr;
            g_variant_get(args, "(&o)", &path);
            call = std::string("unregister ") + path;
        } else {
            gboolean ok = FALSE;
            const gchar* reason = nullptr;
            g_variant_get(args, "(b&s)", &ok, &reason);
            call = ok ? "answer ok" : "answer not ok";
        }
        {
            std::lock_guard lock(self->mutex_);
            if (call.starts_with("answer") && self->on_answer_) self->on_answer_();
            self->calls_.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation,
                                              name == "RegisterClient" ? g_variant_new("(o)", client_path) : nullptr);
    }

    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    GDBusConnection* connection_ = nullptr;
    GMainLoop* loop_ = nullptr;
    Calls calls_;
    std::function<void()> on_answer_;
    std::thread thread_;
};


}  // namespace quillon::testing
