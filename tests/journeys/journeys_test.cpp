// The user's journeys through the real program: the built quillon binary, headless, driven
// only through its page API and its local proxy, as the page and a browser drive it, against
// real ss-servers that listen where the built-in seed list points (and v2ray for VMess), inside a private network
// (root). The user's GNOME proxy settings live in GIO's keyfile backend in a temporary folder.
// Every journey checks the log, the API's answers and the data that arrives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/builtin_data.h"
#include "app/program_runner.h"
#include "core/text.h"
#include "engine/endpoints.h"
#include "engine/net_lab.h"
#include "support/http_peer.h"
#include "support/peers.h"
#include "support/process.h"
#include "ui/fake_session_manager.h"
#include "uri/share_link.h"

QUILLON_ISOLATED_NETWORK_TESTS;

namespace quillon {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The CA this build trusts besides the public roots (QUILLON_TEST_CA), for HTTPS servers of
// the tests' own: subscription sources and the exit-information host.
std::optional<testing::KeyAndCert> build_test_ca() {
#if defined(QUILLON_TEST_CA_CERT) && defined(QUILLON_TEST_CA_KEY)
    const auto read = [](const char* path, auto reader) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path, "r"), BIO_free);
        return bio ? reader(bio.get()) : nullptr;
    };
    X509* cert = read(QUILLON_TEST_CA_CERT, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
    EVP_PKEY* key =
        read(QUILLON_TEST_CA_KEY, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); });
    if (cert && key) return testing::KeyAndCert{{key, EVP_PKEY_free}, {cert, X509_free}};
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
#endif
    return std::nullopt;
}

std::string http_ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

struct SeedServer {
    std::size_t index = 0;
    ServerConfig config;
    std::string id() const { return "s" + std::to_string(index); }
};

// The first `count` Shadowsocks servers of the built-in seed list that ss-server can stand in for.
std::vector<SeedServer> seed_ss_servers(std::size_t count) {
    const std::vector<ServerConfig> seed = parse_server_list(embedded::seed_list());
    std::vector<SeedServer> out;
    for (std::size_t i = 0; i < seed.size() && out.size() < count; ++i) {
        if (seed[i].protocol == "ss" && seed[i].method.ends_with("-gcm")) out.push_back({i, seed[i]});
    }
    return out;
}

// A real ss-server where a share link points.
class SsServer {
public:
    SsServer(const ServerConfig& s, const std::filesystem::path& log) : server_(s), log_(log) { start(); }
    bool up() { return process_.running() && testing::accepts(server_.address, server_.port); }
    void start() {
        process_ = peers::ChildProcess::start({"ss-server", "-s", server_.address, "-p", std::to_string(server_.port),
                                               "-k", server_.password, "-m", server_.method},
                                              log_);
        for (int i = 0; i < 200 && !up(); ++i) std::this_thread::sleep_for(25ms);
    }
    void kill() { process_.stop(); }
    std::string log_tail() const { return process_.log_tail(); }

private:
    ServerConfig server_;
    std::filesystem::path log_;
    peers::ChildProcess process_;
};

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::IsolatedNetwork::hosts_mapped())
            GTEST_SKIP() << "no private network with mapped hosts: " << testing::IsolatedNetwork::why_not();
        for (const char* tool : {"ss-server", "curl", "gsettings", "sha256sum"}) {
            if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        if (!gnome.schema_installed()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
        // The user's own proxy, which must be theirs again whenever we are not connected.
        gnome.set_users_own();
        users_settings = proxy_settings();
        probe_host.emplace(testing::k_probe_ip, k_probe_port,
                           "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    // Starts the program and reads its banner; the previous run must have ended.
    void start() {
        program.reset();
        testing::EnvChanges env = gnome.env();
        env["APPDATA"] = (dir / "appdata").string();
        env["QUILLON_HEADLESS"] = "1";
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) env[name] = std::nullopt;
        for (const auto& [name, value] : extra_env) env[name] = value;
        program = std::make_unique<testing::Program>(std::vector<std::string>{QUILLON_BINARY}, env, dir.path());
        ASSERT_TRUE(program->wait_for_out("Press Ctrl+C to quit.\n", 60s)) << program->out() << program->err();
        const auto b = testing::parse_banner(program->out());
        ASSERT_TRUE(b) << program->out();
        banner = *b;
    }

    // SIGTERM, as Ctrl+C or closing the terminal: a clean exit with the settings put back.
    void stop() {
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(60s), 0) << program->err();
        const auto lines = log();
        EXPECT_TRUE(!lines.empty() && lines.back() == "exit clean") << log_text();
        EXPECT_EQ(proxy_settings(), users_settings);
    }

    json api(const std::string& action, const json& body = json::object()) {
        const std::string reply = testing::api_call(banner, action, body.dump());
        return json::parse(reply, nullptr, false);
    }

    // Polls until `done` holds; false after `limit` (a hang guard, not a timing check).
    static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // A counter of an answer; 0 when it is null or missing.
    static std::uint64_t number(const json& reply, const char* key) {
        return reply.is_object() && reply.contains(key) && reply[key].is_number_unsigned() ? reply[key].get<std::uint64_t>()
                                                                                           : 0;
    }

    std::string status() {
        const json state = api("getState");
        return state.is_object() ? state.value("status", "") : "";
    }

    // The name of the server the status record names, or "".
    std::string connected_name() {
        const json state = api("getState");
        if (!state.is_object() || state.value("status", "") != "connected" || !state["server"].is_object()) return "";
        return state["server"].value("name", "");
    }

    bool connect_and_wait(const std::string& id, const std::string& name) {
        const json reply = api("connect", {{"id", id}});
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        return eventually([&] { return connected_name() == name; });
    }

    std::vector<std::string> server_names() {
        const json snapshot = api("snapshot");
        std::vector<std::string> names;
        if (!snapshot.is_object() || !snapshot["servers"].is_array()) return names;
        for (const json& s : snapshot["servers"]) names.push_back(s.value("name", ""));
        return names;
    }

    std::vector<std::string> log() const { return testing::log_lines(dir / "appdata" / "Quillon" / "log.txt"); }
    std::string log_text() const {
        std::string all;
        for (const auto& line : log()) all += line + "\n";
        return all;
    }
    std::size_t lines_starting(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : log()) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    }

    // The connect lines that name `server` as the one that worked (logged just after the
    // status turns Connected).
    std::size_t succeeded_via(const ServerConfig& server) const {
        return lines_starting("connect: SUCCESS via " + server.address + ":" + std::to_string(server.port) + " (");
    }

    std::string proxy_settings() const { return gnome.snapshot(); }
    bool settings_point_here() const { return gnome.point_at(banner.proxy_port); }

    // The first `count` Shadowsocks servers of the seed list, each with a real ss-server
    // behind it (in `ss_servers`).
    std::vector<SeedServer> live_seed_servers(std::size_t count) {
        const auto seed = seed_ss_servers(count);
        EXPECT_EQ(seed.size(), count);
        for (const auto& s : seed) {
            const auto& server = ss_servers.emplace_back(std::make_unique<SsServer>(s.config, dir / (s.id() + ".log")));
            EXPECT_TRUE(server->up()) << server->log_tail();
        }
        return seed;
    }

    enum class Via { socks5, http_connect, plain_http };
    // Downloads `size` pattern bytes from the origin through the local proxy the way a
    // browser would; the SHA-256 of what arrived.
    std::string download_sha256(Via via, std::uint64_t size, const std::string& extra = "") const {
        const std::string proxy = "127.0.0.1:" + std::to_string(banner.proxy_port);
        std::string how;
        switch (via) {
        case Via::socks5: how = "--socks5-hostname " + proxy; break;
        case Via::http_connect: how = "--proxytunnel -x http://" + proxy; break;
        case Via::plain_http: how = "-x http://" + proxy; break;
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" + std::to_string(size);
        const std::string out =
            peers::command_output("curl -s --max-time 60 " + how + " " + extra + " '" + url + "' | sha256sum");
        return out.substr(0, out.find(' '));
    }

    peers::TempDir dir;
    testing::GnomeProxySettings gnome{dir / "xdg"};
    std::vector<std::unique_ptr<SsServer>> ss_servers;
    peers::HttpPeer origin;
    testing::EnvChanges extra_env;  // for the program's next start
    std::optional<testing::HttpResponder> probe_host;  // what the connect's probe asks
    std::string users_settings;
    std::unique_ptr<testing::Program> program;
    testing::Banner banner;
};

TEST_F(Journey, FirstStartConnectBrowseSwitchDisconnectExit) {
    const auto seed = live_seed_servers(2);
    ASSERT_FALSE(HasFailure());
    // The exit-information host, over HTTPS through the tunnel, where this build trusts it.
    std::optional<testing::TlsResponder> exit_info;
    if (const auto ca = build_test_ca()) {
        const auto identity = testing::make_cert({.dns_names = {std::string(k_exit_info_host)}}, &*ca);
        exit_info.emplace(testing::k_exit_info_ip, k_exit_info_port, identity,
                          testing::TlsScript{.reply = http_ok("fl=1\nip=203.0.113.9\nloc=DE\n")});
    }

    start();
    const std::size_t seed_count = parse_server_list(embedded::seed_list()).size();
    EXPECT_EQ(lines_starting("seed servers loaded: " + std::to_string(seed_count)), 1u) << log_text();
    EXPECT_EQ(server_names().size(), seed_count);

    // The latency pass measures the two live servers and finishes.
    const json ids = {{"ids", {seed[0].id(), seed[1].id()}}};
    ASSERT_TRUE(eventually([&] { return api("pingBatch", ids).value("done", false); }));
    const json pings = api("pingBatch", ids)["pings"];
    EXPECT_TRUE(pings.contains(seed[0].id()) && pings.contains(seed[1].id())) << pings.dump();

    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();
    EXPECT_TRUE(eventually([&] { return succeeded_via(seed[0].config) == 1; }, 10s)) << log_text();
    EXPECT_TRUE(eventually([&] { return settings_point_here(); }, 10s)) << proxy_settings();

    const std::uint64_t size = 3 * 1024 * 1024 + 17;
    const std::string want = peers::pattern_sha256(size);
    EXPECT_EQ(download_sha256(Via::socks5, size), want);
    EXPECT_EQ(download_sha256(Via::http_connect, size), want);
    EXPECT_EQ(download_sha256(Via::plain_http, size), want);
    {
        // Plain http:// to two servers in one client command (one proxy connection that the
        // client would reuse): each answer comes from its own server.
        peers::HttpPeer other;
        const std::string proxy = "-x http://127.0.0.1:" + std::to_string(banner.proxy_port);
        const auto from = [](const peers::HttpPeer& o, int n) {
            return "'http://127.0.0.1:" + std::to_string(o.port()) + "/bytes/" + std::to_string(n) + "'";
        };
        const std::string a = (dir / "a").string(), b = (dir / "b").string();
        peers::command_output("curl -s --max-time 60 " + proxy + " " + from(origin, 1000) + " -o " + a + " " +
                              from(other, 2000) + " -o " + b);
        const std::string sums = peers::command_output("sha256sum " + a + " " + b + " | cut -d' ' -f1");
        EXPECT_EQ(sums, peers::pattern_sha256(1000) + "\n" + peers::pattern_sha256(2000) + "\n");
    }
    EXPECT_GE(number(api("stats"), "down"), 3 * size);
    if (exit_info) {
        EXPECT_TRUE(eventually([&] { return api("getIpInfo").value("ip", "") == "203.0.113.9"; }, 30s)) << log_text();
        EXPECT_EQ(api("getIpInfo").value("cc", ""), "DE");
    }

    // Another server while connected: the new tunnel carries the data.
    ASSERT_TRUE(connect_and_wait(seed[1].id(), seed[1].config.name)) << log_text();
    EXPECT_TRUE(eventually([&] { return succeeded_via(seed[1].config) == 1; }, 10s)) << log_text();
    EXPECT_EQ(download_sha256(Via::socks5, size), want);
    EXPECT_TRUE(settings_point_here());

    EXPECT_EQ(api("disconnect").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return status() == "disconnected"; })) << log_text();
    EXPECT_TRUE(eventually([&] { return proxy_settings() == users_settings; }, 10s)) << proxy_settings();

    stop();
}

TEST_F(Journey, CustomSourceReplacesTheListAndIsFetchedAgainAfterRestart) {
    const auto ca = build_test_ca();
    if (!ca) GTEST_SKIP() << "this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)";
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());

    // Links to the live server under names of the source's own.
    const ServerConfig& s = seed[0].config;
    const auto link = [&](const std::string& name) {
        return "ss://" + s.method + ":" + s.password + "@" + s.address + ":" + std::to_string(s.port) + "#" + name;
    };
    const std::string plain = link("Plain%20One") + "\r\n" + link("Plain%20Two") + "\r\n";
    const std::string lines = link("Coded%20One") + "\n" + link("Coded%20Two") + "\n" + link("Coded%20Three") + "\n";
    const std::string coded = peers::command_output("printf '%s' '" + lines + "' | base64 -w 0");
    const auto identity = testing::make_cert({.ip_addresses = {"127.0.0.1"}}, &*ca);
    testing::TlsResponder plain_source("127.0.0.1", 0, identity, {.reply = http_ok(plain)});
    testing::TlsResponder coded_source("127.0.0.1", 0, identity, {.reply = http_ok(coded)});
    const auto url = [](const testing::TlsResponder& r, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(r.port()) + path;
    };
    const auto shown = [](const testing::TlsResponder& r) {
        return "https://127.0.0.1:" + std::to_string(r.port()) + "/\u2026";
    };

    start();
    EXPECT_EQ(api("setSource", {{"url", url(plain_source, "/sub/plain?token=secret")}}).value("ok", false), true);
    EXPECT_EQ(api("fetchServers").value("ok", false), true);
    const std::vector<std::string> plain_names{"Plain One", "Plain Two"};
    ASSERT_TRUE(eventually([&] { return server_names() == plain_names; })) << log_text();
    EXPECT_EQ(lines_starting("fetch: group 0 ok \u2014 " + std::to_string(plain.size()) + " bytes from " +
                             shown(plain_source)),
              1u)
        << log_text();
    EXPECT_EQ(log_text().find("token=secret"), std::string::npos) << "the source's key stays out of the log";

    EXPECT_EQ(api("setSource", {{"url", url(coded_source, "/sub/coded")}}).value("ok", false), true);
    api("fetchServers");
    const std::vector<std::string> coded_names{"Coded One", "Coded Two", "Coded Three"};
    ASSERT_TRUE(eventually([&] { return server_names() == coded_names; })) << log_text();

    // A server of the downloaded list carries data.
    ASSERT_TRUE(connect_and_wait("s1", "Coded Two")) << log_text();
    EXPECT_EQ(download_sha256(Via::socks5, 1 << 20), peers::pattern_sha256(1 << 20));
    stop();
    const std::string config = testing::read_text_file(dir / "appdata" / "Quillon" / "config.json");
    EXPECT_NE(config.find(url(coded_source, "/sub/coded")), std::string::npos) << config;

    // The next start begins with the seed list; the page's refresh at start fetches the saved source.
    start();
    EXPECT_EQ(server_names().size(), parse_server_list(embedded::seed_list()).size());
    api("fetchServers");
    ASSERT_TRUE(eventually([&] { return server_names() == coded_names; })) << log_text();

    // Sources that give nothing: the list stays, and the log says why.
    const auto untrusted = testing::make_cert({.ip_addresses = {"127.0.0.1"}});
    testing::TlsResponder untrusted_source("127.0.0.1", 0, untrusted, {.reply = http_ok(plain)});
    testing::TlsResponder not_found("127.0.0.1", 0, identity,
                                    {.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"});
    auto never = std::make_shared<testing::Latch>();
    testing::TlsResponder stalled("127.0.0.1", 0, identity, {.reply = http_ok(plain), .release_reply = never});
    // A body cut short of its announced length: someone on the path dropped the rest.
    testing::TlsResponder cut("127.0.0.1", 0, identity,
                              {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + plain});
    const auto custom_line = [&](const testing::TlsResponder& r, const std::string& why) {
        return "fetch: custom source " + shown(r) + " " + why;
    };
    const struct {
        const testing::TlsResponder& source;
        std::string line;  // the log line's start
    } failing[] = {
        {untrusted_source, custom_line(untrusted_source, "failed: tls: ")},
        {not_found, custom_line(not_found, "holds no share links (9 bytes)")},
        {stalled, custom_line(stalled, "failed: source fetch timeout")},
        {cut, "fetch: group 0 not counted \u2014 truncated download (" + std::to_string(plain.size()) +
                  " of 400 bytes) from " + shown(cut)},
    };
    for (const auto& f : failing) {
        const std::size_t kept_before = lines_starting("fetch: 0 usable configs from all sources");
        api("setSource", {{"url", url(f.source, "/sub")}});
        api("fetchServers");
        ASSERT_TRUE(eventually([&] {
            return lines_starting("fetch: 0 usable configs from all sources \u2014 keeping the current 3 servers") >
                   kept_before;
        })) << log_text();
        EXPECT_EQ(lines_starting(f.line), 1u) << log_text();
        EXPECT_EQ(server_names(), coded_names);
    }
    never->open();
    stop();
}

TEST_F(Journey, AutoConnectAfterRestartTakesTheFastestServer) {
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());

    start();
    EXPECT_EQ(api("setFeature", {{"key", "auto"}, {"on", true}}).value("ok", false), true);
    stop();

    // The only server that answers is the fastest one.
    start();
    ASSERT_TRUE(eventually([&] { return connected_name() == seed[0].config.name; })) << log_text();
    EXPECT_TRUE(api("getState")["features"].value("auto", false));
    EXPECT_EQ(download_sha256(Via::socks5, 1 << 20), peers::pattern_sha256(1 << 20));
    stop();
}

TEST_F(Journey, ServerKilledMidDownloadEndsTheClientAndANewConnectWorks) {
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    start();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();

    // A long, slow download; the server dies under it.
    std::atomic<bool> ended{false};
    std::string got;
    std::thread client([&] {
        got = download_sha256(Via::socks5, std::uint64_t{1} << 30, "--limit-rate 2M");
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return number(api("stats"), "down") > (1u << 20); }, 30s));
    const auto killed_at = std::chrono::steady_clock::now();
    ss_servers[0]->kill();
    const bool ended_in_time = eventually([&] { return ended.load(); }, 10s);
    const auto took = std::chrono::steady_clock::now() - killed_at;
    client.join();
    EXPECT_TRUE(ended_in_time) << "the client connection outlived its server";
    RecordProperty("client_end_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_NE(got, peers::pattern_sha256(std::uint64_t{1} << 30));

    // Still healthy: the API answers, and once the server is back a new connect works.
    EXPECT_EQ(status(), "connected");
    ss_servers[0]->start();
    ASSERT_TRUE(ss_servers[0]->up()) << ss_servers[0]->log_tail();
    EXPECT_EQ(api("connect", {{"id", seed[0].id()}}).value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return lines_starting("connect: SUCCESS via ") == 2; })) << log_text();
    EXPECT_EQ(connected_name(), seed[0].config.name);
    EXPECT_EQ(download_sha256(Via::http_connect, 1 << 20), peers::pattern_sha256(1 << 20));
    stop();
}

TEST_F(Journey, CrashWhileConnectedThenTheNextStartPutsTheUsersProxyBack) {
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    start();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();
    ASSERT_TRUE(eventually([&] { return settings_point_here(); }, 10s)) << proxy_settings();

    program->signal(SIGKILL);
    program->wait();
    EXPECT_TRUE(settings_point_here()) << "nothing could put them back";

    // Back before the page could load: the banner comes after the recovery.
    start();
    EXPECT_EQ(proxy_settings(), users_settings);
    EXPECT_EQ(lines_starting("sysproxy: restored settings left by an earlier run"), 1u) << log_text();
    stop();

    // A clean exit leaves nothing to recover.
    start();
    EXPECT_EQ(proxy_settings(), users_settings);
    EXPECT_EQ(lines_starting("sysproxy: restored settings left by an earlier run"), 1u);
    stop();
}

// What another program on this machine can do to the two ports: idle connections neither
// pin them nor keep the page out, and text posted to the log cannot forge its lines.
TEST_F(Journey, ALocalProgramCannotPinThePortsOrForgeTheLog) {
    start();
    const auto idle_connection = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const timeval limit{90, 0};  // a hang guard
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    };
    const int api_port = std::stoi(banner.base.substr(banner.base.rfind(':') + 1));
    std::vector<int> api_idle;
    for (int i = 0; i < 200; ++i) api_idle.push_back(idle_connection(api_port));
    const int proxy_silent = idle_connection(banner.proxy_port);

    // The page still gets through.
    EXPECT_EQ(status(), "disconnected");
    EXPECT_EQ(api("getState").value("platform", ""), "linux");

    testing::api_call(banner, "log", "page says hi\nconnect: SUCCESS via 203.0.113.9:443 (1 ms)");
    EXPECT_EQ(lines_starting("connect: SUCCESS"), 0u) << log_text();
    EXPECT_EQ(lines_starting("[ui] page says hi\\nconnect: SUCCESS via 203.0.113.9:443 (1 ms)"), 1u) << log_text();

    // Connections that never finish a request are closed, not kept.
    char byte = 0;
    EXPECT_EQ(::recv(proxy_silent, &byte, 1, 0), 0) << "the proxy kept a client that never sent its head";
    EXPECT_EQ(::recv(api_idle.back(), &byte, 1, 0), 0) << "the API kept a connection that never sent a request";
    ::close(proxy_silent);
    for (int fd : api_idle) ::close(fd);
    stop();
}

// On a processor for which Intel's library has no AES-GCM code, OpenSSL's carries the tunnel.
TEST_F(Journey, WithoutAesNiTheTunnelStillCarriesData) {
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    extra_env["QUILLON_TEST_NO_AESNI"] = "1";
    start();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();
    EXPECT_EQ(download_sha256(Via::socks5, 1 << 20), peers::pattern_sha256(1 << 20));
    stop();
}

// A SOCKS5 connection through the local proxy to 127.0.0.1:`port`, answered and left open
// without a byte of its own; -1 when the proxy did not answer.
int socks5_connection(std::uint16_t proxy_port, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proxy_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const unsigned char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port & 0xFF)};
    unsigned char reply[12];
    std::size_t got = 0;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
    while (ok && got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        ok = n > 0;
        got += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (!ok || reply[3] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Established connections whose local end is `port`: the server's side of each tunnel.
int connections_at(std::uint16_t port) {
    const std::string out = peers::command_output("ss -Htn state established '( sport = :" + std::to_string(port) +
                                                  " )' | wc -l");
    return std::atoi(out.c_str());
}

// Connections arriving one after another, each held open until the server has more tunnels
// than the client has connections, the rest being spares; then all of them are closed.
bool spares_appear(std::uint16_t proxy_port, std::uint16_t origin_port, std::uint16_t server_port) {
    std::vector<int> held;
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
        const int fd = socks5_connection(proxy_port, origin_port);
        if (fd < 0) break;
        held.push_back(fd);
        std::this_thread::sleep_for(50ms);
        seen = connections_at(server_port) > static_cast<int>(held.size());
    }
    for (int fd : held) ::close(fd);
    return seen;
}

// While connections keep arriving the proxy holds transports to the server ready ahead (more
// tunnels at the server than the client has connections open), downloads in bursts still
// arrive intact, and after a disconnect the server is left with nothing of ours.
TEST_F(Journey, BurstsOfConnectionsGoThroughSparesAndADisconnectClosesThem) {
    if (!peers::have_program("ss")) GTEST_SKIP() << "ss is not installed";
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    start();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();

    const std::string proxy = "127.0.0.1:" + std::to_string(banner.proxy_port);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string command = "curl -s --max-time 60 --parallel --parallel-max 8 --socks5-hostname " + proxy;
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t size = 100000 + 1000 * static_cast<std::uint64_t>(i);
            command += " -o " + (dir / ("b" + std::to_string(i))).string() + " 'http://127.0.0.1:" +
                       std::to_string(origin.port()) + "/bytes/" + std::to_string(size) + "'";
        }
        (void)peers::command_output(command);
        for (int i = 0; i < 8; ++i) {
            const std::string sum = peers::command_output("sha256sum " + (dir / ("b" + std::to_string(i))).string());
            EXPECT_EQ(sum.substr(0, sum.find(' ')), peers::pattern_sha256(100000 + 1000 * static_cast<std::uint64_t>(i)))
                << i;
        }
    }

    EXPECT_TRUE(spares_appear(banner.proxy_port, origin.port(), seed[0].config.port));

    EXPECT_EQ(api("disconnect").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return status() == "disconnected"; })) << log_text();
    EXPECT_TRUE(eventually([&] { return connections_at(seed[0].config.port) == 0; }, 30s))
        << connections_at(seed[0].config.port);
    stop();
}

// An upload and a download at once through a Shadowsocks server: both directions read in
// bulk through the tunnel and arrive whole. Warm spares left unused close on their own once
// connections stop coming, while the tunnel stays up.
TEST_F(Journey, AnUploadAndADownloadAtOnceArriveWholeAndIdleSparesCloseOnTheirOwn) {
    if (!peers::have_program("ss")) GTEST_SKIP() << "ss is not installed";
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    start();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();

    const std::uint64_t size = 8 * 1024 * 1024 + 5;
    const std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port());
    const std::string body = (dir / "body").string();
    (void)peers::command_output("curl -s --max-time 60 -o " + body + " '" + origin_url + "/bytes/" +
                                std::to_string(size) + "'");
    const std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(banner.proxy_port);
    const std::string up = (dir / "up").string();
    const std::string down = (dir / "down").string();
    (void)peers::command_output("curl -s --max-time 60 " + proxy + " --data-binary @" + body + " '" + origin_url +
                                "/sha256' > " + up + " & curl -s --max-time 60 " + proxy + " '" + origin_url +
                                "/bytes/" + std::to_string(size) + "' | sha256sum > " + down + "; wait");
    const std::string want = peers::pattern_sha256(size);
    EXPECT_EQ(peers::command_output("cat " + up), want);
    const std::string got = peers::command_output("cat " + down);
    EXPECT_EQ(got.substr(0, got.find(' ')), want);

    // Spares appear while connections arrive, and once they stop every one of them closes
    // with the tunnel still up.
    EXPECT_TRUE(spares_appear(banner.proxy_port, origin.port(), seed[0].config.port));
    EXPECT_TRUE(eventually([&] { return connections_at(seed[0].config.port) == 0; }, 20s))
        << connections_at(seed[0].config.port);
    EXPECT_EQ(status(), "connected");
    EXPECT_EQ(download_sha256(Via::socks5, 1 << 20), peers::pattern_sha256(1 << 20));
    stop();
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// A plain terminal: no session bus and no desktop, GNOME's settings in dconf as a desktop
// keeps them. Nothing takes the proxy settings, so none are changed, dconf never complains,
// and the banner tells the user how to use the proxy instead.
TEST_F(Journey, WithoutDesktopProxySettingsTheBannerSaysHowAndNothingIsTouched) {
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    std::filesystem::create_directories(dir / "runtime");
    extra_env = {{"GSETTINGS_BACKEND", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"XDG_CURRENT_DESKTOP", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
    start();
    EXPECT_TRUE(banner.proxy_hint) << program->out();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();
    EXPECT_TRUE(eventually([&] { return succeeded_via(seed[0].config) == 1; }, 10s)) << log_text();
    const std::uint64_t size = 100000;
    EXPECT_EQ(download_sha256(Via::socks5, size), peers::pattern_sha256(size));
    EXPECT_EQ(api("disconnect").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return status() == "disconnected"; })) << log_text();
    stop();

    // One line at the start and nothing after it from the proxy settings.
    EXPECT_EQ(lines_starting("sysproxy:"), 1u) << log_text();
    EXPECT_EQ(lines_starting("sysproxy: no desktop proxy settings here"), 1u) << log_text();
    EXPECT_EQ(program->err(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "xdg" / "dconf")) << "something was written to dconf";
    EXPECT_FALSE(std::filesystem::exists(dir / "appdata" / "Quillon" / "sysproxy.json"));
}

// On KDE Plasma the proxy goes where KIO reads it, kioslaverc in the user's configuration
// folder, while connected, and the user's own values are back after the disconnect.
TEST_F(Journey, OnKdePlasmaTheProxyGoesToKioslavercAndComesBack) {
    for (const char* tool : {"kwriteconfig5", "kreadconfig5", "dbus-daemon"}) {
        if (!peers::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    testing::PrivateBus bus;  // the session's bus, which the program inherits
    ASSERT_TRUE(bus.ready());
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());
    const std::string tools = "XDG_CONFIG_HOME='" + (dir / "xdg").string() + "' ";
    const auto kio = [&](const std::string& key) {
        const std::string value = peers::command_output(
            tools + "kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key " + key + " --default '(absent)'");
        return value.substr(0, value.find('\n'));
    };
    for (const char* set : {"--key ProxyType 1", "--key httpProxy 'http://corp.example 3128'",
                            "--key NoProxyFor '*.corp.example'"}) {
        peers::command_output(tools + "kwriteconfig5 --file kioslaverc --group 'Proxy Settings' " + set);
    }
    const std::string users = testing::read_text_file(dir / "xdg" / "kioslaverc");
    extra_env = {{"XDG_CURRENT_DESKTOP", "KDE"}};

    start();
    EXPECT_FALSE(banner.proxy_hint);
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();
    const std::string here = "127.0.0.1 " + std::to_string(banner.proxy_port);
    EXPECT_TRUE(eventually([&] { return kio("socksProxy") == "socks://" + here; }, 10s)) << log_text();
    EXPECT_EQ(kio("ProxyType"), "1");
    EXPECT_EQ(kio("httpProxy"), "http://" + here);
    EXPECT_EQ(kio("httpsProxy"), "http://" + here);
    EXPECT_EQ(proxy_settings(), users_settings) << "GNOME's settings are not this desktop's";

    EXPECT_EQ(api("disconnect").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return status() == "disconnected"; })) << log_text();
    EXPECT_TRUE(eventually([&] { return kio("socksProxy") == "(absent)"; }, 10s));
    EXPECT_EQ(testing::read_text_file(dir / "xdg" / "kioslaverc"), users);
    stop();
    EXPECT_EQ(lines_starting("sysproxy:"), 0u) << log_text();
}

// The start-at-login switch of the settings sheet: the desktop's autostart entry appears
// when it is turned on, starts this very program, and goes when it is turned off; the choice
// survives a restart.
TEST_F(Journey, StartAtLoginWritesTheDesktopsAutostartEntryAndRemovesIt) {
    const auto entry = dir / "xdg" / "autostart" / "quillon.desktop";
    const auto config = dir / "appdata" / "Quillon" / "config.json";
    start();
    EXPECT_EQ(api("getState").value("login", true), false);
    EXPECT_FALSE(std::filesystem::exists(entry));

    EXPECT_EQ(api("setFeature", {{"key", "login"}, {"on", true}}), json({{"ok", true}}));
    const std::string text = testing::read_text_file(entry);
    EXPECT_NE(text.find("\nExec=\"" QUILLON_BINARY "\"\n"), std::string::npos) << text;
    if (peers::have_program("desktop-file-validate")) {
        EXPECT_EQ(peers::command_output("desktop-file-validate '" + entry.string() + "' 2>&1"), "");
    }
    EXPECT_NE(testing::read_text_file(config).find("\"start_at_login\": true"), std::string::npos);
    EXPECT_EQ(api("getState").value("login", false), true);
    stop();

    start();
    EXPECT_EQ(api("getState").value("login", false), true);
    EXPECT_EQ(api("setFeature", {{"key", "login"}, {"on", false}}), json({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(testing::read_text_file(config).find("start_at_login"), std::string::npos);
    EXPECT_EQ(api("getState").value("login", true), false);
    stop();
}

// A GNOME session as it really keeps its settings: dconf, written through its service on the
// session bus (here a private bus, whose dconf service keeps the user's database in the
// test's folder). The settings point here while connected and are the user's after.
TEST_F(Journey, OnGnomeTheProxyGoesThroughDconfOnTheSessionBus) {
    if (!std::filesystem::exists("/usr/share/dbus-1/services/ca.desrt.dconf.service"))
        GTEST_SKIP() << "dconf's service is not installed (dconf-service)";
    // What the bus starts (dconf's service) inherits the bus's environment: the test's
    // folders, never this machine user's own.
    struct Env {
        std::string name;
        std::optional<std::string> saved;
    };
    std::vector<Env> saved;
    const auto set = [&](const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    };
    const struct Restore {
        std::vector<Env>& saved;
        ~Restore() {
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
                if (it->saved) ::setenv(it->name.c_str(), it->saved->c_str(), 1);
                else ::unsetenv(it->name.c_str());
            }
        }
    } restore{saved};
    std::filesystem::create_directories(dir / "home");
    set("HOME", (dir / "home").string());
    set("XDG_CONFIG_HOME", (dir / "xdg").string());
    set("GSETTINGS_BACKEND", std::nullopt);
    std::optional<testing::PrivateBus> bus(std::in_place);
    ASSERT_TRUE(bus->ready());
    const auto seed = live_seed_servers(1);
    ASSERT_FALSE(HasFailure());

    const std::string tool = "DBUS_SESSION_BUS_ADDRESS='" + bus->address() + "' HOME='" + (dir / "home").string() +
                             "' XDG_CONFIG_HOME='" + (dir / "xdg").string() + "' gsettings ";
    const auto get = [&](const std::string& what) { return peers::command_output(tool + "get " + what + " 2>&1"); };
    peers::command_output(tool + "set org.gnome.system.proxy mode manual");
    peers::command_output(tool + "set org.gnome.system.proxy.http host corp.example");
    ASSERT_EQ(get("org.gnome.system.proxy mode"), "'manual'\n") << "dconf does not keep the settings here";
    ASSERT_TRUE(std::filesystem::exists(dir / "xdg" / "dconf" / "user"));

    extra_env = {{"GSETTINGS_BACKEND", std::nullopt}, {"XDG_CURRENT_DESKTOP", "GNOME"},
                 {"HOME", (dir / "home").string()}};
    start();
    EXPECT_FALSE(banner.proxy_hint) << program->out();
    ASSERT_TRUE(connect_and_wait(seed[0].id(), seed[0].config.name)) << log_text();
    EXPECT_TRUE(eventually([&] { return get("org.gnome.system.proxy.socks port") ==
                                        std::to_string(banner.proxy_port) + "\n"; }, 10s)) << log_text();
    EXPECT_EQ(get("org.gnome.system.proxy.http host"), "'127.0.0.1'\n");

    EXPECT_EQ(api("disconnect").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return status() == "disconnected"; })) << log_text();
    EXPECT_TRUE(eventually([&] { return get("org.gnome.system.proxy.http host") == "'corp.example'\n"; }, 10s));
    EXPECT_EQ(get("org.gnome.system.proxy mode"), "'manual'\n");
    EXPECT_EQ(get("org.gnome.system.proxy.socks port"), "0\n");
    stop();
    EXPECT_EQ(lines_starting("sysproxy:"), 0u) << log_text();
    EXPECT_EQ(program->err(), "");
}

// A subscription whose servers are a chacha20-ietf-poly1305 ss-server and ss-v2ray-plugin
// (WebSocket inside TLS, its default Mux.Cool framing) in front of one, beside links the dial
// cannot carry: the refresh keeps the two, and each carries data by its id.
TEST_F(Journey, SubscriptionWithChachaAndV2rayPluginServersCarriesDataThroughEach) {
    const auto ca = build_test_ca();
    if (!ca) GTEST_SKIP() << "this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)";
    if (!peers::have_program("ss-v2ray-plugin")) GTEST_SKIP() << "ss-v2ray-plugin is not installed";
    peers::PeerLab lab(origin.port());
    for (auto kind : {peers::PeerKind::ss_chacha20_poly1305, peers::PeerKind::ss_plugin_ws_tls}) {
        const Status up = lab.ensure(kind);
        ASSERT_TRUE(up) << up.error().text;
    }
    const auto named = [&](peers::PeerKind kind, const std::string& name) {
        const std::string link = lab.share_link(kind);
        return link.substr(0, link.find('#')) + "#" + name;
    };
    const std::string port = std::to_string(lab.port(peers::PeerKind::ss_plugin_ws_tls));
    const std::string list = named(peers::PeerKind::ss_chacha20_poly1305, "Chacha%20Server") + "\n" +
                             "ss://aes-256-gcm:pw@127.0.0.1:" + port + "/?plugin=obfs-local%3Bobfs%3Dhttp#Obfs\n" +
                             "ss://aes-256-gcm:pw@127.0.0.1:" + port + "/?plugin=v2ray-plugin%3Bmode%3Dquic#Quic\n" +
                             named(peers::PeerKind::ss_plugin_ws_tls, "Plugin%20Server") + "\n";
    const auto identity = testing::make_cert({.ip_addresses = {"127.0.0.1"}}, &*ca);
    testing::TlsResponder source("127.0.0.1", 0, identity, {.reply = http_ok(list)});

    start();
    EXPECT_EQ(api("setSource", {{"url", "https://127.0.0.1:" + std::to_string(source.port()) + "/sub"}}).value("ok", false),
              true);
    EXPECT_EQ(api("fetchServers").value("ok", false), true);
    const std::vector<std::string> names{"Chacha Server", "Plugin Server"};
    ASSERT_TRUE(eventually([&] { return server_names() == names; })) << log_text();
    EXPECT_EQ(lines_starting("fetch: dropped 2 configs with unsupported transports"), 1u) << log_text();

    const std::uint64_t size = 5 * 1024 * 1024 + 3;
    const std::string want = peers::pattern_sha256(size);
    ASSERT_TRUE(connect_and_wait("s0", "Chacha Server")) << log_text();
    EXPECT_EQ(download_sha256(Via::socks5, size), want) << lab.log_tail(peers::PeerKind::ss_chacha20_poly1305);

    ASSERT_TRUE(connect_and_wait("s1", "Plugin Server")) << log_text();
    const std::string plugin_port = "127.0.0.1:" + port + " (";
    EXPECT_TRUE(eventually([&] { return lines_starting("connect: SUCCESS via " + plugin_port) == 1; }, 10s))
        << log_text();
    EXPECT_EQ(download_sha256(Via::socks5, size), want) << lab.log_tail(peers::PeerKind::ss_plugin_ws_tls);
    EXPECT_EQ(download_sha256(Via::http_connect, size), want) << lab.log_tail(peers::PeerKind::ss_plugin_ws_tls);
    EXPECT_GE(number(api("stats"), "down"), 2 * size);

    EXPECT_EQ(api("disconnect").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return status() == "disconnected"; })) << log_text();
    stop();
}

// A subscription of VLESS and Trojan servers over every transport (real v2ray and trojan),
// the WebSocket ones with early data in their paths ("ed=2048", which this v2ray does not
// take) and one without: each connects by id and carries data intact through SOCKS5 and
// HTTP CONNECT, the second connection to a server after the first has shown what it takes.
TEST_F(Journey, VlessAndTrojanServersOverEveryTransportCarryData) {
    const auto ca = build_test_ca();
    if (!ca) GTEST_SKIP() << "this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)";
    if (!peers::have_program("v2ray") || !peers::have_program("trojan")) GTEST_SKIP() << "v2ray or trojan is missing";
    using peers::PeerKind;
    const PeerKind kinds[] = {PeerKind::v2ray_vless_tcp,    PeerKind::v2ray_vless_tls,     PeerKind::v2ray_vless_ws,
                              PeerKind::v2ray_vless_ws_tls, PeerKind::v2ray_trojan_ws_tls, PeerKind::trojan_tls};
    peers::PeerLab lab(origin.port());
    std::string list;
    std::vector<std::string> names;
    for (const PeerKind kind : kinds) {
        const Status up = lab.ensure(kind);
        ASSERT_TRUE(up) << up.error().text;
        list += lab.share_link(kind) + "\n";
        names.emplace_back(peers::peer_kind_name(kind));
    }
    const auto identity = testing::make_cert({.ip_addresses = {"127.0.0.1"}}, &*ca);
    testing::TlsResponder source("127.0.0.1", 0, identity, {.reply = http_ok(list)});

    start();
    const std::string url = "https://127.0.0.1:" + std::to_string(source.port()) + "/sub";
    EXPECT_EQ(api("setSource", {{"url", url}}).value("ok", false), true);
    EXPECT_EQ(api("fetchServers").value("ok", false), true);
    ASSERT_TRUE(eventually([&] { return server_names() == names; })) << log_text();

    const std::uint64_t size = 2 << 20;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(connect_and_wait("s" + std::to_string(i), names[i])) << log_text() << lab.log_tail(kinds[i]);
        EXPECT_EQ(download_sha256(Via::socks5, size), peers::pattern_sha256(size));
        EXPECT_EQ(download_sha256(Via::http_connect, size), peers::pattern_sha256(size));
    }
    stop();
}

// A subscription of VMess servers (real v2ray inbounds, over TCP and over WebSocket inside
// TLS) and one with legacy headers: the legacy one is left out with its reason in the log,
// the others show as "vmess", connect by id and carry data intact.
TEST_F(Journey, VmessServersFromASubscriptionConnectAndCarryData) {
    const auto ca = build_test_ca();
    if (!ca) GTEST_SKIP() << "this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)";
    if (!peers::have_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    peers::PeerLab lab(origin.port());
    const Status up = lab.ensure(peers::PeerKind::v2ray_vmess_tcp);
    ASSERT_TRUE(up) << up.error().text;

    const std::string legacy =
        "vmess://" + encode_base64(R"({"v":"2","ps":"Legacy","add":"127.0.0.1","port":"1","id":")"
                                   R"(b831381d-6324-4d53-ad4f-8cda48b30811","aid":"64","net":"tcp"})");
    const std::string list = lab.share_link(peers::PeerKind::v2ray_vmess_tcp) + "\n" + legacy + "\n" +
                             lab.share_link(peers::PeerKind::v2ray_vmess_ws_tls) + "\n";
    const auto identity = testing::make_cert({.ip_addresses = {"127.0.0.1"}}, &*ca);
    testing::TlsResponder source("127.0.0.1", 0, identity, {.reply = http_ok(encode_base64(list))});

    start();
    const std::string url = "https://127.0.0.1:" + std::to_string(source.port()) + "/sub";
    EXPECT_EQ(api("setSource", {{"url", url}}).value("ok", false), true);
    EXPECT_EQ(api("fetchServers").value("ok", false), true);
    const std::vector<std::string> names{"v2ray_vmess_tcp", "v2ray_vmess_ws_tls"};
    ASSERT_TRUE(eventually([&] { return server_names() == names; })) << log_text();
    EXPECT_EQ(lines_starting("fetch: dropped 1 configs with unsupported transports"), 1u) << log_text();
    EXPECT_EQ(lines_starting("fetch: 1 of them vmess with alterId > 0 (legacy headers, unsupported)"), 1u)
        << log_text();
    const json snapshot = api("snapshot");
    ASSERT_TRUE(snapshot.is_object() && snapshot["servers"].is_array()) << snapshot.dump();
    for (const json& s : snapshot["servers"]) EXPECT_EQ(s.value("p", ""), "vmess") << s.dump();

    ASSERT_TRUE(connect_and_wait("s0", "v2ray_vmess_tcp")) << log_text() << lab.log_tail(peers::PeerKind::v2ray_vmess_tcp);
    EXPECT_EQ(download_sha256(Via::socks5, 8 << 20), peers::pattern_sha256(8 << 20));
    ASSERT_TRUE(connect_and_wait("s1", "v2ray_vmess_ws_tls")) << log_text();
    EXPECT_EQ(download_sha256(Via::http_connect, 8 << 20), peers::pattern_sha256(8 << 20));
    EXPECT_EQ(log_text().find("b831381d"), std::string::npos) << "the user id stays out of the log";
    stop();
}

}  // namespace
}  // namespace quillon
