// Tunnels opened by `dial` through real servers on loopback to our own HTTP peer: the
// bytes must arrive unchanged in both directions, alone and eight at a time, and a
// wrong credential must fail inside the caller's deadline.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proto/dial.h"
#include "stream/deadline.h"
#include "support/http_peer.h"
#include "support/peers.h"
#include "support/process.h"
#include "uri/share_link.h"

namespace quillon::peers {
// Test names in CTest show the kind instead of its bytes.
inline void PrintTo(PeerKind kind, std::ostream* out) { *out << peer_kind_name(kind); }
}  // namespace quillon::peers

namespace quillon {
namespace {

using namespace std::chrono_literals;
using peers::HttpReply;
using peers::PeerKind;

constexpr std::uint64_t k_mib = 1024 * 1024;

// Runs `task` on `io` and puts its value into `slot`, then counts it in `filled`.
template <class T>
void spawn_into(asio::io_context& io, Task<T> task, std::optional<T>& slot, std::atomic<std::size_t>& filled) {
    auto body = [](Task<T> t, std::optional<T>& out, std::atomic<std::size_t>& n) -> Task<void> {
        out.emplace(co_await std::move(t));
        ++n;
    };
    asio::co_spawn(io, body(std::move(task), slot, filled), asio::detached);
}

// Drives `io` on `threads` threads until `want` tasks have filled their slots (the engine
// runs tunnels on a multi-threaded runtime too). The deadlines inside the tasks end them;
// the time limit here only keeps a broken deadline from hanging the whole run.
void run_until(asio::io_context& io, const std::atomic<std::size_t>& filled, std::size_t want, int threads = 1) {
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    auto until = std::chrono::steady_clock::now() + 10min;
    while (filled < want && std::chrono::steady_clock::now() < until) io.run_for(20ms);
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    io.restart();
    if (filled < want) throw std::runtime_error("tasks hung");
}

template <class T>
T run(asio::io_context& io, Task<T> task) {
    std::optional<T> slot;
    std::atomic<std::size_t> filled = 0;
    spawn_into(io, std::move(task), slot, filled);
    run_until(io, filled, 1);
    return std::move(*slot);
}

Task<Result<HttpReply>> get_through(ServerConfig server, TargetAddress target, std::string path, bool hash) {
    Result<StreamPtr> tunnel = co_await dial(server, target);
    if (!tunnel) co_return tunnel.take_error();
    co_return co_await peers::http_get(**tunnel, std::move(path), hash);
}

Task<Result<HttpReply>> post_through(ServerConfig server, TargetAddress target, std::uint64_t size) {
    Result<StreamPtr> tunnel = co_await dial(server, target);
    if (!tunnel) co_return tunnel.take_error();
    co_return co_await peers::http_post(**tunnel, size);
}

// Peers live for the whole test program (each is started on first use). They are
// stopped when the tests are over, before exit handlers run: OpenSSL's cleanup at exit
// would otherwise pull the thread state from under the HTTP peer's thread.
class Lab {
public:
    static Lab& get() {
        if (!instance()) instance() = std::make_unique<Lab>();
        return *instance();
    }
    static std::unique_ptr<Lab>& instance() {
        static std::unique_ptr<Lab> lab;
        return lab;
    }
    peers::HttpPeer http;
    peers::PeerLab peers{http.port()};
};

class LabEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Lab::instance().reset(); }
};
[[maybe_unused]] ::testing::Environment* const lab_environment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment);

class TunnelTest : public ::testing::TestWithParam<PeerKind> {
protected:
    void SetUp() override {
        const char* program = peers::peer_program(GetParam());
        if (!peers::have_program(program)) {
            GTEST_SKIP() << program << " is not installed (tools/dev.sh test installs it)";
        }
        if (peers::needs_build_ca(GetParam()) && !peers::have_build_ca()) {
            GTEST_SKIP() << "this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)";
        }
        Status up = Lab::get().peers.ensure(GetParam());
        ASSERT_TRUE(up) << up.error().text;
    }

    ServerConfig server(bool wrong_credential = false) {
        std::string link = Lab::get().peers.share_link(GetParam(), wrong_credential);
        std::optional<ServerConfig> parsed = parse_share_link(link);
        if (!parsed) throw std::runtime_error("share link not accepted: " + link);
        return *parsed;
    }

    TargetAddress http_target() const { return {"127.0.0.1", Lab::get().http.port()}; }

    Result<HttpReply> get(const ServerConfig& s, std::string path, bool hash,
                          std::chrono::milliseconds limit = 120s) {
        return run(io_, with_deadline(limit, get_through(s, http_target(), std::move(path), hash),
                                      "test: transfer timeout"));
    }

    std::string peer_log() const { return Lab::get().peers.log_tail(GetParam()); }

    asio::io_context io_;
};

TEST_P(TunnelTest, LargeDownloadAndUploadArriveIntact) {
    const ServerConfig s = server();
    Result<HttpReply> down = get(s, "/bytes/" + std::to_string(64 * k_mib), true);
    ASSERT_TRUE(down) << down.error().text << "\n" << peer_log();
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body_size, 64 * k_mib);
    EXPECT_EQ(down->body_sha256, peers::pattern_sha256(64 * k_mib));

    Result<HttpReply> up = run(io_, with_deadline(120s, post_through(s, http_target(), 16 * k_mib),
                                                  "test: transfer timeout"));
    ASSERT_TRUE(up) << up.error().text << "\n" << peer_log();
    EXPECT_EQ(up->status, 200);
    // The server's hash of what it received against ours of what we sent.
    EXPECT_EQ(up->body, peers::pattern_sha256(16 * k_mib));
}

TEST_P(TunnelTest, SmallRequestThenEightTransfersAtOnce) {
    const ServerConfig s = server();
    Result<HttpReply> hello = get(s, "/hello", false, 30s);
    ASSERT_TRUE(hello) << hello.error().text << "\n" << peer_log();
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->body, peers::k_hello_body);

    // Odd sizes, so that no two transfers look alike; even ones download, odd ones upload.
    constexpr int k_parallel = 8;
    auto size_of = [](int i) { return (i % 2 == 0 ? 3 : 2) * k_mib + 1000 * static_cast<std::uint64_t>(i); };
    std::vector<std::optional<Result<HttpReply>>> transfers(k_parallel);
    std::atomic<std::size_t> filled = 0;
    for (int i = 0; i < k_parallel; ++i) {
        auto task = i % 2 == 0 ? get_through(s, http_target(), "/bytes/" + std::to_string(size_of(i)), true)
                               : post_through(s, http_target(), size_of(i));
        spawn_into(io_, with_deadline(120s, std::move(task), "test: transfer timeout"),
                   transfers[static_cast<std::size_t>(i)], filled);
    }
    run_until(io_, filled, k_parallel, 2);
    for (int i = 0; i < k_parallel; ++i) {
        SCOPED_TRACE(i);
        Result<HttpReply>& r = *transfers[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r) << r.error().text << "\n" << peer_log();
        EXPECT_EQ(r->status, 200);
        if (i % 2 == 0) {
            EXPECT_EQ(r->body_size, size_of(i));
            EXPECT_EQ(r->body_sha256, peers::pattern_sha256(size_of(i)));
        } else {
            EXPECT_EQ(r->body, peers::pattern_sha256(size_of(i)));
        }
    }
}

// Each server refuses in its own way: v2ray closes (with a reset when our request was still
// unread in its buffer), trojan hands the bytes to its fallback (our HTTP peer answers 400),
// ss-server goes silent, and so does v2ray behind VMess (it drains a request it cannot
// authenticate instead of closing, so that the close tells a prober nothing). None of them may leave the caller waiting past its deadline.
TEST_P(TunnelTest, WrongCredentialFailsWithinTheDeadline) {
    const ServerConfig s = server(true);
    Result<HttpReply> r = get(s, "/hello", false, 3s);
    switch (GetParam()) {
    case PeerKind::trojan_tls:
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 400);
        break;
    case PeerKind::ss_aes_128_gcm:
    case PeerKind::ss_aes_256_gcm:
    case PeerKind::ss_chacha20_poly1305:
    case PeerKind::ss_plugin_ws:
    case PeerKind::ss_plugin_ws_tls:
    case PeerKind::ss_plugin_ws_mux0:
    case PeerKind::ss_plugin_ws_tls_mux0:
    case PeerKind::v2ray_vmess_tcp:
    case PeerKind::v2ray_vmess_tcp_chacha20:
    case PeerKind::v2ray_vmess_tcp_none:
    case PeerKind::v2ray_vmess_tls:
    case PeerKind::v2ray_vmess_ws:
    case PeerKind::v2ray_vmess_ws_tls:
        ASSERT_FALSE(r) << "status " << r->status;
        EXPECT_EQ(r.error().kind, ErrorKind::timeout);
        break;
    case PeerKind::v2ray_vless_tcp:
    case PeerKind::v2ray_vless_tls:
    case PeerKind::v2ray_vless_ws:
    case PeerKind::v2ray_vless_ws_tls: {
        ASSERT_FALSE(r) << "status " << r->status;
        const std::string reset = asio::error_code(asio::error::connection_reset).message();
        EXPECT_TRUE(r.error().text == "vless: eof in response header" || r.error().text == reset)
            << r.error().text;
        break;
    }
    default:
        ASSERT_FALSE(r) << "status " << r->status;
        EXPECT_NE(r.error().kind, ErrorKind::timeout) << r.error().text;
    }
}

// The server's chunk counter, which is in every chunk's nonce, is 16 bits and wraps; its
// chunks carry at most 2 KiB, so past 128 MiB the download goes on only if ours wraps with it.
class VmessTunnelTest : public TunnelTest {};

TEST_P(VmessTunnelTest, DownloadPastTheServersChunkCounterWrap) {
    const std::uint64_t size = 160 * k_mib;
    Result<HttpReply> down = get(server(), "/bytes/" + std::to_string(size), true);
    ASSERT_TRUE(down) << down.error().text << "\n" << peer_log();
    EXPECT_EQ(down->body_size, size);
    EXPECT_EQ(down->body_sha256, peers::pattern_sha256(size));
}

std::string kind_name(const ::testing::TestParamInfo<PeerKind>& info) {
    return peers::peer_kind_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Peers, TunnelTest, ::testing::ValuesIn(peers::all_peer_kinds()), kind_name);
INSTANTIATE_TEST_SUITE_P(Peers, VmessTunnelTest,
                         ::testing::Values(PeerKind::v2ray_vmess_tcp, PeerKind::v2ray_vmess_tcp_chacha20), kind_name);

// Errors that reach the caller from a real server.
class DialErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peers::have_program("v2ray")) GTEST_SKIP() << "v2ray is not installed (tools/dev.sh test installs it)";
        Status up = Lab::get().peers.ensure(PeerKind::v2ray_vless_ws_tls);
        ASSERT_TRUE(up) << up.error().text;
    }

    Result<StreamPtr> dial_link(const std::string& link) {
        std::optional<ServerConfig> s = parse_share_link(link);
        if (!s) throw std::runtime_error("share link not accepted: " + link);
        return run(io_, with_deadline(10s, dial(*s, {"127.0.0.1", Lab::get().http.port()}), "test: dial timeout"));
    }

    std::string base(PeerKind kind) const {
        std::string link = Lab::get().peers.share_link(kind);
        return link.substr(0, link.find('#'));
    }

    asio::io_context io_;
};

TEST_F(DialErrorTest, WebSocketPathTheServerDoesNotServe) {
    std::string link = base(PeerKind::v2ray_vless_ws);
    link.replace(link.find("path=%2Fray"), 11, "path=%2Fnope");
    Result<StreamPtr> r = dial_link(link);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("ws: bad status: HTTP/1.1 ")) << r.error().text;
}

TEST_F(DialErrorTest, SelfSignedCertificateWithoutAllowInsecure) {
    std::string link = base(PeerKind::v2ray_vless_tls);
    link.replace(link.find("allowInsecure=1"), 15, "allowInsecure=0");
    Result<StreamPtr> r = dial_link(link);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("tls: ")) << r.error().text;
}

// The two dial stages with the request as the first payload, over WebSocket paths without
// and with early data, one whose limit the first write exceeds: the download arrives
// intact. This v2ray takes no early data (it does not select the header's value), so the
// early bytes must go again as data; without "ed" the upgrade is the plain one.
TEST_F(DialErrorTest, WebSocketWithAndWithoutEarlyDataCarriesTheFirstPayload) {
    for (PeerKind kind : {PeerKind::v2ray_vless_ws, PeerKind::v2ray_vless_ws_tls, PeerKind::v2ray_trojan_ws_tls}) {
        std::optional<ServerConfig> parsed = parse_share_link(Lab::get().peers.share_link(kind));
        ASSERT_TRUE(parsed);
        const std::string base = parsed->path.substr(0, parsed->path.find('?'));
        for (const std::string query : {"", "?ed=2048", "?ed=8"}) {
            SCOPED_TRACE(std::string(peers::peer_kind_name(kind)) + " " + base + query);
            ServerConfig s = *parsed;
            s.path = base + query;
            const std::uint64_t size = 300000;
            auto fetch = [](ServerConfig server, TargetAddress target, std::uint64_t n) -> Task<Result<HttpReply>> {
                const std::string request = "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
                Result<StreamPtr> transport = co_await dial_transport(server);
                if (!transport) co_return transport.take_error();
                Result<StreamPtr> tunnel = co_await dial_request(std::move(*transport), server, target, as_bytes(request));
                if (!tunnel) co_return tunnel.take_error();
                co_return co_await peers::read_http_reply(**tunnel, true);
            };
            Result<HttpReply> r = run(io_, with_deadline(30s, fetch(s, {"127.0.0.1", Lab::get().http.port()}, size),
                                                         "test: transfer timeout"));
            ASSERT_TRUE(r) << r.error().text << "\n" << Lab::get().peers.log_tail(kind);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body_size, size);
            EXPECT_EQ(r->body_sha256, peers::pattern_sha256(size));
        }
    }
}

// The plugin's server speaks one framing inside the WebSocket, the one its options chose: a
// link that asks for the other fails (the server refuses a plain stream as bad Mux.Cool
// metadata, and hands the frames of a Mux.Cool session unread to ss-server, which goes
// silent), inside the caller's deadline.
TEST(PluginFraming, ALinkWhoseMuxSettingDiffersFromTheServersFails) {
    if (!peers::have_program("ss-v2ray-plugin") || !peers::have_program("ss-server")) {
        GTEST_SKIP() << "ss-v2ray-plugin or ss-server is not installed";
    }
    asio::io_context io;
    for (PeerKind kind : {PeerKind::ss_plugin_ws, PeerKind::ss_plugin_ws_mux0}) {
        SCOPED_TRACE(peers::peer_kind_name(kind));
        Status up = Lab::get().peers.ensure(kind);
        ASSERT_TRUE(up) << up.error().text;
        std::optional<ServerConfig> s = parse_share_link(Lab::get().peers.share_link(kind));
        ASSERT_TRUE(s);
        s->plugin_mux = !s->plugin_mux;
        TargetAddress target{"127.0.0.1", Lab::get().http.port()};
        Result<HttpReply> r = run(io, with_deadline(3s, get_through(*s, target, "/hello", false), "test: transfer timeout"));
        EXPECT_FALSE(r) << "status " << r->status;
        s->plugin_mux = !s->plugin_mux;
        Result<HttpReply> right = run(io, with_deadline(30s, get_through(*s, target, "/hello", false), "test: transfer timeout"));
        ASSERT_TRUE(right) << right.error().text << "\n" << Lab::get().peers.log_tail(kind);
        EXPECT_EQ(right->body, peers::k_hello_body);
    }
}

// A plugin link cannot ask to accept any certificate: the server's is checked against the
// link's host, which is also the name the TLS hello carries.
TEST(PluginFraming, TlsCertificateIsCheckedAgainstTheLinksHost) {
    if (!peers::have_program("ss-v2ray-plugin") || !peers::have_program("ss-server")) {
        GTEST_SKIP() << "ss-v2ray-plugin or ss-server is not installed";
    }
    if (!peers::have_build_ca()) GTEST_SKIP() << "this build trusts no test CA (configure with -DQUILLON_TEST_CA=ON)";
    Status up = Lab::get().peers.ensure(PeerKind::ss_plugin_ws_tls);
    ASSERT_TRUE(up) << up.error().text;
    std::string link = Lab::get().peers.share_link(PeerKind::ss_plugin_ws_tls);
    link.replace(link.find("host%3Dlocalhost"), 16, "host%3Dother.example");
    std::optional<ServerConfig> s = parse_share_link(link);
    ASSERT_TRUE(s);
    asio::io_context io;
    TargetAddress target{"127.0.0.1", Lab::get().http.port()};
    Result<HttpReply> r = run(io, with_deadline(10s, get_through(*s, target, "/hello", false), "test: transfer timeout"));
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_TRUE(r.error().text.starts_with("tls: ")) << r.error().text;
}

// Test programs run in parallel, each picking free ports for its peers: a port that another
// process listens on by the time the peer starts must not pass for the peer's, or the test
// would talk to the other process. With SO_REUSEPORT (which v2ray sets) both listen, and the
// kernel shares the connections out between them.
TEST(PeerStart, APortAnotherProcessListensOnIsNotThePeers) {
    if (!peers::have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
    asio::io_context io;
    peers::TempDir dir;
    auto ss_server = [&](std::uint16_t port, bool reuse_port) {
        std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port),
                                         "-k", "x", "-m", "aes-128-gcm"};
        if (reuse_port) argv.push_back("--reuse-port");
        return peers::ChildProcess::start(argv, dir / "ss.log");
    };
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    peers::ChildProcess taken = ss_server(other.local_endpoint().port(), false);
    EXPECT_FALSE(peers::wait_for_listener(other.local_endpoint().port(), taken, 5s));

    const std::vector<std::uint16_t> ports = peers::pick_free_ports(8);
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), ports.size());
    peers::ChildProcess free = ss_server(ports[0], true);
    EXPECT_TRUE(peers::wait_for_listener(ports[0], free, 5s)) << free.log_tail();

    asio::ip::tcp::acceptor sharing(io, asio::ip::tcp::v4());
    const int on = 1;
    ASSERT_EQ(::setsockopt(sharing.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sharing.bind({asio::ip::make_address_v4("127.0.0.1"), ports[0]});
    sharing.listen();
    EXPECT_FALSE(peers::wait_for_listener(ports[0], free, 5s));
}

}  // namespace
}  // namespace quillon
