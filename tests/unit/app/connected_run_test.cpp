// A connected run end to end: the program connects through a real ss-server that listens
// where one of the built-in seed servers points, its probe host answered by a local
// responder, inside a private network (root). The user's GNOME proxy settings, kept by
// GIO's keyfile backend in a temporary folder and read with the gsettings tool, point at
// the local proxy while connected and are the user's own again before "exit clean".
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "app/builtin_data.h"
#include "engine/net_lab.h"
#include "program_runner.h"
#include "support/process.h"
#include "uri/share_link.h"

QUILLON_ISOLATED_NETWORK_TESTS;

namespace quillon {
namespace {

using namespace std::chrono_literals;

class ConnectedRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::IsolatedNetwork::hosts_mapped())
            GTEST_SKIP() << "no local host mapping: " << testing::IsolatedNetwork::why_not();
        for (const char* program : {"ss-server", "curl", "gsettings"}) {
            if (!peers::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        env_prefix = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + (dir.path() / "xdg").string() + "' ";
        if (gsettings("list-keys org.gnome.system.proxy").find("mode") == std::string::npos)
            GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    }

    std::string gsettings(const std::string& args) const {
        return peers::command_output(env_prefix + "gsettings " + args + " 2>&1");
    }

    // mode, the three hosts and ports, the bypass list: what the program may change.
    std::string proxy_settings() const {
        std::string all = gsettings("get org.gnome.system.proxy mode") +
                          gsettings("get org.gnome.system.proxy ignore-hosts");
        for (const char* p : {"http", "https", "socks"}) {
            all += p + std::string(": ") + gsettings(std::string("get org.gnome.system.proxy.") + p + " host") +
                   gsettings(std::string("get org.gnome.system.proxy.") + p + " port");
        }
        return all;
    }

    peers::TempDir dir;
    std::string env_prefix;
};

TEST_F(ConnectedRun, ProxySettingsPointHereWhileConnectedAndComeBackBeforeExitClean) {
    // The first seed server the test can stand up for real.
    const std::vector<ServerConfig> seed = parse_server_list(embedded::seed_list());
    std::size_t index = 0;
    while (index < seed.size() && !(seed[index].protocol == "ss" && seed[index].method == "aes-256-gcm")) ++index;
    ASSERT_LT(index, seed.size());
    const ServerConfig& ss = seed[index];

    const testing::HttpResponder probe_host(testing::k_probe_ip, 80,
                                            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    peers::ChildProcess ss_server = peers::ChildProcess::start(
        {"ss-server", "-s", ss.address, "-p", std::to_string(ss.port), "-k", ss.password, "-m", ss.method},
        dir / "ss-server.log");
    for (int i = 0; i < 200 && !testing::accepts(ss.address, ss.port); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(testing::accepts(ss.address, ss.port)) << ss_server.log_tail();

    // The user's own proxy.
    for (const char* set : {"set org.gnome.system.proxy mode manual",
                            "set org.gnome.system.proxy.http host corp.example",
                            "set org.gnome.system.proxy.http port 3128",
                            "set org.gnome.system.proxy ignore-hosts \"['*.corp.example', 'localhost']\""}) {
        gsettings(set);
    }
    const std::string users = proxy_settings();

    testing::Program p({QUILLON_BINARY},
                       {{"APPDATA", (dir.path() / "appdata").string()},
                        {"QUILLON_HEADLESS", "1"},
                        {"GSETTINGS_BACKEND", "keyfile"},
                        {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}},
                       dir.path());
    ASSERT_TRUE(p.wait_for_out("Press Ctrl+C to quit.\n")) << p.out() << p.err();
    const auto b = testing::parse_banner(p.out());
    ASSERT_TRUE(b);

    const std::string reply = testing::api_call(*b, "connect", "{\"id\":\"s" + std::to_string(index) + "\"}");
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    std::string state;
    for (int i = 0; i < 300; ++i) {
        state = testing::api_call(*b, "getState");
        if (state.find("\"status\":\"connected\"") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(state.find("\"status\":\"connected\""), std::string::npos)
        << state << "\n" << testing::read_text_file(dir.path() / "appdata" / "Quillon" / "log.txt");

    const std::string port = std::to_string(b->proxy_port);
    // The status turns Connected just before the engine writes the system proxy settings:
    // give the write a moment.
    const auto pointed_here = [&] {
        return gsettings("get org.gnome.system.proxy.http host") == "'127.0.0.1'\n" &&
               gsettings("get org.gnome.system.proxy.socks port") == port + "\n";
    };
    for (int i = 0; i < 100 && !pointed_here(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'manual'\n");
    EXPECT_EQ(gsettings("get org.gnome.system.proxy.http host"), "'127.0.0.1'\n");
    EXPECT_EQ(gsettings("get org.gnome.system.proxy.socks port"), port + "\n");

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(proxy_settings(), users);
    const auto log = testing::log_lines(dir.path() / "appdata" / "Quillon" / "log.txt");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "exit clean");
}

}  // namespace
}  // namespace quillon
