// Downloads through `dial` from real servers on loopback, and directly from the same
// HTTP peer, and prints throughput and this process's CPU seconds per GiB.
//
//   bench_tunnel [--size-mib=N] [--only=TEXT] [--repeat=N]
//     N MiB per download (default 1024); --only keeps the paths whose name contains TEXT
//     (the direct download always runs); --repeat runs all paths N times in turn, each round
//     with its own direct download (runs on a shared machine differ); other arguments are
//     ignored.
//
// The HTTP peer and the proxy servers run as processes of their own, so the CPU time
// measured here (getrusage of this process) is the client side of the tunnel alone.

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/dial.h"
#include "stream/tcp.h"
#include "tls/trust_store.h"
#include "support/http_peer.h"
#include "support/peers.h"
#include "support/process.h"
#include "uri/share_link.h"

namespace {

using namespace quillon;
using peers::PeerKind;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Measurement {
    double seconds = 0;
    double cpu = 0;
    std::uint64_t bytes = 0;
};

Task<Result<peers::HttpReply>> download(std::optional<ServerConfig> server, TargetAddress target, std::string path) {
    // (No co_await inside ?: here: g++ 12 miscompiles it.)
    Task<Result<StreamPtr>> open = server ? dial(*server, target)
                                          : tcp_connect(target.host, target.port, k_dial_connect_limit);
    Result<StreamPtr> stream = co_await std::move(open);
    if (!stream) co_return stream.take_error();
    co_return co_await peers::http_get(**stream, std::move(path), false);
}

std::optional<Measurement> measure(const std::optional<ServerConfig>& server, const TargetAddress& target,
                                   std::uint64_t size, std::string& error) {
    asio::io_context io{1};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::optional<Result<peers::HttpReply>> slot;
    auto body = [](Task<Result<peers::HttpReply>> t, std::optional<Result<peers::HttpReply>>& out) -> Task<void> {
        out.emplace(co_await std::move(t));
    };
    asio::co_spawn(io, body(download(server, target, "/bytes/" + std::to_string(size)), slot), asio::detached);
    io.run();
    Result<peers::HttpReply> reply = std::move(*slot);
    Measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu = cpu_seconds() - cpu0;
    if (!reply) {
        error = reply.error().text;
        return std::nullopt;
    }
    if (reply->status != 200 || reply->body_size != size) {
        error = "short or failed transfer (status " + std::to_string(reply->status) + ")";
        return std::nullopt;
    }
    m.bytes = reply->body_size;
    return m;
}

struct Row {
    const char* name;
    std::optional<PeerKind> kind;  // nothing: direct
};

// One download per row, the direct one first: the ratios are to the direct download of the
// same round.
void run_round(const std::vector<Row>& rows, peers::PeerLab& lab, const TargetAddress& target, std::uint64_t size,
               const std::string& only) {
    std::optional<Measurement> direct;
    for (const Row& row : rows) {
        std::optional<ServerConfig> server;
        if (row.kind && std::string_view(row.name).find(only) == std::string_view::npos) continue;
        if (row.kind) {
            if (Status up = lab.ensure(*row.kind); !up) {
                std::printf("%-28s skipped: %s\n", row.name, up.error().text.c_str());
                continue;
            }
            server = parse_share_link(lab.share_link(*row.kind));
        }
        std::string error;
        std::optional<Measurement> m = measure(server, target, size, error);
        if (!m) {
            std::printf("%-28s failed: %s\n", row.name, error.c_str());
            continue;
        }
        if (!row.kind) direct = m;
        const double gib = static_cast<double>(m->bytes) / (1024.0 * 1024 * 1024);
        const double mbps = static_cast<double>(m->bytes) / 1e6 / m->seconds;
        const double cpu_per_gib = m->cpu / gib;
        if (direct) {
            const double direct_mbps = static_cast<double>(direct->bytes) / 1e6 / direct->seconds;
            const double direct_cpu = direct->cpu / (static_cast<double>(direct->bytes) / (1024.0 * 1024 * 1024));
            std::printf("%-28s %10.0f %12.3f %14.2f %12.2f\n", row.name, mbps, cpu_per_gib, mbps / direct_mbps,
                        cpu_per_gib / direct_cpu);
        } else {
            std::printf("%-28s %10.0f %12.3f\n", row.name, mbps, cpu_per_gib);
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    std::string only;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
        if (std::strncmp(argv[i], "--size-mib=", 11) == 0) size_mib = std::strtoull(argv[i] + 11, nullptr, 10);
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    }
    const std::uint64_t size = size_mib * 1024 * 1024;

    peers::TempDir dir;
    std::uint16_t http_port = 0;
    peers::ChildProcess http = peers::start_listening_child({QUILLON_HTTP_PEER, ""}, dir / "http.log", http_port);
    if (!http.running()) {
        std::fprintf(stderr, "bench_tunnel: the HTTP peer did not start\n");
        return 1;
    }
    peers::PeerLab lab(http_port);
    const TargetAddress target{"127.0.0.1", http_port};

    const std::vector<Row> rows = {
        {"direct (tcp)", std::nullopt},
        {"ss aes-128-gcm (ss-server)", PeerKind::ss_aes_128_gcm},
        {"ss aes-256-gcm (ss-server)", PeerKind::ss_aes_256_gcm},
        {"ss chacha20 (ss-server)", PeerKind::ss_chacha20_poly1305},
        {"ss v2ray-plugin ws mux", PeerKind::ss_plugin_ws},
        {"vless tcp (v2ray)", PeerKind::v2ray_vless_tcp},
        {"vless tls (v2ray)", PeerKind::v2ray_vless_tls},
        {"trojan tls (trojan)", PeerKind::trojan_tls},
        {"vmess tcp (v2ray)", PeerKind::v2ray_vmess_tcp},
        {"vmess tls (v2ray)", PeerKind::v2ray_vmess_tls},
    };

    std::printf("bench_tunnel: %llu MiB per download, client CPU = this process (user + system)\n",
                static_cast<unsigned long long>(size_mib));
    std::printf("%-28s %10s %12s %14s %12s\n", "path", "MB/s", "CPU-s/GiB", "speed/direct", "CPU/direct");
    // Parsed once per process on first use: not a per-GiB cost, so it is not timed.
    (void)default_trust_store();
    for (int round = 0; round < repeat; ++round) run_round(rows, lab, target, size, only);
    return 0;
}
