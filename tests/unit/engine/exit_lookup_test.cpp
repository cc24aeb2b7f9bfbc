// The exit lookup against a local TLS responder holding a certificate for the exit-info
// host from a test CA; the tunnel is a direct TCP connection to it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/endpoints.h"
#include "engine/exit_lookup.h"
#include "engine/probe.h"
#include "net_lab.h"
#include "stream/run_task.h"
#include "stream/tcp.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// There is no Content-Length, so the body runs until the connection closes.
const std::string k_head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

class ExitLookup : public ::testing::Test {
protected:
    static constexpr std::uint64_t k_generation = 5;  // the connect the lookups belong to

    void SetUp() override {
        ServerConfig s;
        s.protocol = "ss";
        s.address = "192.0.2.1";
        s.port = 8388;
        upstream->set(std::make_shared<const ServerConfig>(s));
        EngineStatus status;
        // The old country is there on purpose: a reply without a loc line must clear it, not leave
        // it beside a new address. The status is also set before the notifier, so this write is
        // not counted.
        status.state = ConnState::connected();
        status.server = s;
        status.latency_ms = 12;
        status.exit_cc = "OLD";
        shared->set_status(status);
        while (shared->generation() < k_generation) shared->supersede_connect();
        shared->set_notifier([this] { ++notifications; });
    }

    // Without the test CA the options keep their default trust, which cannot know a CA made for
    // this run, so the responder's certificate is refused.
    ExitLookupOptions options_for(const testing::TlsResponder& responder, bool trust_test_ca = true) {
        ExitLookupOptions o;
        if (trust_test_ca) o.trust = *TrustStore::from_pem(pki.ca.cert_pem());
        // Records the server and target asked for, then connects to the local responder whatever
        // they were. The port is copied, but the fixture is captured by pointer and must outlive
        // the lookup.
        o.dialer = [this, port = responder.port()](const ServerConfig& s, const TargetAddress& target) {
            dialled.push_back(s.address + " -> " + target.host + ":" + std::to_string(target.port));
            return tcp_connect("127.0.0.1", port, 8000ms);
        };
        return o;
    }

    const testing::TestPki pki = testing::make_test_pki(std::string(k_exit_info_host));
    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
    std::shared_ptr<ActiveUpstream> upstream = std::make_shared<ActiveUpstream>();
    std::vector<std::string> dialled;
    // A plain int is enough: where a lookup runs on a second thread, that thread is joined before
    // the count is read.
    int notifications = 0;
    asio::io_context io;
};

struct ReplyCase {
    const char* name;
    std::string reply;
    bool hold;  // stall after the reply: the 8 s collection limit ends the read
    std::optional<ExitInfo> written;  // none: the status stays as it was
};
// Test names in CTest show the case name instead of its bytes.
inline void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ExitLookupReply : public ExitLookup, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ExitLookupReply, FillsTheStatusWhileConnected) {
    const ReplyCase& c = GetParam();
    // Port 0 lets the system pick a free one, which options_for() then reads from the responder.
    testing::TlsResponder responder("127.0.0.1", 0, pki.server, {c.reply, c.hold});
    // The expectation starts from this copy, so any change to a field other than the two exit
    // fields, such as the latency, fails the test.
    const EngineStatus before = shared->status();
    testing::run_task(io, run_exit_lookup(upstream, shared, k_generation, options_for(responder)));

    EXPECT_EQ(dialled, (std::vector<std::string>{"192.0.2.1 -> www.cloudflare.com:443"}));
    EXPECT_EQ(responder.requests(), (std::vector<std::string>{plain_get_request("/cdn-cgi/trace", "www.cloudflare.com")}));
    EngineStatus expected = before;
    // Address and country are written together or not at all. With no ip line the loc line is
    // ignored too, and the status keeps "OLD" without a notification.
    if (c.written) {
        expected.exit_ip = c.written->ip;
        expected.exit_cc = c.written->cc;
    }
    EXPECT_EQ(shared->status(), expected);
    EXPECT_EQ(notifications, c.written ? 1 : 0);
}

// In the chunked case the size 1a is hexadecimal for 26 bytes: 15 for the ip line, 7 for loc and 4
// for x, line ends included. In the cut-off case the unfinished "lo" is ignored, while the
// complete ip line before it still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitLookupReply,
    ::testing::Values(
        ReplyCase{"crlf_lines", k_head + "fl=1\r\nip=2001:db8::7\r\nts=1\r\nloc=SE\r\n", false, ExitInfo{"2001:db8::7", "SE"}},
        ReplyCase{"no_loc_line", k_head + "ip=198.51.100.7\r\nwarp=off\r\n", false, ExitInfo{"198.51.100.7", std::nullopt}},
        ReplyCase{"no_ip_line", k_head + "loc=SE\r\n", false, std::nullopt},
        ReplyCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nip=203.0.113.4\nloc=JP\nx=1\n\r\n0\r\n\r\n",
                  false, ExitInfo{"203.0.113.4", "JP"}},
        ReplyCase{"cut_off_by_the_collection_limit", k_head + "ip=203.0.113.5\r\nlo", true,
                  ExitInfo{"203.0.113.5", std::nullopt}}),
    [](const ::testing::TestParamInfo<ReplyCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ExitLookup, VerifiesTheCertificateAgainstTheTrustStore) {
    testing::TlsResponder responder("127.0.0.1", 0, pki.server, {k_head + "ip=198.51.100.7\r\n"});
    testing::run_task(io, run_exit_lookup(upstream, shared, k_generation, options_for(responder, false)));
    // The TCP connection comes before the TLS handshake, so one dial is recorded. The handshake
    // then fails, and no request reaches the responder.
    EXPECT_EQ(dialled.size(), 1u);
    EXPECT_TRUE(responder.requests().empty());
    EXPECT_FALSE(shared->status().exit_ip.has_value());
    EXPECT_EQ(notifications, 0);
}

TEST_F(ExitLookup, NoUpstreamNoLookup) {
    testing::TlsResponder responder("127.0.0.1", 0, pki.server, {k_head + "ip=198.51.100.7\r\n"});
    // The responder is ready with a good reply, so only the cleared upstream can keep the lookup
    // from dialling.
    upstream->clear();
    testing::run_task(io, run_exit_lookup(upstream, shared, k_generation, options_for(responder)));
    EXPECT_TRUE(dialled.empty());
    EXPECT_EQ(notifications, 0);
}

TEST_F(ExitLookup, ResultOfAnEarlierConnectIsDroppedWhileANewerOneIsConnected) {
    testing::TlsResponder responder("127.0.0.1", 0, pki.server, {k_head + "ip=198.51.100.7\r\nloc=NL\r\n"});
    const EngineStatus newer = shared->status();
    // The lookup belongs to generation 4 while the shared state is at 5. The status is connected,
    // so checking the state alone would let the old result through.
    testing::run_task(io, run_exit_lookup(upstream, shared, k_generation - 1, options_for(responder)));
    // The request is still made: the generation is checked when the result is to be written, not
    // only at the start.
    EXPECT_EQ(responder.requests().size(), 1u);
    EXPECT_EQ(shared->status(), newer);
    EXPECT_EQ(notifications, 0);
}

TEST_F(ExitLookup, ResultLandingAfterADisconnectIsDropped) {
    auto seen = std::make_shared<testing::Latch>();
    auto release = std::make_shared<testing::Latch>();
    testing::TlsResponder responder("127.0.0.1", 0, pki.server,
                                    {k_head + "ip=198.51.100.7\r\nloc=NL\r\n", false, seen, release});
    std::thread engine([&] { testing::run_task(io, run_exit_lookup(upstream, shared, k_generation, options_for(responder)), 1); });
    // A failed wait must not leave the test early: the latch still has to be opened and the thread
    // joined, since destroying a joinable thread terminates the process.
    EXPECT_TRUE(seen->wait());
    EngineStatus idle;
    // The generation stays at 5, so here only the state check can reject the result. The lookup is
    // held at the responder meanwhile, which fixes the order of the two.
    shared->set_status(idle);  // what Disconnect writes
    release->open();
    engine.join();

    EXPECT_EQ(shared->status(), idle);
    // The single notification comes from the idle status written above; the dropped result adds
    // none.
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace quillon
