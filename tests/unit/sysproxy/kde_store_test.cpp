// KDE's store through the real path: kioslaverc in a temporary XDG_CONFIG_HOME, written and
// read as the user's tools do it (kwriteconfig5, kreadconfig5), and KIO's reload signal on a
// private session bus (a real dbus-daemon) where a listener of the test's hears it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/program_runner.h"
#include "support/process.h"
#include "sysproxy/linux_stores.h"
#include "sysproxy/sysproxy.h"
#include "temp_data_dir.h"
#include "ui/fake_session_manager.h"

namespace quillon {
namespace {

using Entries = std::map<std::string, std::string>;  // key -> value; a missing key is absent

// The keys the store may touch, and one it must leave alone.
const std::vector<std::string> k_keys{"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                                      "Proxy Config Script"};

// Hears KIO's reload signal on the bus, as a running KDE program would.
class ReloadListener {
public:
    explicit ReloadListener(const testing::PrivateBus& bus) : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        connection_ = bus.connect();
        if (connection_ != nullptr) {
            id_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "org.kde.KIO.Scheduler",
                                                     "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &ReloadListener::on_signal, this, nullptr);
            // A round trip: the bus has the match rule before anything is sent.
            GVariant* id = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (id != nullptr) g_variant_unref(id);
        }
        g_main_context_pop_thread_default(context_);
    }
    ~ReloadListener() {
        if (connection_ != nullptr) {
            g_dbus_connection_signal_unsubscribe(connection_, id_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    ReloadListener(const ReloadListener&) = delete;
    ReloadListener& operator=(const ReloadListener&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // The arguments of every signal heard so far, waiting (bounded) for at least `count`.
    std::vector<std::string> heard(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (heard_.size() < count && std::chrono::steady_clock::now() < end) {
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return heard_;
    }

private:
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                          gpointer self) {
        const gchar* text = "";
        if (g_variant_is_of_type(args, G_VARIANT_TYPE("(s)"))) g_variant_get(args, "(&s)", &text);
        static_cast<ReloadListener*>(self)->heard_.emplace_back(text);
    }

    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    guint id_ = 0;
    std::vector<std::string> heard_;
};

class KdeStore : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"kwriteconfig5", "kreadconfig5", "dbus-daemon"}) {
            if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_TRUE(bus.ready());
        std::filesystem::create_directories(config);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        proxy_applied = false;
        install_proxy_store(make_platform_proxy_store());
    }
    void TearDown() override {
        proxy_applied = false;
        install_proxy_store(nullptr);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    std::string tool_env() const { return "XDG_CONFIG_HOME='" + config.string() + "' "; }
    void write_users(const Entries& entries) const {
        for (const auto& [key, value] : entries) {
            peers::command_output(tool_env() + "kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key '" +
                                  key + "' '" + value + "'");
        }
    }
    // What KDE's programs read: every key we know, "(absent)" for one the file lacks.
    Entries read_kde() const {
        Entries out;
        for (const std::string& key : k_keys) {
            const std::string value = peers::command_output(
                tool_env() + "kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key '" + key +
                "' --default '(absent)'");
            out[key] = value.substr(0, value.find('\n'));
        }
        return out;
    }
    static Entries absent_but(const Entries& present) {
        Entries all;
        for (const std::string& key : k_keys) all[key] = "(absent)";
        for (const auto& [k, v] : present) all[k] = v;
        return all;
    }
    static Entries ours(int port, const Entries& user = {}) {
        Entries expected = absent_but(user);
        expected["ProxyType"] = "1";
        expected["httpProxy"] = expected["httpsProxy"] = "http://127.0.0.1 " + std::to_string(port);
        expected["socksProxy"] = "socks://127.0.0.1 " + std::to_string(port);
        expected["NoProxyFor"] = "localhost,127.0.0.1,.local,192.168.0.0/16,10.0.0.0/8,172.16.0.0/16";
        return expected;
    }
    std::string file_text() const { return testing::read_text_file(config / "kioslaverc"); }

    testing::TempDataDir data;
    testing::PrivateBus bus;
    peers::TempDir dir;
    std::filesystem::path config = dir / "config";
};

TEST_F(KdeStore, UsersOwnSettingsComeBackExactlyAndProgramsAreToldEachTime) {
    const Entries manual{{"ProxyType", "1"},
                         {"httpProxy", "http://corp.example 3128"},
                         {"NoProxyFor", "*.corp.example,localhost"}};
    const Entries pac{{"ProxyType", "2"}, {"Proxy Config Script", "http://wpad.corp.example/wpad.dat"}};
    const Entries none{};
    struct Case {
        const char* name;
        Entries user;
    };
    for (const Case& c : {Case{"manual", manual}, Case{"pac", pac}, Case{"no file", none}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config / "kioslaverc");
        std::filesystem::remove(data.file("sysproxy.json"));
        write_users(c.user);
        // Another group in the same file, which is not ours to touch.
        if (!c.user.empty()) {
            peers::command_output(tool_env() + "kwriteconfig5 --file kioslaverc --group Cache --key MaxCacheSize 5120");
        }
        const std::string before = file_text();
        ReloadListener listener(bus);
        ASSERT_TRUE(listener.connected());

        set_system_proxy(50123);
        EXPECT_TRUE(proxy_applied);
        // A PAC script of the user's stays in the file; KIO ignores it with the type at 1.
        EXPECT_EQ(read_kde(), ours(50123, c.user.contains("Proxy Config Script")
                                              ? Entries{{"Proxy Config Script", c.user.at("Proxy Config Script")}}
                                              : Entries{}));
        EXPECT_EQ(listener.heard(1), std::vector<std::string>{""});

        restore_system_proxy();
        EXPECT_FALSE(proxy_applied);
        EXPECT_EQ(read_kde(), absent_but(c.user));
        if (!c.user.empty()) {
            EXPECT_EQ(file_text(), before);
        }
        EXPECT_EQ(listener.heard(2).size(), 2u);
    }
}

TEST_F(KdeStore, ReconnectsKeepTheFirstCopyAndACrashIsRepairedAtTheNextStart) {
    const Entries user{{"ProxyType", "1"}, {"socksProxy", "socks://socks.example 1080"}};
    write_users(user);
    set_system_proxy(4000);
    set_system_proxy(4001);  // a reconnect on a new port
    EXPECT_EQ(read_kde(), ours(4001));

    // The process dies: its flag goes, the file and the saved record stay.
    proxy_applied = false;
    install_proxy_store(make_platform_proxy_store());
    restore_system_proxy();  // the new process never set anything
    EXPECT_EQ(read_kde(), ours(4001));

    EXPECT_TRUE(recover_system_proxy());
    EXPECT_EQ(read_kde(), absent_but(user));
    EXPECT_FALSE(recover_system_proxy());  // the marker is down: nothing more to do
}

TEST_F(KdeStore, WithoutASessionBusNothingIsChangedAndTheLogSaysSo) {
    write_users({{"ProxyType", "0"}});
    const std::string before = file_text();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    const std::string saved_bus = bus.address();

    EXPECT_FALSE(system_proxy_settings_available());
    set_system_proxy(4000);
    EXPECT_FALSE(proxy_applied);
    EXPECT_EQ(file_text(), before);
    EXPECT_FALSE(std::filesystem::exists(data.file("sysproxy.json")));
    const auto log = testing::log_lines(data.file("log.txt"));
    EXPECT_EQ(log, std::vector<std::string>{"sysproxy: no desktop proxy settings here"});
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
}

TEST_F(KdeStore, AFileThatCannotBeWrittenIsAFailureInTheLog) {
    // The configuration "folder" is a plain file: kioslaverc can be neither read nor written.
    std::filesystem::remove_all(config);
    std::ofstream(config) << "not a folder\n";
    EXPECT_TRUE(system_proxy_settings_available());
    set_system_proxy(4000);
    restore_system_proxy();
    const auto log = testing::log_lines(data.file("log.txt"));
    ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "sysproxy: set failed: cannot write " + (config / "kioslaverc").string());
    EXPECT_EQ(log[1], "sysproxy: restore failed: cannot write " + (config / "kioslaverc").string());
}

TEST(KdeDesktopName, OnlyAListNamingKdeChoosesKdesSettings) {
    struct Case {
        const char* value;
        bool kde;
    };
    for (const Case c : {Case{"KDE", true}, Case{"GNOME:KDE", true}, Case{"KDE:", true}, Case{"GNOME", false},
                         Case{"ubuntu:GNOME", false}, Case{"X-KDE-Fake", false}, Case{"kde", false}, Case{"", false}}) {
        EXPECT_EQ(names_kde(c.value), c.kde) << c.value;
    }
}

}  // namespace
}  // namespace quillon
