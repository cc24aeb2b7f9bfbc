// The local proxy against the peers' own clients, on the same real servers on loopback:
//
//   throughput  curl downloads through our proxy and through the peer's client (ss-local,
//               ss-local through ss-v2ray-plugin's client, a v2ray client, trojan's client),
//               each in four quarters, alternated; MB/s
//               and the client's CPU seconds per GiB (ours: this process, which runs the
//               proxy on one worker per processor as the engine does; theirs: the client
//               process, from /proc/<pid>/stat), ratios (the median over the pairs of
//               quarters);
//               first a row "floor": a plain blocking 16 KiB forwarder with no tunnel, what
//               relaying alone costs this machine
//   connect     SOCKS5 against HTTP CONNECT through our proxy, four times the download,
//               alternated too; and SOCKS5 against itself, how far apart two runs of one
//               path come out
//   memory      resident memory per idle relayed connection (plain, SS, TLS, WebSocket)
//   rate        new relayed connections per second, ours against ss-local, the load from a
//               process of its own (--rate-clients threads) through a pool of ss-servers on
//               one port (--rate-servers), so that neither bounds the rate; per connection the
//               client process's CPU-us and system calls (counted by perf), the servers' and
//               the load's CPU-us; each side in turn, alternated per round
//   hold        N concurrent relayed connections held open, each echoing a hashed payload
//               before and after the hold; every one must come back intact
//   ttfb        time to the first byte of a fresh connection (SOCKS5, then a small GET) with
//               every server behind a delay relay of ours (--delay-ms each way, default 20):
//               through our proxy and through the peer's client on the same relayed server,
//               alternated; sequential connections, and bursts of 8 at once like a page
//               load; medians and ratios (ours over theirs)
//
//   bench_engine [--size-mib=N] [--only=TEXT] [--repeat=N] [--conns=N] [--hold-seconds=S]
//                [--idle-conns=N] [--rate-seconds=S] [--rate-clients=N] [--rate-servers=N]
//                [--delay-ms=MS] [--ttfb-rounds=N]
//                [--spares-max=N] [--spares-gap-ms=MS] [--spares-idle-ms=MS] [--loops=N]
//     the --spares options set our proxy's warm spares (see SparePoolLimits); --spares-max=0:
//     none; --loops sets its number of event loops (the program has one per logical processor)
//     --only keeps the sections and rows whose name contains TEXT ("throughput", "vless tls",
//     "memory", ...); defaults: 1024 MiB, 1 repeat, 1000 connections held 60 s, 500 idle
//     connections per memory row, 5 s per rate side, 8 rate clients, 4 rate servers.
//
// The upstream is set on the proxy directly, as a successful connect leaves it; the probe
// of the connect procedure is not part of what is measured. Destinations are our HTTP peer
// and an echo server (this program started again with --echo-server), both on 127.0.0.1.

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_shared.h"
#include "engine/engine_task.h"
#include "engine/local_proxy.h"
#include "core/text.h"
#include "engine/worker_loops.h"
#include "support/http_peer.h"
#include "support/peers.h"
#include "support/process.h"
#include "uri/share_link.h"

namespace {

using namespace quillon;
using peers::PeerKind;
using Clock = std::chrono::steady_clock;

constexpr const char* k_vless_id = "6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5";
constexpr const char* k_vmess_id = "b831381d-6324-4d53-ad4f-8cda48b30811";  // the peer lab's VMess user
constexpr const char* k_trojan_password = "quillon-test-secret";
constexpr const char* k_ss_password = "quillon-ss-secret";

struct Options {
    std::uint64_t size_mib = 1024;
    std::string only;
    int repeat = 1;
    int conns = 1000;
    int hold_seconds = 60;
    int idle_conns = 500;
    int rate_seconds = 5;
    int rate_clients = 8;
    int rate_servers = 4;
    int delay_ms = 20;
    int ttfb_rounds = 6;  // bursts per side; sequential connections: four times as many
    SparePoolLimits spares;  // --spares-max=N (0: none), --spares-gap-ms, --spares-idle-ms
    unsigned loops = std::max(1u, std::thread::hardware_concurrency());
};

bool wanted(const Options& o, std::string_view section, std::string_view row = {}) {
    if (o.only.empty()) return true;
    return section.find(o.only) != std::string_view::npos || (!row.empty() && row.find(o.only) != std::string_view::npos);
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double self_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

double self_user_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return seconds_of(u.ru_utime);
}

// utime + stime of a process (utime alone with `user_only`), in seconds.
double process_cpu(pid_t pid, bool user_only = false) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || (i == 15 && !user_only)) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t self_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

// ---- the echo server (a child process) ----

int run_echo_server(std::uint16_t port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) return 1;
    const int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::vector<char> buf(1 << 16);
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, 0)) >= 0;) {
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EAGAIN) continue;
            bool ok = got > 0;
            for (ssize_t sent = 0; ok && sent < got;) {  // blocking socket: small echoes fit the buffers
                const ssize_t s = ::send(fd, buf.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                ok = s > 0;
                sent += s > 0 ? s : 0;
            }
            if (!ok) ::close(fd);  // also removes it from the epoll set
        }
    }
}

// ---- the floor: a plain forwarder (a child process) ----

// Forwards each connection to 127.0.0.1:`target` with a blocking 16 KiB copy per direction,
// on two threads: no tunnel, no proxy protocol, no event loop. What it costs is what moving
// the bytes through a 16 KiB relay costs this machine's kernel, the least any relay pays.
int run_forwarder(std::uint16_t port, std::uint16_t target) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 1;
    auto copy = [](int from, int to) {
        char buf[16384];
        for (ssize_t got; (got = ::recv(from, buf, sizeof buf, 0)) > 0;) {
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t s = ::send(to, buf + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (s <= 0) return;
                sent += s;
            }
        }
        ::shutdown(to, SHUT_WR);
    };
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_port = htons(target);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread up(copy, client, server);
            copy(server, client);
            up.join();
        }
        ::close(server);
        ::close(client);
    }
}

// ---- the delay relay (a child process) ----

// Forwards each connection to 127.0.0.1:`target`, holding every chunk `delay` in each
// direction, as a path to a distant server would. Loopback accepts at once, so the TCP
// handshake's round trip is added too: the client's bytes reach the server no earlier than
// three one-way delays after the accept (the SYN, the SYN-ACK, then the data), the server's
// after one. One thread reads and one writes per direction, blocking. What it cannot hold back
// is the connect itself: a plain TCP connection looks open at once, so a spare opened ahead
// during a burst is taken by a later connection of the same burst while its first data would
// still wait for the handshake's round trip, where over a real path that connection would
// not have been open yet and would have stayed for the next burst. Burst figures of the kinds
// whose transport is plain TCP (Shadowsocks, VLESS over TCP) therefore show less than spares
// give.
struct DelayedChunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
};

struct DelayQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DelayedChunk> chunks;
    void push(DelayedChunk c) {
        {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(c));
        }
        cv.notify_one();
    }
    DelayedChunk pop() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return !chunks.empty(); });
        DelayedChunk c = std::move(chunks.front());
        chunks.pop_front();
        return c;
    }
};

struct RelayedPair {
    int client = -1;
    int server = -1;
    ~RelayedPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

void delay_direction(std::shared_ptr<RelayedPair> pair, bool up, Clock::duration delay, Clock::time_point earliest) {
    const int from = up ? pair->client : pair->server;
    const int to = up ? pair->server : pair->client;
    auto queue = std::make_shared<DelayQueue>();
    std::thread writer([pair, queue, to] {
        for (;;) {
            DelayedChunk c = queue->pop();
            std::this_thread::sleep_until(c.due);
            if (c.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (std::size_t sent = 0; sent < c.bytes.size();) {
                const ssize_t n = ::send(to, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::shutdown(to, SHUT_RDWR);
                    // Keeps draining the queue so that the reader is never blocked on it.
                    while (!queue->pop().bytes.empty()) {
                    }
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
    });
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t got = ::recv(from, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        queue->push(DelayedChunk{std::max(Clock::now() + delay, earliest),
                                 std::vector<char>(buf.begin(), buf.begin() + got)});
    }
    queue->push(DelayedChunk{std::max(Clock::now() + delay, earliest), {}});
    writer.join();
}

int run_delay_relay(std::uint16_t port, std::uint16_t target, int delay_ms) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) return 1;
    const Clock::duration delay = std::chrono::milliseconds(delay_ms);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        const Clock::time_point accepted = Clock::now();
        auto pair = std::make_shared<RelayedPair>();
        pair->client = client;
        pair->server = ::socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_port = htons(target);
        if (::connect(pair->server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(pair->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(delay_direction, pair, true, delay, accepted + 3 * delay).detach();
        std::thread(delay_direction, pair, false, delay, accepted).detach();
    }
}

// ---- blocking SOCKS5 clients ----

class Client {
public:
    Client() = default;
    explicit Client(int fd) : fd_(fd) {}
    Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Client& operator=(Client&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool send_all(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool recv_all(void* data, std::size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::recv(fd_, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy on proxy_port, greeting and request
// in turn (not every client accepts them in one write).
Client socks_connect(std::uint16_t proxy_port, std::uint16_t target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proxy_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Client c(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char choice[2];
    if (!c.send_all(greeting, sizeof greeting) || !c.recv_all(choice, 2) || choice[0] != 5 || choice[1] != 0) return {};
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                     static_cast<unsigned char>(target & 0xFF)};
    unsigned char reply[10];
    if (!c.send_all(request, sizeof request) || !c.recv_all(reply, sizeof reply) || reply[1] != 0) return {};
    return c;
}

// Payload `n` of a connection: a pattern that differs per connection and round.
std::vector<std::uint8_t> payload(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    peers::Sha256 h;
    h.update(data);
    return h.hex();
}

// Sends a payload and checks that the echo has the same hash.
bool echo_round(Client& c, std::size_t size, std::uint64_t seed) {
    const auto out = payload(size, seed);
    std::vector<std::uint8_t> back(size);
    if (!c.send_all(out.data(), out.size()) || !c.recv_all(back.data(), back.size())) return false;
    return sha256_hex(back) == sha256_hex(out);
}

// ---- our proxy, in this process ----

class OurProxy {
public:
    explicit OurProxy(SparePoolLimits spare_limits = {}, unsigned loops = std::thread::hardware_concurrency())
        : loops_(loops), upstream_(std::make_shared<ActiveUpstream>()) {
        asio::ip::tcp::acceptor listener(loops_.first(), {asio::ip::make_address_v4("127.0.0.1"), 0});
        port_ = listener.local_endpoint().port();
        LocalProxyContext proxy;
        proxy.upstream = upstream_;
        proxy.traffic = std::make_shared<TrafficCounters>();
        proxy.connection_executor = [this] { return loops_.next(); };
        // Warm spares, as the engine has them.
        spare_limits.open_limit = proxy.dial_limit;
        proxy.spares = SparePool::create(loops_.first(), upstream_, spare_limits, {});
        spares_ = proxy.spares;
        auto context = std::make_shared<const LocalProxyContext>(std::move(proxy));
        spawn_engine_task(loops_.first(), run_accept_loop(std::move(listener), context));
        loops_.start();
    }
    ~OurProxy() { spares_->clear(); }
    void use(const ServerConfig& server) { upstream_->set(std::make_shared<const ServerConfig>(server)); }
    void use_none() { upstream_->clear(); }
    std::uint16_t port() const { return port_; }

private:
    WorkerLoops loops_;
    std::shared_ptr<SparePool> spares_;
    std::shared_ptr<ActiveUpstream> upstream_;
    std::uint16_t port_ = 0;
};

// ---- the peers' clients ----

std::string v2ray_client_config(std::uint16_t socks_port, PeerKind kind, std::uint16_t server_port) {
    const std::string server = std::to_string(server_port);
    std::string outbound;
    if (kind == PeerKind::v2ray_trojan_tls || kind == PeerKind::trojan_tls) {
        outbound = R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" + server +
                   R"(,"password":")" + k_trojan_password + R"("}]},)";
    } else if (kind == PeerKind::v2ray_vmess_tcp || kind == PeerKind::v2ray_vmess_tls) {
        // alterId 0: v2ray's client then sends the AEAD header, as ours does.
        outbound = R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + server +
                   R"(,"users":[{"id":")" + k_vmess_id + R"(","alterId":0,"security":"aes-128-gcm"}]}]},)";
    } else {
        outbound = R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + server +
                   R"(,"users":[{"id":")" + k_vless_id + R"(","encryption":"none"}]}]},)";
    }
    const bool tls = kind != PeerKind::v2ray_vless_tcp && kind != PeerKind::v2ray_vless_ws &&
                     kind != PeerKind::v2ray_vmess_tcp;
    const bool ws = kind == PeerKind::v2ray_vless_ws || kind == PeerKind::v2ray_vless_ws_tls;
    outbound += R"("streamSettings":{"network":")" + std::string(ws ? "ws" : "tcp") + R"(","security":")" +
                (tls ? "tls" : "none") + R"(","tlsSettings":{"allowInsecure":true,"serverName":"localhost"})" +
                (ws ? R"(,"wsSettings":{"path":"/ray","headers":{"Host":"localhost"}})" : "") + "}}";
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks_port) +
           R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[)" + outbound + "]}";
}

std::string trojan_client_config(std::uint16_t socks_port, std::uint16_t server_port) {
    return R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" + std::to_string(socks_port) +
           R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(server_port) + R"(,"password":[")" +
           k_trojan_password +
           R"("],"log_level":2,"ssl":{"verify":false,"verify_hostname":false,"cert":"","sni":"","reuse_session":false,"session_ticket":false},"tcp":{"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,"fast_open_qlen":20}})";
}

struct PeerClient {
    const char* name = "";
    peers::ChildProcess process;
    std::uint16_t port = 0;
    peers::ChildProcess plugin;  // the SIP003 plugin the client sends through, if any

    // The client's CPU seconds, its plugin's included.
    double cpu() const { return process_cpu(process.pid()) + (plugin.pid() > 0 ? process_cpu(plugin.pid()) : 0.0); }
};

// ss-v2ray-plugin in client mode (the SIP003 variables, as ss-local would start it) towards
// the lab's plugin server; `local_port` is where ss-local then connects.
peers::ChildProcess start_plugin_client(PeerKind kind, peers::PeerLab& lab, std::uint16_t local_port,
                                        const peers::TempDir& dir) {
    return peers::ChildProcess::start(
        {"env", "SS_REMOTE_HOST=127.0.0.1", "SS_REMOTE_PORT=" + std::to_string(lab.port(kind)),
         "SS_LOCAL_HOST=127.0.0.1", "SS_LOCAL_PORT=" + std::to_string(local_port),
         "SS_PLUGIN_OPTIONS=path=/ss;host=localhost", "ss-v2ray-plugin"},
        dir / (std::string(peers::peer_kind_name(kind)) + "-plugin-client.log"));
}

// The method of a plain Shadowsocks kind; nullptr for the others.
const char* ss_method(PeerKind kind) {
    switch (kind) {
    case PeerKind::ss_aes_128_gcm: return "aes-128-gcm";
    case PeerKind::ss_aes_256_gcm: return "aes-256-gcm";
    case PeerKind::ss_chacha20_poly1305: return "chacha20-ietf-poly1305";
    default: return nullptr;
    }
}

// Starts the peer's own client for `kind` against the lab's server, listening for SOCKS5.
// `via_port`, when not 0, is where the server is reached instead of its own port (a relay).
std::optional<PeerClient> start_peer_client(PeerKind kind, peers::PeerLab& lab, const peers::TempDir& dir,
                                            std::uint16_t via_port = 0) {
    const std::uint16_t server_port_number = via_port != 0 ? via_port : lab.port(kind);
    for (int attempt = 0; attempt < 3; ++attempt) {
        PeerClient c;
        c.port = peers::pick_free_port();
        const std::string port = std::to_string(c.port);
        const std::string server_port = std::to_string(server_port_number);
        std::vector<std::string> argv;
        if (const char* method = ss_method(kind)) {
            c.name = "ss-local";
            argv = {"ss-local", "-s", "127.0.0.1", "-p", server_port, "-b", "127.0.0.1", "-l", port, "-k", k_ss_password,
                    "-m", method, "-t", "600"};
        } else if (kind == PeerKind::ss_plugin_ws) {
            // ss-local through the plugin's own client, in front of the plugin server's chacha20
            // ss-server.
            c.name = "ss+plugin";
            const std::uint16_t plugin_port = peers::pick_free_port();
            if (!peers::have_program("ss-v2ray-plugin")) return std::nullopt;
            c.plugin = start_plugin_client(kind, lab, plugin_port, dir);
            if (!peers::wait_for_listener(plugin_port, c.plugin, std::chrono::seconds(10))) continue;
            argv = {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(plugin_port), "-b", "127.0.0.1", "-l", port,
                    "-k", k_ss_password, "-m", ss_method(PeerKind::ss_chacha20_poly1305), "-t", "600"};
        } else {
            const bool trojan = kind == PeerKind::trojan_tls;
            c.name = trojan ? "trojan" : "v2ray";
            const auto path = dir / (std::string(peers::peer_kind_name(kind)) + "-client.json");
            std::ofstream(path) << (trojan ? trojan_client_config(c.port, server_port_number)
                                           : v2ray_client_config(c.port, kind, server_port_number));
            argv = trojan ? std::vector<std::string>{"trojan", "-c", path.string()}
                          : std::vector<std::string>{"v2ray", "-config", path.string()};
        }
        if (!peers::have_program(argv[0])) return std::nullopt;
        c.process = peers::ChildProcess::start(argv, dir / (std::string(peers::peer_kind_name(kind)) + "-client.log"));
        if (peers::wait_for_listener(c.port, c.process, std::chrono::seconds(10))) return c;
    }
    return std::nullopt;
}

// ---- measurements ----

struct Transfer {
    double seconds = 0;
    double cpu = 0;
    std::uint64_t bytes = 0;
    double mbps() const { return static_cast<double>(bytes) / 1e6 / seconds; }
    double cpu_per_gib() const { return cpu / (static_cast<double>(bytes) / (1024.0 * 1024 * 1024)); }
};

// One curl download through the proxy on `proxy_port` (none when 0); `cpu_of` gives the
// client's CPU.
std::optional<Transfer> curl_download(std::uint16_t proxy_port, bool http_connect, std::uint16_t http_port,
                                      std::uint64_t size, const std::function<double()>& cpu_of,
                                      const peers::TempDir& dir) {
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "900", "-o", "/dev/null", "-w", "%{size_download}\n"};
    if (proxy_port == 0) {
        // No proxy: `http_port` is where the bytes are fetched from.
    } else if (http_connect) {
        argv.insert(argv.end(), {"--proxytunnel", "--proxy", "http://" + proxy});
    } else {
        argv.insert(argv.end(), {"--socks5-hostname", proxy});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(http_port) + "/bytes/" + std::to_string(size));
    const auto log = dir / "curl.log";
    std::filesystem::remove(log);  // the log is appended to, and its first number is read below
    const double cpu0 = cpu_of();
    const auto t0 = Clock::now();
    const int status = peers::run_tool(argv, log);
    Transfer t;
    t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = cpu_of() - cpu0;
    std::ifstream in(log);
    in >> t.bytes;
    if (status != 0 || t.bytes != size) {
        std::printf("    curl failed (status %d, %llu bytes)\n", status, static_cast<unsigned long long>(t.bytes));
        return std::nullopt;
    }
    return t;
}

// Two downloads of `size` bytes compared, each made of four quarters, in the order
// A B B A B A A B: a machine that grows busier or quieter during the row weighs on both sides
// alike. The ratios (A's figure over B's) are the median over the four pairs of quarters run
// one after the other, so that a busy spell of a second or two, which shifts one pair, does
// not decide the row.
struct Compared {
    Transfer a, b;  // the sums of the quarters
    double speed_ratio = 0;
    double cpu_ratio = 0;
};
using PartDownload = std::function<std::optional<Transfer>(std::uint64_t)>;
std::optional<Compared> alternated(std::uint64_t size, const PartDownload& a, const PartDownload& b) {
    constexpr int k_order[8] = {0, 1, 1, 0, 1, 0, 0, 1};
    Compared c;
    std::array<Transfer, 2> pair;
    std::array<double, 4> speed{}, cpu{};
    for (int i = 0; i < 8; ++i) {
        const int side = k_order[i];
        auto part = (side == 0 ? a : b)(size / 4);
        if (!part) return std::nullopt;
        Transfer& sum = side == 0 ? c.a : c.b;
        sum.bytes += part->bytes;
        sum.seconds += part->seconds;
        sum.cpu += part->cpu;
        pair[side] = *part;
        if (i % 2 == 1) {
            speed[i / 2] = pair[0].mbps() / pair[1].mbps();
            cpu[i / 2] = pair[0].cpu / pair[1].cpu;
        }
    }
    const auto median = [](std::array<double, 4> v) {
        std::sort(v.begin(), v.end());
        return (v[1] + v[2]) / 2;
    };
    c.speed_ratio = median(speed);
    c.cpu_ratio = median(cpu);
    return c;
}

struct Row {
    const char* name;
    PeerKind kind;
};

const Row k_throughput_rows[] = {
    {"ss aes-128-gcm", PeerKind::ss_aes_128_gcm}, {"ss aes-256-gcm", PeerKind::ss_aes_256_gcm},
    {"ss chacha20", PeerKind::ss_chacha20_poly1305},
    {"ss v2ray-plugin", PeerKind::ss_plugin_ws},
    {"vless tcp", PeerKind::v2ray_vless_tcp},     {"vless tls", PeerKind::v2ray_vless_tls},
    {"trojan tls", PeerKind::trojan_tls},         {"vmess tcp", PeerKind::v2ray_vmess_tcp},
    {"vmess tls", PeerKind::v2ray_vmess_tls},
};

void throughput(const Options& o, OurProxy& ours, peers::PeerLab& lab, std::uint16_t http_port,
                const peers::TempDir& dir) {
    const std::uint64_t size = o.size_mib * 1024 * 1024;
    std::printf("\n== throughput: curl, %llu MiB through SOCKS5, in alternated quarters; CPU = the client process (user + system);\n"
                "x = ours over the peer's, the median over the four pairs of quarters\n",
                static_cast<unsigned long long>(o.size_mib));
    std::printf("%-16s %-9s %9s %9s %10s %10s %9s %9s\n", "path", "peer", "MB/s", "peer MB/s", "CPU-s/GiB",
                "peer CPU", "speed x", "CPU x");
    if (wanted(o, "throughput", "floor")) {
        std::uint16_t port = 0;
        peers::ChildProcess forwarder = peers::start_listening_child(
            {"/proc/self/exe", "--forwarder=" + std::to_string(http_port) + ","}, dir / "forwarder.log", port);
        const pid_t pid = forwarder.pid();
        for (int r = 0; r < o.repeat && forwarder.running(); ++r) {
            auto t = curl_download(0, false, port, size, [pid] { return process_cpu(pid); }, dir);
            if (t) std::printf("%-26s %9.0f %19s %10.3f   (a plain 16 KiB forwarder, no tunnel)\n", "floor", t->mbps(), "",
                               t->cpu_per_gib());
        }
    }
    for (const Row& row : k_throughput_rows) {
        if (!wanted(o, "throughput", row.name)) continue;
        if (Status up = lab.ensure(row.kind); !up) {
            std::printf("%-16s skipped: %s\n", row.name, up.error().text.c_str());
            continue;
        }
        auto peer = start_peer_client(row.kind, lab, dir);
        if (!peer) {
            std::printf("%-16s skipped: the peer's client did not start\n", row.name);
            continue;
        }
        ours.use(*parse_share_link(lab.share_link(row.kind)));
        const PeerClient& client = *peer;
        for (int r = 0; r < o.repeat; ++r) {
            const auto both = alternated(
                size, [&](std::uint64_t n) { return curl_download(ours.port(), false, http_port, n, self_cpu, dir); },
                [&](std::uint64_t n) {
                    return curl_download(client.port, false, http_port, n, [&client] { return client.cpu(); }, dir);
                });
            if (!both) continue;
            const auto& [mine, theirs, speed_ratio, cpu_ratio] = *both;
            std::printf("%-16s %-9s %9.0f %9.0f %10.3f %10.3f %9.2f %9.2f\n", row.name, peer->name, mine.mbps(),
                        theirs.mbps(), mine.cpu_per_gib(), theirs.cpu_per_gib(), speed_ratio, cpu_ratio);
            std::fflush(stdout);
        }
    }
}

void socks_against_http(const Options& o, OurProxy& ours, peers::PeerLab& lab, std::uint16_t http_port,
                        const peers::TempDir& dir) {
    // Four times the throughput rows' size: the two sides do the same work once the head is
    // read, and a quarter of 256 MiB costs only a tenth of a CPU-second, which scheduling
    // noise on a small machine moves by 15%.
    const std::uint64_t size = 4 * o.size_mib * 1024 * 1024;
    std::printf("\n== connect: SOCKS5 against HTTP CONNECT through our proxy, %llu MiB each, in alternated quarters;\n"
                "x = HTTP CONNECT over SOCKS5, the median over the four pairs of quarters; the row \"(socks twice)\"\n"
                "has SOCKS5 on both sides: how far apart two runs of one path come out on this machine\n",
                static_cast<unsigned long long>(4 * o.size_mib));
    std::printf("%-24s %9s %9s %10s %10s %9s %9s\n", "path", "socks MB/s", "http MB/s", "socks CPU", "http CPU",
                "speed x", "CPU x");
    struct ConnectRow {
        const char* name;
        PeerKind kind;
        bool http;  // false: SOCKS5 on both sides
    };
    for (const ConnectRow& row : {ConnectRow{"vless tcp", PeerKind::v2ray_vless_tcp, true},
                                  ConnectRow{"ss aes-256-gcm", PeerKind::ss_aes_256_gcm, true},
                                  ConnectRow{"vless tcp (socks twice)", PeerKind::v2ray_vless_tcp, false}}) {
        if (!wanted(o, "connect", row.name)) continue;
        if (Status up = lab.ensure(row.kind); !up) continue;
        ours.use(*parse_share_link(lab.share_link(row.kind)));
        for (int r = 0; r < o.repeat; ++r) {
            const auto both = alternated(
                size, [&](std::uint64_t n) { return curl_download(ours.port(), row.http, http_port, n, self_cpu, dir); },
                [&](std::uint64_t n) { return curl_download(ours.port(), false, http_port, n, self_cpu, dir); });
            if (!both) continue;
            const auto& [http, socks, speed_ratio, cpu_ratio] = *both;
            std::printf("%-24s %9.0f %9.0f %10.3f %10.3f %9.2f %9.2f\n", row.name, socks.mbps(), http.mbps(),
                        socks.cpu_per_gib(), http.cpu_per_gib(), speed_ratio, cpu_ratio);
            std::fflush(stdout);
        }
    }
}

// In a fresh process (this program again, with --memory-child=LINK): starts our proxy on
// the server of LINK, opens `count` relayed connections to the echo server, each with one
// small echo, and prints how much this process grew per connection. A process of its own
// per row, so that memory freed by an earlier row cannot hide the growth of the next.
int memory_child(const std::string& link, std::uint16_t echo_port, int count) {
    const auto server = parse_share_link(link);
    if (!server) return 2;
    OurProxy ours;
    ours.use(*server);
    {  // one connection first, so that once-per-process allocations are not counted
        Client warm = socks_connect(ours.port(), echo_port);
        if (!warm.valid() || !echo_round(warm, 64, 0)) {
            std::printf("failed: no echo through the proxy\n");
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = self_rss_kib();
    const std::size_t heap_before = ::mallinfo2().uordblks;
    std::vector<Client> clients;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        Client c = socks_connect(ours.port(), echo_port);
        if (!c.valid() || !echo_round(c, 64, static_cast<std::uint64_t>(i))) {
            ++failed;
            continue;
        }
        clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = self_rss_kib();
    const std::size_t heap_after = ::mallinfo2().uordblks;
    const double conns = clients.empty() ? 1.0 : static_cast<double>(clients.size());
    const double per = clients.empty() ? 0 : static_cast<double>(after - std::min(after, before)) / conns;
    // Bytes handed out by malloc and still held, beside the pages actually touched.
    const double heap_per = static_cast<double>(heap_after - std::min(heap_after, heap_before)) / 1024.0 / conns;
    std::printf("%9zu KiB %9zu KiB %8.1f %8.1f", before, after, per, heap_per);
    if (failed) std::printf(" (%d failed)", failed);
    std::printf("\n");
    return 0;
}

void memory(const Options& o, peers::PeerLab& lab, std::uint16_t echo_port, const peers::TempDir& dir) {
    std::printf("\n== memory: resident memory per idle relayed connection, %d connections per row, each row in "
                "a fresh process\n",
                o.idle_conns);
    std::printf("%-16s %12s %12s %8s %8s\n", "path", "RSS before", "RSS after", "KiB/conn", "heap/conn");
    // QUILLON_BENCH_MEMORY_WRAP=heaptrack (say) runs each measuring process under that tool.
    const char* wrap = std::getenv("QUILLON_BENCH_MEMORY_WRAP");
    std::error_code ignored;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
    const Row rows[] = {{"vless tcp", PeerKind::v2ray_vless_tcp},
                        {"ss aes-256-gcm", PeerKind::ss_aes_256_gcm},
                        {"vless tls", PeerKind::v2ray_vless_tls},
                        {"trojan tls", PeerKind::trojan_tls},
                        {"vless ws", PeerKind::v2ray_vless_ws},
                        {"vless ws tls", PeerKind::v2ray_vless_ws_tls}};
    for (const Row& row : rows) {
        if (!wanted(o, "memory", row.name)) continue;
        if (Status up = lab.ensure(row.kind); !up) continue;
        const auto log = dir / ("memory-" + std::string(peers::peer_kind_name(row.kind)) + ".log");
        std::vector<std::string> argv = {"/proc/self/exe", "--memory-child=" + lab.share_link(row.kind),
                                         "--echo-port=" + std::to_string(echo_port),
                                         "--idle-conns=" + std::to_string(o.idle_conns)};
        if (wrap != nullptr && *wrap != '\0') {
            argv[0] = self;
            argv.insert(argv.begin(), wrap);
        }
        peers::ChildProcess child = peers::ChildProcess::start(argv, log);
        const int status = child.wait();
        std::ifstream in(log);
        std::string line;
        // A wrapping tool may print lines of its own around ours.
        while (std::getline(in, line) && line.find("KiB") == std::string::npos && !line.starts_with("failed")) {
        }
        std::printf("%-16s %s%s\n", row.name, line.c_str(), status == 0 ? "" : " (the measuring process failed)");
        std::fflush(stdout);
    }
}

// ---- the rate load (a child process) ----

// After `delay_ms`, `threads` clients each make connections one after another for `seconds`:
// a SOCKS5 CONNECT to 127.0.0.1:`echo_port` through the proxy on `proxy_port`, a 1-byte echo
// and a close. Prints "<done> <failed> <CPU seconds of this process>". In a process of its
// own so that the proxy's process runs nothing else while it is measured.
int run_rate_load(std::uint16_t proxy_port, std::uint16_t echo_port, int seconds, int threads, int delay_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::atomic<long> done{0};
    std::atomic<long> bad{0};
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            while (Clock::now() < until) {
                Client c = socks_connect(proxy_port, echo_port);
                char b = 'x';
                if (!c.valid() || !c.send_all(&b, 1) || !c.recv_all(&b, 1) || b != 'x') {
                    ++bad;
                    continue;
                }
                ++done;
            }
        });
    }
    for (auto& t : clients) t.join();
    std::printf("%ld %ld %.6f\n", done.load(), bad.load(), self_cpu());
    return 0;
}

struct RateLoad {
    long done = 0;
    long failed = 0;
    double seconds = 0;
    double load_cpu = 0;
};

RateLoad run_rate_load_child(const Options& o, std::uint16_t proxy_port, std::uint16_t echo_port, int seconds,
                             int delay_ms, const peers::TempDir& dir, const std::function<void()>& started) {
    const auto log = dir / "rate-load.log";
    std::filesystem::remove(log);  // a child's log is appended to
    peers::ChildProcess load = peers::ChildProcess::start(
        {"/proc/self/exe", "--rate-load=" + std::to_string(proxy_port) + "," + std::to_string(echo_port) + "," +
                               std::to_string(seconds) + "," + std::to_string(o.rate_clients) + "," +
                               std::to_string(delay_ms)},
        log);
    if (started) started();
    const auto t0 = Clock::now();
    load.wait();
    RateLoad out;
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count() - delay_ms / 1000.0;
    std::ifstream(log) >> out.done >> out.failed >> out.load_cpu;
    return out;
}

// System calls process `pid` makes (its threads', and its children's from now on) until
// `stop` is called, as perf counts them; none where perf may not count them.
class SyscallCount {
public:
    SyscallCount(pid_t pid, const peers::TempDir& dir) : out_(dir / "rate-perf.txt") {
        if (!peers::have_program("perf")) return;
        std::filesystem::remove(out_);
        perf_ = peers::ChildProcess::start({"perf", "stat", "-e", "raw_syscalls:sys_enter", "-x,", "-o", out_.string(),
                                            "-p", std::to_string(pid)},
                                           dir / "rate-perf.log");
    }
    std::optional<double> stop() {
        if (perf_.pid() <= 0) return std::nullopt;
        ::kill(perf_.pid(), SIGINT);
        perf_.wait();
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line))
            if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() && std::isdigit(line[0]))
                return std::stod(line);
        return std::nullopt;
    }

private:
    std::filesystem::path out_;
    peers::ChildProcess perf_;
};

// One side of a round: the rate and the client process's CPU per connection over the load,
// then its system calls per connection over a second, shorter load under perf (which slows
// what it counts).
struct RateSide {
    double per_second = 0;
    double cpu_us = 0;     // the client process's CPU per connection
    double user_us = 0;    // the part of it in user space
    double server_us = 0;  // the servers' and the echo server's
    double load_us = 0;    // the load generator's
    std::optional<double> syscalls;
    long failed = 0;
};

RateSide measure_rate_side(const Options& o, std::uint16_t proxy_port, std::uint16_t echo_port,
                           const std::function<double()>& client_cpu, const std::function<double()>& client_user_cpu,
                           pid_t client_pid, const std::function<double()>& server_cpu, const peers::TempDir& dir) {
    RateSide side;
    const double user0 = client_user_cpu();
    const double cpu0 = client_cpu();
    const double server0 = server_cpu();
    const RateLoad load = run_rate_load_child(o, proxy_port, echo_port, o.rate_seconds, 0, dir, {});
    const double conns = static_cast<double>(std::max(1L, load.done));
    side.cpu_us = (client_cpu() - cpu0) / conns * 1e6;
    side.user_us = (client_user_cpu() - user0) / conns * 1e6;
    side.server_us = (server_cpu() - server0) / conns * 1e6;
    side.load_us = load.load_cpu / conns * 1e6;
    side.per_second = static_cast<double>(load.done) / load.seconds;
    side.failed = load.failed;
    // perf attaches within the load's head start, and counts only the client process: the
    // load's process is forked before it attaches.
    std::optional<SyscallCount> count;
    const RateLoad counted = run_rate_load_child(o, proxy_port, echo_port, std::max(1, o.rate_seconds / 2), 500, dir,
                                                 [&] { count.emplace(client_pid, dir); });
    if (const auto calls = count->stop(); calls && counted.done > 0)
        side.syscalls = *calls / static_cast<double>(counted.done);
    side.failed += counted.failed;
    return side;
}

// ss-servers sharing one port (SO_REUSEPORT), so that a single-threaded server does not bound
// the rate of either side.
struct ServerPool {
    std::vector<peers::ChildProcess> processes;
    std::uint16_t port = 0;
    double cpu() const {
        double sum = 0;
        for (const auto& p : processes) sum += process_cpu(p.pid());
        return sum;
    }
};

std::optional<ServerPool> start_ss_pool(PeerKind kind, int count, const peers::TempDir& dir) {
    const char* method = ss_method(kind);
    if (method == nullptr || !peers::have_program("ss-server")) return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ServerPool pool;
        pool.port = peers::pick_free_port();
        std::vector<peers::ChildProcess*> all;
        pool.processes.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            pool.processes.push_back(peers::ChildProcess::start(
                {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(pool.port), "-k", k_ss_password, "-m", method,
                 "-t", "30", "--reuse-port"},
                dir / ("rate-ss-server-" + std::to_string(i) + ".log")));
        }
        for (auto& p : pool.processes) all.push_back(&p);
        if (peers::wait_for_listeners(pool.port, all, std::chrono::seconds(10))) return pool;
    }
    return std::nullopt;
}

void rate(const Options& o, OurProxy& ours, std::uint16_t echo_port, pid_t echo_pid, const peers::TempDir& dir) {
    std::printf("\n== rate: new relayed connections per second (SOCKS5 + 1-byte echo + close), %d clients in a "
                "process of their own, %d s per side, alternated;\n"
                "%d ss-servers on one port (SO_REUSEPORT); per connection: CPU-us of the client process (ours: "
                "this process, which runs only the proxy meanwhile) and the part of it in user space (usr), its "
                "system calls (perf), and the servers' (with the echo server) and the load's CPU-us, which show "
                "whether they bound the rate\n",
                o.rate_clients, o.rate_seconds, o.rate_servers);
    std::printf("%-16s %-9s %8s %8s %6s %8s %8s %6s %8s %8s %8s %8s %8s %8s\n", "path", "peer", "ours/s", "peer/s", "x",
                "ours us", "peer us", "x", "ours usr", "peer usr", "ours sc", "peer sc", "serv us", "load us");
    for (const Row& row : {Row{"ss aes-256-gcm", PeerKind::ss_aes_256_gcm}, Row{"ss aes-128-gcm", PeerKind::ss_aes_128_gcm}}) {
        if (!wanted(o, "rate", row.name)) continue;
        auto pool = start_ss_pool(row.kind, o.rate_servers, dir);
        if (!pool) {
            std::printf("%-16s skipped: the ss-servers did not start\n", row.name);
            continue;
        }
        PeerClient peer;
        peer.name = "ss-local";
        peer.port = peers::pick_free_port();
        peer.process = peers::ChildProcess::start({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(pool->port), "-b",
                                                   "127.0.0.1", "-l", std::to_string(peer.port), "-k", k_ss_password,
                                                   "-m", ss_method(row.kind), "-t", "600"},
                                                  dir / "rate-ss-local.log");
        if (!peers::wait_for_listener(peer.port, peer.process, std::chrono::seconds(10))) {
            std::printf("%-16s skipped: ss-local did not start\n", row.name);
            continue;
        }
        const std::string link = "ss://" + encode_base64(std::string(ss_method(row.kind)) + ":" + k_ss_password, true) +
                                 "@127.0.0.1:" + std::to_string(pool->port) + "#rate";
        ours.use(*parse_share_link(link));
        const auto server_cpu = [&] { return pool->cpu() + process_cpu(echo_pid); };
        for (int r = 0; r < o.repeat; ++r) {
            const auto run_ours = [&] {
                return measure_rate_side(o, ours.port(), echo_port, self_cpu, self_user_cpu, ::getpid(), server_cpu,
                                         dir);
            };
            const auto run_peer = [&] {
                return measure_rate_side(
                    o, peer.port, echo_port, [&peer] { return peer.cpu(); },
                    [&peer] { return process_cpu(peer.process.pid(), true); }, peer.process.pid(), server_cpu, dir);
            };
            RateSide mine;
            RateSide theirs;
            // Odd rounds go the other way round, so that neither side always comes first.
            if (r % 2 == 0) {
                mine = run_ours();
                theirs = run_peer();
            } else {
                theirs = run_peer();
                mine = run_ours();
            }
            const auto calls = [](const std::optional<double>& c) {
                return c ? std::to_string(static_cast<int>(*c + 0.5)) : std::string("-");
            };
            std::printf("%-16s %-9s %8.0f %8.0f %6.2f %8.0f %8.0f %6.2f %8.0f %8.0f %8s %8s %8.0f %8.0f", row.name,
                        peer.name, mine.per_second, theirs.per_second, mine.per_second / theirs.per_second, mine.cpu_us,
                        theirs.cpu_us, mine.cpu_us / theirs.cpu_us, mine.user_us, theirs.user_us,
                        calls(mine.syscalls).c_str(),
                        calls(theirs.syscalls).c_str(), (mine.server_us + theirs.server_us) / 2,
                        (mine.load_us + theirs.load_us) / 2);
            if (mine.failed || theirs.failed) std::printf("  (failed: ours %ld, peer %ld)", mine.failed, theirs.failed);
            std::printf("\n");
            std::fflush(stdout);
        }
        ours.use_none();
    }
}

void hold(const Options& o, OurProxy& ours, peers::PeerLab& lab, std::uint16_t echo_port) {
    constexpr std::size_t k_payload = 16 * 1024;
    std::printf("\n== hold: %d concurrent relayed connections (vless tcp) held %d s, %zu-byte hashed echo before and "
                "after\n",
                o.conns, o.hold_seconds, k_payload);
    if (Status up = lab.ensure(PeerKind::v2ray_vless_tcp); !up) {
        std::printf("skipped: %s\n", up.error().text.c_str());
        return;
    }
    ours.use(*parse_share_link(lab.share_link(PeerKind::v2ray_vless_tcp)));
    std::vector<Client> clients;
    int failed_before = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < o.conns; ++i) {
        Client c = socks_connect(ours.port(), echo_port);
        if (!c.valid() || !echo_round(c, k_payload, static_cast<std::uint64_t>(i) * 2)) {
            ++failed_before;
            clients.emplace_back();
            continue;
        }
        clients.push_back(std::move(c));
    }
    const double open_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(o.hold_seconds));
    int failed_after = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i].valid()) continue;
        if (!echo_round(clients[i], k_payload, i * 2 + 1)) ++failed_after;
    }
    std::printf("opened in %.1f s; echoes lost or damaged: %d before the hold, %d after (of %d): %s\n", open_seconds,
                failed_before, failed_after, o.conns, failed_before + failed_after == 0 ? "nothing lost" : "LOSS");
}

// Milliseconds from the start of a SOCKS5 connection to 127.0.0.1:`http_port` through the
// proxy to the first byte of the answer to a small GET; negative when it failed.
double time_to_first_byte(std::uint16_t proxy_port, std::uint16_t http_port) {
    const auto t0 = Clock::now();
    Client c = socks_connect(proxy_port, http_port);
    const std::string request = "GET /bytes/100 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char first = 0;
    if (!c.valid() || !c.send_all(request.data(), request.size()) || !c.recv_all(&first, 1) || first != 'H') return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The whole answer, by its length, not to its end: some clients hold a connection for
    // seconds after the server's close, which would space out the next connections.
    std::string answer(1, first);
    std::size_t head_end = std::string::npos;
    char more[512];
    while ((head_end = answer.find("\r\n\r\n")) == std::string::npos) {
        if (!c.recv_all(more, 1)) return -1;
        answer.push_back(more[0]);
    }
    const std::size_t length_at = answer.find("Content-Length: ");
    std::size_t body = length_at == std::string::npos ? 0 : std::stoul(answer.substr(length_at + 16));
    while (body > 0) {
        const std::size_t n = std::min(body, sizeof more);
        if (!c.recv_all(more, n)) return -1;
        body -= n;
    }
    return ms;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `count` connections at once; their times go into `out`, failures into `failed`.
void burst(std::uint16_t proxy_port, std::uint16_t http_port, int count, std::vector<double>& out, int& failed) {
    std::vector<double> times(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] { times[static_cast<std::size_t>(i)] = time_to_first_byte(proxy_port, http_port); });
    }
    for (auto& t : threads) t.join();
    for (double t : times) {
        if (t < 0)
            ++failed;
        else
            out.push_back(t);
    }
}

void ttfb(const Options& o, OurProxy& ours, peers::PeerLab& lab, std::uint16_t http_port, const peers::TempDir& dir) {
    constexpr int k_burst = 8;
    // Between bursts: a page's next burst comes soon after its last answers.
    constexpr auto k_pause = std::chrono::milliseconds(300);
    std::printf("\n== ttfb: time to first byte of fresh connections (SOCKS5 + small GET), the server %d ms away each\n"
                "way through a delay relay; %d sequential and %d bursts of %d per side, alternated; medians in ms,\n"
                "x = ours over the peer's client\n",
                o.delay_ms, 4 * o.ttfb_rounds, o.ttfb_rounds, k_burst);
    std::printf("%-16s %-7s %9s %9s %7s %9s %9s %7s\n", "path", "peer", "seq ours", "seq peer", "seq x", "burst ours",
                "burst peer", "burst x");
    const Row rows[] = {{"ss aes-256-gcm", PeerKind::ss_aes_256_gcm}, {"vless tcp", PeerKind::v2ray_vless_tcp},
                        {"vless tls", PeerKind::v2ray_vless_tls},     {"vless ws", PeerKind::v2ray_vless_ws},
                        {"vless ws tls", PeerKind::v2ray_vless_ws_tls}, {"trojan tls", PeerKind::trojan_tls}};
    for (const Row& row : rows) {
        if (!wanted(o, "ttfb", row.name)) continue;
        if (Status up = lab.ensure(row.kind); !up) {
            std::printf("%-16s skipped: %s\n", row.name, up.error().text.c_str());
            continue;
        }
        std::uint16_t relay_port = 0;
        peers::ChildProcess relay = peers::start_listening_child(
            {"/proc/self/exe", "--delay-relay=" + std::to_string(lab.port(row.kind)) + "," +
                                   std::to_string(o.delay_ms) + ","},
            dir / ("relay-" + std::string(peers::peer_kind_name(row.kind)) + ".log"), relay_port);
        if (!relay.running()) {
            std::printf("%-16s skipped: the delay relay did not start\n", row.name);
            continue;
        }
        auto peer = start_peer_client(row.kind, lab, dir, relay_port);
        if (!peer) {
            std::printf("%-16s skipped: the peer's client did not start\n", row.name);
            continue;
        }
        ServerConfig server = *parse_share_link(lab.share_link(row.kind));
        server.port = relay_port;
        ours.use(server);
        // One connection each first: the peers' clients set things up on their first.
        (void)time_to_first_byte(ours.port(), http_port);
        (void)time_to_first_byte(peer->port, http_port);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the spares' idle limit
        std::vector<double> seq_ours, seq_peer, burst_ours, burst_peer;
        int failed_ours = 0;
        int failed_peer = 0;
        for (int i = 0; i < 4 * o.ttfb_rounds; ++i) {
            const double a = time_to_first_byte(ours.port(), http_port);
            const double b = time_to_first_byte(peer->port, http_port);
            if (a < 0) ++failed_ours; else seq_ours.push_back(a);
            if (b < 0) ++failed_peer; else seq_peer.push_back(b);
        }
        for (int i = 0; i < o.ttfb_rounds; ++i) {
            burst(ours.port(), http_port, k_burst, burst_ours, failed_ours);
            std::this_thread::sleep_for(k_pause);
            burst(peer->port, http_port, k_burst, burst_peer, failed_peer);
            std::this_thread::sleep_for(k_pause);
        }
        const double so = median(seq_ours), sp = median(seq_peer), bo = median(burst_ours), bp = median(burst_peer);
        std::printf("%-16s %-7s %9.1f %9.1f %7.2f %9.1f %9.1f %7.2f", row.name, peer->name, so, sp, so / sp, bo, bp,
                    bo / bp);
        if (failed_ours || failed_peer) std::printf("  (failed: ours %d, peer %d)", failed_ours, failed_peer);
        std::printf("\n");
        std::fflush(stdout);
        // Nothing of this row's server is left warm for the next.
        ours.use_none();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does (the relay relies on it)
    Options o;
    std::string memory_link;
    std::uint16_t echo_port_arg = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](std::string_view key) { return std::string(a.substr(key.size())); };
        if (a.starts_with("--forwarder=")) {  // --forwarder=TARGET_PORT,PORT
            const std::string ports = value("--forwarder=");
            const auto comma = ports.find(',');
            return run_forwarder(static_cast<std::uint16_t>(std::stoi(ports.substr(comma + 1))),
                                 static_cast<std::uint16_t>(std::stoi(ports.substr(0, comma))));
        }
        if (a.starts_with("--delay-relay=")) {  // --delay-relay=TARGET_PORT,MS,PORT
            const std::string ports_and_delay = value("--delay-relay=");
            const auto c1 = ports_and_delay.find(',');
            const auto c2 = ports_and_delay.find(',', c1 + 1);
            return run_delay_relay(static_cast<std::uint16_t>(std::stoi(ports_and_delay.substr(c2 + 1))),
                                   static_cast<std::uint16_t>(std::stoi(ports_and_delay.substr(0, c1))),
                                   std::stoi(ports_and_delay.substr(c1 + 1, c2 - c1 - 1)));
        }
        if (a.starts_with("--rate-load=")) {  // --rate-load=PROXY_PORT,ECHO_PORT,SECONDS,THREADS,DELAY_MS
            std::istringstream fields(value("--rate-load="));
            int n[5] = {};
            char comma = 0;
            fields >> n[0] >> comma >> n[1] >> comma >> n[2] >> comma >> n[3] >> comma >> n[4];
            return run_rate_load(static_cast<std::uint16_t>(n[0]), static_cast<std::uint16_t>(n[1]), n[2], n[3], n[4]);
        }
        if (a.starts_with("--echo-server=")) return run_echo_server(static_cast<std::uint16_t>(std::stoi(value("--echo-server="))));
        if (a.starts_with("--memory-child=")) memory_link = value("--memory-child=");
        if (a.starts_with("--echo-port=")) echo_port_arg = static_cast<std::uint16_t>(std::stoi(value("--echo-port=")));
        if (a.starts_with("--size-mib=")) o.size_mib = std::stoull(value("--size-mib="));
        if (a.starts_with("--only=")) o.only = value("--only=");
        if (a.starts_with("--repeat=")) o.repeat = std::stoi(value("--repeat="));
        if (a.starts_with("--conns=")) o.conns = std::stoi(value("--conns="));
        if (a.starts_with("--hold-seconds=")) o.hold_seconds = std::stoi(value("--hold-seconds="));
        if (a.starts_with("--idle-conns=")) o.idle_conns = std::stoi(value("--idle-conns="));
        if (a.starts_with("--rate-seconds=")) o.rate_seconds = std::stoi(value("--rate-seconds="));
        if (a.starts_with("--rate-clients=")) o.rate_clients = std::stoi(value("--rate-clients="));
        if (a.starts_with("--rate-servers=")) o.rate_servers = std::stoi(value("--rate-servers="));
        if (a.starts_with("--delay-ms=")) o.delay_ms = std::stoi(value("--delay-ms="));
        if (a.starts_with("--ttfb-rounds=")) o.ttfb_rounds = std::stoi(value("--ttfb-rounds="));
        if (a.starts_with("--loops=")) o.loops = static_cast<unsigned>(std::max(1, std::stoi(value("--loops="))));
        if (a.starts_with("--spares-max=")) o.spares.max_spares = std::stoul(value("--spares-max="));
        if (a.starts_with("--spares-gap-ms="))
            o.spares.burst_gap = std::chrono::milliseconds(std::stoi(value("--spares-gap-ms=")));
        if (a.starts_with("--spares-idle-ms="))
            o.spares.idle_limit = std::chrono::milliseconds(std::stoi(value("--spares-idle-ms=")));
    }
    if (!memory_link.empty()) return memory_child(memory_link, echo_port_arg, o.idle_conns);
    // Thousands of sockets at once across this process and the peers it starts.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    peers::TempDir dir;
    std::uint16_t http_port = 0;
    std::uint16_t echo_port = 0;
    peers::ChildProcess http = peers::start_listening_child({QUILLON_HTTP_PEER, ""}, dir / "http.log", http_port);
    peers::ChildProcess echo =
        peers::start_listening_child({"/proc/self/exe", "--echo-server="}, dir / "echo.log", echo_port);
    if (!http.running() || !echo.running()) {
        std::fprintf(stderr, "bench_engine: the HTTP peer or the echo server did not start\n");
        return 1;
    }
    peers::PeerLab lab(http_port);
    OurProxy ours(o.spares, o.loops);
    std::printf("bench_engine: our proxy on 127.0.0.1:%u with %u event loops; peers on loopback\n", ours.port(),
                o.loops);

    memory(o, lab, echo_port, dir);
    throughput(o, ours, lab, http_port, dir);
    socks_against_http(o, ours, lab, http_port, dir);
    rate(o, ours, echo_port, echo.pid(), dir);
    if (wanted(o, "hold")) hold(o, ours, lab, echo_port);
    ttfb(o, ours, lab, http_port, dir);
    return 0;
}
