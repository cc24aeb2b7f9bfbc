// The GNOME store through the real GIO path: the installed org.gnome.system.proxy schema
// and GIO's keyfile backend in a temporary folder, so nothing touches the user's desktop.
// The user's settings are read and written here with GSettings directly, and once with
// the gsettings tool in another process, as another application would see them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sysproxy/sysproxy.h"
#include "sysproxy/value_store.h"
#include "support/process.h"
#include "temp_data_dir.h"

namespace quillon {
namespace {

constexpr const char* k_schema = "org.gnome.system.proxy";
// Set in a re-run of this program that must not find the schema.
constexpr const char* k_no_schema_env = "QUILLON_TEST_NO_SCHEMA";

struct HostPort {
    std::string host;
    int port = 0;
    bool operator==(const HostPort&) const = default;
};

// The part of GNOME's proxy settings the store may touch.
struct GnomeProxy {
    std::string mode = "none";
    HostPort http, https, socks;
    std::vector<std::string> ignore_hosts{"localhost", "127.0.0.0/8", "::1"};
    std::string autoconfig_url;
    bool operator==(const GnomeProxy&) const = default;
};

std::ostream& operator<<(std::ostream& out, const GnomeProxy& p) {
    out << "mode=" << p.mode << " http=" << p.http.host << ":" << p.http.port << " https=" << p.https.host << ":"
        << p.https.port << " socks=" << p.socks.host << ":" << p.socks.port << " pac=" << p.autoconfig_url
        << " ignore=[";
    for (const auto& h : p.ignore_hosts) out << h << ",";
    return out << "]";
}

class Gnome {
public:
    Gnome() : root_(g_settings_new(k_schema)) {
        for (int i = 0; i < 3; ++i) child_[i] = g_settings_get_child(root_, k_children[i]);
    }
    ~Gnome() {
        for (GSettings* c : child_) g_object_unref(c);
        g_object_unref(root_);
    }

    GnomeProxy read() const {
        GnomeProxy p;
        gchar* mode = g_settings_get_string(root_, "mode");
        p.mode = mode;
        g_free(mode);
        HostPort* parts[] = {&p.http, &p.https, &p.socks};
        for (int i = 0; i < 3; ++i) {
            gchar* host = g_settings_get_string(child_[i], "host");
            *parts[i] = {host, g_settings_get_int(child_[i], "port")};
            g_free(host);
        }
        gchar** hosts = g_settings_get_strv(root_, "ignore-hosts");
        p.ignore_hosts.clear();
        for (gchar** h = hosts; *h; ++h) p.ignore_hosts.emplace_back(*h);
        g_strfreev(hosts);
        gchar* url = g_settings_get_string(root_, "autoconfig-url");
        p.autoconfig_url = url;
        g_free(url);
        return p;
    }

    void write(const GnomeProxy& p) {
        g_settings_set_string(root_, "mode", p.mode.c_str());
        const HostPort* parts[] = {&p.http, &p.https, &p.socks};
        for (int i = 0; i < 3; ++i) {
            g_settings_set_string(child_[i], "host", parts[i]->host.c_str());
            g_settings_set_int(child_[i], "port", parts[i]->port);
        }
        std::vector<const gchar*> strv;
        for (const auto& h : p.ignore_hosts) strv.push_back(h.c_str());
        strv.push_back(nullptr);
        g_settings_set_strv(root_, "ignore-hosts", strv.data());
        g_settings_set_string(root_, "autoconfig-url", p.autoconfig_url.c_str());
        g_settings_sync();
    }

private:
    static constexpr const char* k_children[3] = {"http", "https", "socks"};
    GSettings* root_;
    GSettings* child_[3];
};

GnomeProxy ours(int port) {
    GnomeProxy p;
    p.mode = "manual";
    p.http = p.https = p.socks = {"127.0.0.1", port};
    // Our bypass list in GNOME's terms: networks for the address wildcards, no "<local>".
    p.ignore_hosts = {"localhost", "127.0.0.1", "*.local", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/16"};
    return p;
}

nlohmann::json saved_file(const testing::TempDataDir& data) {
    std::ifstream in(data.file("sysproxy.json"));
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

bool schema_installed() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, k_schema, TRUE) : nullptr;
    if (schema) g_settings_schema_unref(schema);
    return schema != nullptr;
}

// GIO picks its backend once per process, so the keyfile folder is the program's.
class KeyfileBackend : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quillon-gsettings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::filesystem::path dir_;
};
[[maybe_unused]] ::testing::Environment* const keyfile_env = ::testing::AddGlobalTestEnvironment(new KeyfileBackend);

class GSettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(k_no_schema_env) != nullptr) GTEST_SKIP() << "schema hidden for another case";
        if (!schema_installed()) GTEST_SKIP() << "org.gnome.system.proxy is not installed (gsettings-desktop-schemas)";
        gnome.emplace();
        gnome->write(GnomeProxy{});
        proxy_applied = false;
        install_proxy_store(make_platform_proxy_store());
    }
    void TearDown() override {
        proxy_applied = false;
        install_proxy_store(nullptr);
    }

    // The user's own settings, then connected on port 4000; gives the user's settings.
    GnomeProxy connected_over(const GnomeProxy& user) {
        gnome->write(user);
        set_system_proxy(4000);
        return user;
    }
    static GnomeProxy company_proxy() {
        GnomeProxy p;
        p.mode = "manual";
        p.http = {"corp.example", 3128};
        return p;
    }

    testing::TempDataDir data;
    std::optional<Gnome> gnome;
};

TEST_F(GSettingsStore, ProxyOffBeforeConnectIsOffAgainAfter) {
    set_system_proxy(50123);
    EXPECT_TRUE(proxy_applied);
    EXPECT_EQ(gnome->read(), ours(50123));
    const nlohmann::json saved = saved_file(data);
    EXPECT_EQ(saved["ProxyTarnPrevEnable"], 0);
    EXPECT_EQ(saved["ProxyTarnSaved"], 1);
    EXPECT_EQ(saved["ProxyTarnPrevServer"], "http=:0;https=:0;socks=:0");
    EXPECT_EQ(saved["ProxyTarnPrevOverride"], "localhost;127.0.0.0/8;::1");

    // Another process reading the same settings sees ours.
    if (::access("/usr/bin/gsettings", X_OK) == 0) {
        EXPECT_EQ(peers::command_output("gsettings get org.gnome.system.proxy mode"), "'manual'\n");
        EXPECT_EQ(peers::command_output("gsettings get org.gnome.system.proxy.socks port"), "50123\n");
    }

    restore_system_proxy();
    EXPECT_FALSE(proxy_applied);
    EXPECT_EQ(gnome->read(), GnomeProxy{});
    EXPECT_EQ(saved_file(data)["ProxyTarnSaved"], 0);
}

TEST_F(GSettingsStore, UsersOwnProxyComesBackExactly) {
    GnomeProxy manual;
    manual.mode = "manual";
    manual.http = {"corp.example", 3128};
    manual.https = {"corp.example", 3129};
    manual.socks = {"", 0};
    manual.ignore_hosts = {"*.corp.example", "localhost", "10.0.0.0/8"};
    GnomeProxy pac;
    pac.mode = "auto";
    pac.autoconfig_url = "http://wpad.corp.example/wpad.dat";
    pac.http = {"[::1]", 8080};
    for (const GnomeProxy& user : {manual, pac}) {
        SCOPED_TRACE(user.mode);
        gnome->write(user);
        set_system_proxy(4000);
        GnomeProxy expected = ours(4000);
        expected.autoconfig_url = user.autoconfig_url;
        EXPECT_EQ(gnome->read(), expected);
        restore_system_proxy();
        EXPECT_EQ(gnome->read(), user);
    }
}

TEST_F(GSettingsStore, TwoConnectsThenOneDisconnect) {
    GnomeProxy user;
    user.mode = "manual";
    user.http = user.https = {"corp.example", 3128};
    gnome->write(user);
    set_system_proxy(4000);
    set_system_proxy(4001);
    EXPECT_EQ(gnome->read(), ours(4001));
    EXPECT_EQ(saved_file(data)["ProxyTarnPrevServer"], "http=corp.example:3128;https=corp.example:3128;socks=:0");
    restore_system_proxy();
    EXPECT_EQ(gnome->read(), user);
}

TEST_F(GSettingsStore, CrashBetweenConnectAndRestore) {
    GnomeProxy user;
    user.mode = "manual";
    user.socks = {"socks.example", 1080};
    gnome->write(user);
    set_system_proxy(4000);
    // The process dies: its flag goes, the settings and the file stay.
    proxy_applied = false;
    install_proxy_store(make_platform_proxy_store());

    restore_system_proxy();  // the new process never set anything
    EXPECT_EQ(gnome->read(), ours(4000));
    EXPECT_EQ(saved_file(data)["ProxyTarnSaved"], 1);

    set_system_proxy(5000);
    EXPECT_EQ(gnome->read(), ours(5000));
    restore_system_proxy();
    EXPECT_EQ(gnome->read(), user);
}

// Were the program to end between clearing the marker and GNOME having the user's values
// back, the next connect would copy our values as the user's: the values go first.
TEST_F(GSettingsStore, TheMarkerIsClearedOnlyOnceTheUsersValuesAreBack) {
    const GnomeProxy user = connected_over(company_proxy());

    // A restore's writes, the session still open when the marker is cleared.
    const std::unique_ptr<ProxyValueSession> session = make_platform_proxy_store()->open();
    ASSERT_NE(session, nullptr);
    session->write_number(proxy_values::enable, *session->read_number(proxy_values::prev_enable));
    session->write_text(proxy_values::server, *session->read_text(proxy_values::prev_server));
    session->write_text(proxy_values::override_list, *session->read_text(proxy_values::prev_override));
    EXPECT_EQ(gnome->read(), ours(4000));  // written together when the session closes
    session->write_number(proxy_values::saved, 0);
    EXPECT_EQ(saved_file(data)["ProxyTarnSaved"], 0);
    EXPECT_EQ(gnome->read(), user);
}

TEST_F(GSettingsStore, SecondRestoreChangesNothing) {
    connected_over(company_proxy());
    restore_system_proxy();
    const std::string file = saved_file(data).dump();
    gnome->write(GnomeProxy{});  // the user changes the settings afterwards
    restore_system_proxy();
    EXPECT_EQ(gnome->read(), GnomeProxy{});
    EXPECT_EQ(saved_file(data).dump(), file);
}

TEST_F(GSettingsStore, OverlongIgnoreListIsNotCopied) {
    struct Case {
        std::size_t length;
        bool copied;
    };
    for (const Case c : {Case{511, true}, Case{512, false}}) {
        SCOPED_TRACE(c.length);
        // Two entries joined by ";" make a list of exactly `length` characters.
        GnomeProxy user;
        user.ignore_hosts = {std::string(100, 'a'), std::string(c.length - 101, 'b')};
        gnome->write(user);
        set_system_proxy(4000);
        EXPECT_EQ(saved_file(data).contains("ProxyTarnPrevOverride"), c.copied);
        restore_system_proxy();
        EXPECT_EQ(gnome->read().ignore_hosts, c.copied ? user.ignore_hosts : ours(0).ignore_hosts);
        std::filesystem::remove(data.file("sysproxy.json"));
    }
}

// Without the schema the settings cannot be opened: nothing is changed or written, and the
// flag stays down. Checked in a re-run of this program whose GIO finds no schemas at all.
TEST(GSettingsStoreWithoutSchema, CannotBeOpened) {
    if (std::getenv(k_no_schema_env) != nullptr) {
        testing::TempDataDir data;
        install_proxy_store(make_platform_proxy_store());
        set_system_proxy(4000);
        EXPECT_FALSE(proxy_applied);
        EXPECT_FALSE(std::filesystem::exists(data.file("sysproxy.json")));
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string out = peers::command_output(std::string(k_no_schema_env) +
                                     "=1 XDG_DATA_DIRS=/nonexistent GSETTINGS_SCHEMA_DIR= '" + self +
                                     "' --gtest_filter=GSettingsStoreWithoutSchema.* 2>&1; echo status=$?");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillon
