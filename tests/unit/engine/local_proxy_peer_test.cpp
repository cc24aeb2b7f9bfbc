// The local proxy end to end through a real ss-server: curl as the application, as SOCKS5,
// HTTP CONNECT and plain HTTP proxy client, fetching from our own HTTP server with equal hashes; bytes
// sent with the CONNECT head; a relay that outlives the active upstream.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "proxy_test_support.h"
#include "support/http_peer.h"
#include "support/peers.h"
#include "support/process.h"
#include "uri/share_link.h"

namespace quillon {
namespace {

using namespace proxy_test;
using peers::PeerKind;

// Sends traffic through the local proxy and a real ss-server and checks that it arrives unchanged.
// Setup starts the server, turns its share link into a config and makes that the active upstream,
// and it skips the tests where ss-server is not installed. One test downloads a body with curl
// through each kind of proxy request and compares hashes, sizes and traffic counters. The other
// uses plain sockets and an echo server to follow one connection across the removal of the
// upstream.
class ProxyThroughSsServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peers::have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
        lab.emplace(http.port());
        const Status started = lab->ensure(PeerKind::ss_aes_256_gcm);
        ASSERT_TRUE(started.ok()) << started.error().text;
        const auto server = parse_share_link(lab->share_link(PeerKind::ss_aes_256_gcm));
        ASSERT_TRUE(server.has_value());
        proxy.upstream().set(std::make_shared<const ServerConfig>(*server));
    }

    // Declared before the lab, which is given its port, and so destroyed after the lab and the
    // proxy that send requests to it.
    peers::HttpPeer http;
    std::optional<peers::PeerLab> lab;
    ProxyUnderTest proxy;
};

std::string file_sha256(const std::filesystem::path& path, std::uint64_t& size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 16);
    peers::Sha256 hash;
    size = 0;
    // The last read comes up short and sets the fail state, but gcount still tells how much
    // arrived, so the tail is hashed before the loop ends. For 3 MiB + 17 bytes that is 48 full
    // buffers and then 17 bytes. A file that cannot be opened gives size 0.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        size += n;
        hash.update({reinterpret_cast<const std::uint8_t*>(buf.data()), n});
    }
    return hash.hex();
}

TEST_F(ProxyThroughSsServer, CurlFetchesThroughEveryProxyKind) {
    if (!peers::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"socks5 with the name sent", {"--socks5-hostname", proxy_address}},
        {"socks5 with an address", {"--socks5", proxy_address}},
        {"http connect", {"--proxytunnel", "--proxy", "http://" + proxy_address}},
        {"http proxy for a plain http:// address", {"--proxy", "http://" + proxy_address}},
    };
    constexpr std::uint64_t k_size = 3 * 1024 * 1024 + 17;
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/bytes/" + std::to_string(k_size);
    peers::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t down_before = proxy.traffic().down;
        const std::uint64_t up_before = proxy.traffic().up;
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-o", (dir / "body").string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(url);
        ASSERT_EQ(peers::run_tool(argv, dir / "curl.log"), 0) << lab->log_tail(PeerKind::ss_aes_256_gcm);

        std::uint64_t size = 0;
        EXPECT_EQ(file_sha256(dir / "body", size), peers::pattern_sha256(k_size));
        EXPECT_EQ(size, k_size);
        EXPECT_GT(proxy.traffic().down - down_before, k_size);
        EXPECT_GT(proxy.traffic().up, up_before);
    }
}

// curl keeps its proxy connection for the next address of the same command unless the answer
// says otherwise. Each address must get its own request, and each answer must reach curl for
// its own address, even from servers that keep their connections open whatever the request
// says.
TEST_F(ProxyThroughSsServer, CurlFetchingFromTwoServersInOneCommandGetsEachItsOwnAnswer) {
    if (!peers::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    KeepAliveOrigin a("A");
    KeepAliveOrigin b("B");
    peers::TempDir dir;
    const std::vector<std::string> argv{"curl", "-sS", "--max-time", "30",
                                        "--proxy", "http://127.0.0.1:" + std::to_string(proxy.port()),
                                        "-o", (dir / "a").string(), a.url("/a"),
                                        "-o", (dir / "b").string(), b.url("/b")};
    ASSERT_EQ(peers::run_tool(argv, dir / "curl.log"), 0) << lab->log_tail(PeerKind::ss_aes_256_gcm);
    const auto read_file = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read_file(dir / "a"), a.answer("/a"));
    EXPECT_EQ(read_file(dir / "b"), b.answer("/b"));
    EXPECT_EQ(a.requests(), std::vector<std::string>{"GET /a HTTP/1.1"});
    EXPECT_EQ(b.requests(), std::vector<std::string>{"GET /b HTTP/1.1"});
}

// With warm spares, connections one after another and eight at once each get their own
// download intact, and spares were there to be taken: on one context that two threads run, and
// on the engine's loops, where a connection is placed on its spare's loop or the spare moves to
// the connection's.
TEST(ProxyWithSparesThroughSsServer, ConnectionsInABurstRelayIntactData) {
    if (!peers::have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
    if (!peers::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    peers::HttpPeer http;
    peers::PeerLab lab(http.port());
    ASSERT_TRUE(lab.ensure(PeerKind::ss_aes_256_gcm).ok());
    for (const ProxyRuntime runtime : {ProxyRuntime::shared_context, ProxyRuntime::engine_loops}) {
        SCOPED_TRACE(runtime_name(runtime));
        ProxyUnderTest proxy({}, {}, SparePoolLimits{}, runtime);
        proxy.upstream().set(
            std::make_shared<const ServerConfig>(*parse_share_link(lab.share_link(PeerKind::ss_aes_256_gcm))));
        peers::TempDir dir;
        const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
        const auto size_of = [](int i) { return std::uint64_t{200000} + 1000 * static_cast<std::uint64_t>(i); };
        const auto url = [&](int i) {
            return "http://127.0.0.1:" + std::to_string(http.port()) + "/bytes/" + std::to_string(size_of(i));
        };
        const auto check = [&](int i) {
            SCOPED_TRACE(i);
            std::uint64_t size = 0;
            EXPECT_EQ(file_sha256(dir / ("body" + std::to_string(i)), size), peers::pattern_sha256(size_of(i)));
            EXPECT_EQ(size, size_of(i));
        };
        for (int i = 0; i < 4; ++i) {
            const std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--socks5-hostname", proxy_address,
                                                "-o", (dir / ("body" + std::to_string(i))).string(), url(i)};
            ASSERT_EQ(peers::run_tool(argv, dir / "curl.log"), 0) << lab.log_tail(PeerKind::ss_aes_256_gcm);
            check(i);
        }
        EXPECT_GT(proxy.spares()->warm() + proxy.spares()->opening(), 0u);
        // Eight at once, each on a connection of its own, twice: the second burst finds spares warm.
        for (int burst = 0; burst < 2; ++burst) {
            std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--parallel", "--parallel-max", "8",
                                          "--socks5-hostname", proxy_address};
            for (int i = 4; i < 12; ++i) {
                argv.insert(argv.end(), {"-o", (dir / ("body" + std::to_string(i))).string(), url(i)});
            }
            ASSERT_EQ(peers::run_tool(argv, dir / "curl.log"), 0) << lab.log_tail(PeerKind::ss_aes_256_gcm);
            for (int i = 4; i < 12; ++i) check(i);
        }
    }
}

TEST_F(ProxyThroughSsServer, BytesAfterTheHeadGoFirstAndRelaysOutliveTheUpstream) {
    TestServer echo([](TestSocket& s) {
        char buf[4096];
        for (;;) {
            pollfd p{s.fd(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
            if (n <= 0 || !s.send_all({buf, static_cast<std::size_t>(n)})) return;
        }
    });

    TestSocket client = proxy.connect();
    // One write: the head and the start of the client's stream arrive together.
    ASSERT_TRUE(client.send_all(connect_head(echo.port()) + "\x16\x03\x01 early"));
    const std::string expected = k_http_established + "\x16\x03\x01 early";
    EXPECT_EQ(client.read_exactly(expected.size()).data, expected);

    // What Disconnect does to the upstream: new connections fail, this one goes on.
    proxy.upstream().clear();
    const std::uint64_t down_before = proxy.traffic().down;
    ASSERT_TRUE(client.send_all("still relayed"));
    EXPECT_EQ(client.read_exactly(13).data, "still relayed");
    EXPECT_EQ(proxy.traffic().down - down_before, 13u);

    TestSocket late = proxy.connect();
    ASSERT_TRUE(late.send_all(connect_head(echo.port())));
    const auto r = late.read_to_end();
    EXPECT_EQ(r.data, k_http_established);
    EXPECT_TRUE(r.eof);
}

// Through a tunnel the kernel cannot relay, both sides send at once and start reading only a
// while later, so each direction of the relay, its reads in bulk, finds the other side full and
// waits for room. Every byte arrives once and in order, the last partial read of each burst
// without more bytes to push it, and the far side's end reaches the client after its last byte.
TEST_F(ProxyThroughSsServer, BothWaysAtOnceWithLateReadersArriveWholeAndInOrder) {
    // Not a multiple of any chunk, record or buffer size; bytes no shift of a block repeats.
    std::string sent(12 * 1024 * 1024 + 4097, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : sent) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    // Neither side ends its sending before it has read everything: ss-server closes the whole
    // connection at the first end it sees.
    std::promise<TestSocket::ReadResult> far_result;
    TestServer far([&](TestSocket& s) {
        far_result.set_value(send_then_read_late(s, sent, false));
        s.shutdown_write();
        (void)s.read_to_end();
    });

    TestSocket client = proxy.connect();
    ASSERT_TRUE(client.send_all(connect_head(far.port())));
    ASSERT_EQ(client.read_exactly(k_http_established.size()).data, k_http_established);
    const auto client_got = send_then_read_late(client, sent, false);
    auto far_done = far_result.get_future();
    ASSERT_EQ(far_done.wait_for(k_wait), std::future_status::ready);
    const auto far_got = far_done.get();
    EXPECT_FALSE(client_got.timed_out);
    EXPECT_TRUE(client_got.data == sent) << client_got.data.size() << " bytes";
    EXPECT_FALSE(far_got.timed_out);
    EXPECT_TRUE(far_got.data == sent) << far_got.data.size() << " bytes";
    const auto end = client.read_to_end();
    EXPECT_TRUE(end.eof);
    EXPECT_EQ(end.data.size(), 0u);
}

}  // namespace
}  // namespace quillon
