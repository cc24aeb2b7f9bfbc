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
        if (!gnome.schema_installed()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    }

    peers::TempDir dir;
    testing::GnomeProxySettings gnome{dir / "xdg"};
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

    gnome.set_users_own();
    const std::string users = gnome.snapshot();

    testing::EnvChanges env = gnome.env();
    env["APPDATA"] = (dir.path() / "appdata").string();
    env["QUILLON_HEADLESS"] = "1";
    testing::Program p({QUILLON_BINARY}, env, dir.path());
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

    // The status turns Connected just before the engine writes the system proxy settings:
    // give the write a moment.
    for (int i = 0; i < 100 && !gnome.point_at(b->proxy_port); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gnome.point_at(b->proxy_port)) << gnome.snapshot();

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(gnome.snapshot(), users);
    const auto log = testing::log_lines(dir.path() / "appdata" / "Quillon" / "log.txt");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "exit clean");
}

}  // namespace
}  // namespace quillon
