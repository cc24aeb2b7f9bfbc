// The connect procedure: the candidate list, the order that decides a wave, the generation
// checks, the failure texts and log lines (with a scripted probe on one thread, so every
// interleaving is forced rather than timed); the probe against scripted answers on real
// sockets; and a whole connect through real ss-server and v2ray peers whose probe host and
// exit-info host are local responders.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/endpoints.h"
#include "engine/engine.h"
#include "engine/probe.h"
#include "engine/shared_state_support.h"
#include "net_lab.h"
#include "stream/run_task.h"
#include "stream/tcp.h"
#include "support/peers.h"
#include "support/process.h"
#include "sysproxy/memory_store.h"
#include "sysproxy/sysproxy.h"
#include "temp_data_dir.h"
#include "uri/share_link.h"

QUILLON_ISOLATED_NETWORK_TESTS;

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

ServerConfig server(const std::string& address, std::uint16_t port, const std::string& protocol = "ss") {
    ServerConfig s;
    s.protocol = protocol;
    s.address = address;
    s.name = address;
    s.port = port;
    // What the dial can carry, unless a test says otherwise.
    if (protocol == "ss") s.method = "aes-256-gcm";
    if (protocol == "trojan") s.security = "tls";
    return s;
}

TEST(BuildCandidates, ChosenFirstThenMeasuredFastestThenCatalogueOrder) {
    Catalogue catalogue;
    for (int i = 0; i < 10; ++i) catalogue.push_back(server("s" + std::to_string(i), 1000));
    // The table is indexed like the catalogue. Only s7 (20) and s3 (40) have a measurement, so
    // they follow the chosen server in that order and the other eight keep their catalogue
    // positions.
    std::vector<std::uint32_t> latency(10, k_unmeasured);
    latency[3] = 40;
    latency[7] = 20;
    std::vector<std::string> order;
    for (const auto& c : build_candidates(server("chosen", 1), catalogue, latency)) order.push_back(c.address);
    EXPECT_EQ(order, (std::vector<std::string>{"chosen", "s7", "s3", "s0", "s1", "s2", "s4", "s5", "s6", "s8", "s9"}));
}

TEST(BuildCandidates, SkipsWhatTheDialCannotCarryAndDuplicatesAndStopsAtTwentyFour) {
    ServerConfig chosen = server("a", 1, "vmess");  // kept: the user chose it
    Catalogue catalogue{
        server("a", 1, "vmess"),         // same as the chosen one
        server("b", 2, "vmess"),         // legacy headers (alterId above 0): never a fallback
        server("c", 3),                  //
        server("c", 3),                  // differs only in name below
        server("c", 3, "trojan"),        // another protocol on the same port is another server
        server("d", 4),                  // beyond the latency table: unmeasured
        server("e", 5),                  // a method the dial refuses
        server("f", 6),                  // a plugin the dial does not speak
        server("g", 7, "vmess"),         // AEAD headers: a fallback like any other
    };
    catalogue[1].alter_id = 64;
    catalogue[3].name = "c again";
    catalogue[6].method = "rc4-md5";
    catalogue[7].plugin = "obfs-local";
    const std::vector<std::uint32_t> latency{1, 1, 30, 10, 20};
    std::vector<std::string> order;
    for (const auto& c : build_candidates(chosen, catalogue, latency)) order.push_back(c.protocol + ":" + c.address);
    EXPECT_EQ(order, (std::vector<std::string>{"vmess:a", "ss:c", "trojan:c", "ss:d", "vmess:g"}));

    Catalogue many;
    for (int i = 0; i < 40; ++i) many.push_back(server("m" + std::to_string(i), 1));
    const auto capped = build_candidates(server("m5", 1), many, {});
    ASSERT_EQ(capped.size(), k_max_candidates);
    EXPECT_EQ(capped[0].address, "m5");
    EXPECT_EQ(capped[5].address, "m4");
    EXPECT_EQ(capped[6].address, "m6");  // m5 is not taken twice
    EXPECT_EQ(capped.back().address, "m23");
}

// A probe whose outcome and timing the test decides. Everything runs on one thread.
struct FakeProbes {
    struct Behaviour {
        Result<std::uint32_t> result = Error::other("refused");
        std::shared_ptr<Gate> wait_for{};        // finish only once this is open
        std::shared_ptr<Gate> open_when_done{};  // tell another probe this one has finished
        std::shared_ptr<testing::Latch> tell_test_when_done{};  // the same, for the test's thread
    };
    std::map<std::string, Behaviour> by_address;  // unlisted addresses fail with "refused"
    std::vector<std::string> started;
    std::vector<std::string> finished;
    std::shared_ptr<Gate> all_started;  // opened when `expect_started` probes have started
    std::size_t expect_started = 0;
};

// Both parameters are taken by value, so the coroutine frame owns them while the probe is
// suspended at its gate. The start is recorded before the wait and the finish after it, which lets
// a test tell probes that are parked from probes that have ended.
Task<Result<std::uint32_t>> fake_probe(std::shared_ptr<FakeProbes> probes, ServerConfig candidate) {
    probes->started.push_back(candidate.address);
    // The comparison is for equality, so the gate opens at exactly the expected start and probes
    // of a later wave do not open it again. An expect_started larger than the number of probes
    // that can start together would leave it closed.
    if (probes->all_started && probes->started.size() == probes->expect_started) probes->all_started->open();
    // Indexing the map inserts a default entry for an unlisted address, and the default result is
    // the "refused" error.
    const FakeProbes::Behaviour behaviour = probes->by_address[candidate.address];
    if (behaviour.wait_for) co_await behaviour.wait_for->wait();
    // The finish is recorded before the gate opens, so a probe that waits on this one always lands
    // later in the finished list.
    probes->finished.push_back(candidate.address);
    if (behaviour.open_when_done) behaviour.open_when_done->open();
    if (behaviour.tell_test_when_done) behaviour.tell_test_when_done->open();
    co_return behaviour.result;
}

Task<Result<StreamPtr>> no_network() { co_return Error::other("test: no network"); }

class ConnectProcedure : public ::testing::Test {
protected:
    void SetUp() override {
        install_proxy_store(store);
        shared->set_proxy_port(4242);
    }
    void TearDown() override { restore_system_proxy(); }

    // Probes scripted by `probes`; the exit lookup records whom it would ask and fails.
    ConnectOptions options(std::shared_ptr<FakeProbes> probes) {
        ConnectOptions o;
        o.probe = [probes](ServerConfig c) { return fake_probe(probes, std::move(c)); };
        // The dialer notes the server and target, then fails, so no exit lookup leaves the process
        // and the tests can still see through which server it was attempted. It captures the
        // fixture, so the options must not outlive it.
        o.exit_lookup.dialer = [this](const ServerConfig& s, const TargetAddress& target) {
            exit_lookups.push_back(s.address + " -> " + target.host + ":" + std::to_string(target.port));
            return no_network();
        };
        return o;
    }

    Task<void> connect(const ServerConfig& chosen, std::shared_ptr<FakeProbes> probes) {
        const std::uint64_t g = shared->supersede_connect();
        return run_connect_procedure(chosen, shared, upstream, g, options(std::move(probes)));
    }

    // Runs the task alongside the caller on the same loop. The returned gate is what callers wait
    // on for its end, so two procedures can overlap inside one test coroutine.
    std::shared_ptr<Gate> start(Task<void> task) { return testing::start_task(io, std::move(task)); }

    // A connect to "a" whose probe waits for `release_older` is overtaken by a connect to
    // "b" that succeeds; then the older probe ends and the older procedure runs out.
    void run_overtaken_connect(const std::shared_ptr<FakeProbes>& older, const std::shared_ptr<Gate>& release_older) {
        older->all_started = std::make_shared<Gate>(io.get_executor());
        older->expect_started = 1;
        auto newer = std::make_shared<FakeProbes>();
        newer->by_address["b"].result = 7u;

        testing::run_task(io, [&]() -> Task<void> {
            // The older connect takes generation 1 and the newer one 2. The older must have
            // started its probe before the newer is created; otherwise it could find itself out of
            // date at the very beginning and write nothing, which is a different case with its own
            // test.
            auto older_done = start(connect(server("a", 1), older));
            co_await older->all_started->wait();
            co_await start(connect(server("b", 2), newer))->wait();
            release_older->open();
            co_await older_done->wait();
        }());
    }

    void disconnect() { apply_disconnect(*shared, *upstream); }

    // Keeps only the connect procedure's lines, so the exact list comparisons do not depend on
    // what else is written to the same log.
    std::vector<std::string> connect_log() const {
        std::vector<std::string> out;
        for (auto& line : testing::log_messages(data.file("log.txt").string())) {
            if (line.starts_with("connect: ")) out.push_back(line);
        }
        return out;
    }

    // Requires both the applied flag and the stored address, since either one alone could be left
    // over from a set that was only half done or already undone.
    bool proxy_pointed_here() const {
        auto value = store->get(std::string(proxy_values::server));
        return proxy_applied && value && *value == MemoryProxyStore::Value(std::string("127.0.0.1:4242"));
    }

    testing::TempDataDir data;
    std::shared_ptr<MemoryProxyStore> store = std::make_shared<MemoryProxyStore>();
    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
    std::shared_ptr<ActiveUpstream> upstream = std::make_shared<ActiveUpstream>();
    std::vector<std::string> exit_lookups;
    // Declared last and so destroyed first: handlers and suspended coroutines still held by the
    // loop go away while the shared state, the upstream and the proxy store they may refer to are
    // alive.
    asio::io_context io;
};

TEST_F(ConnectProcedure, EarliestWorkingCandidateInOrderWinsEvenWhenALaterOneAnswersFirst) {
    Catalogue catalogue;
    for (int i = 0; i < 10; ++i) catalogue.push_back(server("s" + std::to_string(i), 1000 + i));
    shared->replace_catalogue(catalogue);
    testing::record_latencies(*shared, {k_unmeasured, k_unmeasured, k_unmeasured, 40, k_unmeasured, k_unmeasured,
                                        k_unmeasured, 20});
    shared->traffic()->up = 5;
    shared->traffic()->down = 6;

    auto probes = std::make_shared<FakeProbes>();
    auto three_done = std::make_shared<Gate>(io.get_executor());
    probes->by_address["s3"] = {40u, nullptr, three_done};
    probes->by_address["s7"] = {20u, three_done, nullptr};
    testing::run_task(io, connect(server("dead", 9), probes));

    EXPECT_EQ(probes->started, (std::vector<std::string>{"dead", "s7", "s3", "s0", "s1", "s2"}));
    const auto finished_at = [&](const char* a) {
        return std::find(probes->finished.begin(), probes->finished.end(), a) - probes->finished.begin();
    };
    EXPECT_LT(finished_at("s3"), finished_at("s7"));

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, ConnState::connected());
    ASSERT_TRUE(status.server.has_value());
    EXPECT_EQ(status.server->address, "s7");
    EXPECT_EQ(status.latency_ms, 20u);
    EXPECT_FALSE(status.last_error.has_value());
    ASSERT_TRUE(upstream->get());
    EXPECT_EQ(upstream->get()->address, "s7");
    EXPECT_EQ(shared->traffic()->up, 0u);
    EXPECT_EQ(shared->traffic()->down, 0u);
    EXPECT_TRUE(proxy_pointed_here());
    EXPECT_EQ(exit_lookups, (std::vector<std::string>{"s7 -> www.cloudflare.com:443"}));
    EXPECT_EQ(connect_log(), (std::vector<std::string>{
                                 "connect: gen=1 candidates=11 (first: dead:9)",
                                 "connect: wave 6/11 tried \u2014 last_err: s2: refused",
                                 "connect: SUCCESS via s7:1007 (20 ms)",
                             }));
}

TEST_F(ConnectProcedure, EveryCandidateDeadEndsInErrorAndKeepsThePreviousUpstream) {
    Catalogue catalogue;
    for (int i = 0; i < 7; ++i) catalogue.push_back(server("s" + std::to_string(i), 1000 + i));
    shared->replace_catalogue(catalogue);
    auto previous = std::make_shared<const ServerConfig>(server("previous", 1));
    upstream->set(previous);

    auto probes = std::make_shared<FakeProbes>();
    probes->by_address["s4"].result = Error::timeout("probe timeout");
    probes->by_address["s6"].result = Error::invalid_data("bad probe status");
    testing::run_task(io, connect(server("c", 9), probes));

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, ConnState::error("8 of 8 candidates failed \u2014 last: s6: bad probe status"));
    EXPECT_EQ(status.last_error, "s6: bad probe status");
    ASSERT_TRUE(status.server.has_value());
    EXPECT_EQ(status.server->address, "c");
    EXPECT_EQ(upstream->get(), previous);
    EXPECT_FALSE(proxy_applied);
    EXPECT_TRUE(exit_lookups.empty());
    EXPECT_EQ(connect_log(), (std::vector<std::string>{
                                 "connect: gen=1 candidates=8 (first: c:9)",
                                 "connect: wave 6/8 tried \u2014 last_err: s4: probe timeout",
                                 "connect: wave 8/8 tried \u2014 last_err: s6: bad probe status",
                                 "connect: FAILED \u2014 8/8 candidates dead; last: s6: bad probe status",
                             }));
}

struct DisconnectCase {
    const char* name;
    int others;           // catalogue entries besides the chosen server
    bool chosen_works;
    ConnState state;      // after the procedure has ended
    std::optional<std::string> last_error;
    std::size_t probes_started;
};
// Test names in CTest show the case name instead of its bytes.
inline void PrintTo(const DisconnectCase& c, std::ostream* out) { *out << c.name; }

class DisconnectDuringWave : public ConnectProcedure, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectDuringWave, DiscardsSuccessButStillReportsFailure) {
    const DisconnectCase& c = GetParam();
    Catalogue catalogue;
    for (int i = 0; i < c.others; ++i) catalogue.push_back(server("s" + std::to_string(i), 1000 + i));
    shared->replace_catalogue(catalogue);

    auto probes = std::make_shared<FakeProbes>();
    auto release = std::make_shared<Gate>(io.get_executor());
    probes->all_started = std::make_shared<Gate>(io.get_executor());
    probes->expect_started = std::min<std::size_t>(k_wave_size, 1 + c.others);
    probes->by_address["c"].result = c.chosen_works ? Result<std::uint32_t>(5u) : Error::other("refused");
    for (int i = -1; i < c.others; ++i) probes->by_address[i < 0 ? "c" : "s" + std::to_string(i)].wait_for = release;

    testing::run_task(io, [&]() -> Task<void> {
        auto done = start(connect(server("c", 9), probes));
        co_await probes->all_started->wait();
        EXPECT_EQ(shared->status().state, ConnState::connecting());
        disconnect();
        release->open();
        co_await done->wait();
    }());

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.last_error, c.last_error);
    EXPECT_EQ(probes->started.size(), c.probes_started);
    EXPECT_FALSE(upstream->get());
    EXPECT_FALSE(proxy_applied);
    EXPECT_TRUE(exit_lookups.empty());
    for (const auto& line : connect_log()) EXPECT_FALSE(line.starts_with("connect: SUCCESS")) << line;
}

// In the first row the probe succeeds, but the result is out of date and is dropped, so Idle
// stays. In the second the only wave fails, and the error replaces the Idle that the disconnect
// wrote. In the third, six of seven candidates fail: last_error is recorded, but the generation
// check prevents a second wave, so the seventh is not probed and the state remains Idle.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectDuringWave,
    ::testing::Values(
        DisconnectCase{"winner_discarded", 0, true, ConnState::idle(), std::nullopt, 1},
        DisconnectCase{"last_wave_failure_still_ends_in_error", 0, false,
                       ConnState::error("1 of 1 candidates failed \u2014 last: c: refused"), "c: refused", 1},
        DisconnectCase{"failed_wave_reported_but_no_further_wave", 6, false, ConnState::idle(), "s4: refused", 6}),
    [](const ::testing::TestParamInfo<DisconnectCase>& param_info) { return std::string(param_info.param.name); });

// A disconnect or the exit moves the generation on and restores the proxy settings, on
// another thread than the procedure's. One that comes after the procedure has written
// Connected (its notification is that moment) and before it sets the proxy must still leave
// the settings as the user had them.
TEST_F(ConnectProcedure, RestoreRightAfterTheConnectedStatusIsNotUndoneByTheSet) {
    auto probes = std::make_shared<FakeProbes>();
    probes->by_address["c"].result = 5u;
    bool restored = false;
    shared->set_notifier([&] {
        if (restored || shared->status().state != ConnState::connected()) return;
        restored = true;
        shared->supersede_connect();
        restore_system_proxy();
    });
    testing::run_task(io, connect(server("c", 9), probes));
    shared->set_notifier({});

    EXPECT_TRUE(restored);
    EXPECT_FALSE(proxy_applied);
    EXPECT_TRUE(store->values().empty());
}

// The engine thread handles a Disconnect (or a newer Connect) while the task of a Connect it
// has just started still waits for its turn on the loop: that task must leave what the newer
// command wrote, since nothing would ever end a Connecting it put back.
TEST_F(ConnectProcedure, OutOfDateBeforeItStartsWritesNothing) {
    EngineStatus idle;
    idle.last_error = "s1: refused";
    shared->set_status(idle);
    const std::uint64_t g = shared->supersede_connect();
    shared->supersede_connect();  // the Disconnect
    auto probes = std::make_shared<FakeProbes>();
    probes->by_address["c"].result = 5u;
    testing::run_task(io, run_connect_procedure(server("c", 9), shared, upstream, g, options(probes)));

    EXPECT_EQ(shared->status(), idle);
    EXPECT_TRUE(probes->started.empty());
    EXPECT_FALSE(upstream->get());
    EXPECT_FALSE(proxy_applied);
}

// A Disconnect that the engine thread handles while a winner's success path runs on a worker
// loop: the success must take effect whole before it, or not at all, never Connected with no
// tunnel behind it or a tunnel left live behind Idle. The test holds the status lock as the
// winner's probe ends; a success path that sets the upstream before it takes that lock shows
// it within the wait, one that takes the lock first does not. Then, still holding the lock,
// the test does what apply_disconnect does under it, and lets go.
TEST_F(ConnectProcedure, DisconnectDuringTheSuccessPathEndsIdleWithNoUpstream) {
    auto probes = std::make_shared<FakeProbes>();
    auto release = std::make_shared<Gate>(io.get_executor());
    auto probe_done = std::make_shared<testing::Latch>();
    probes->by_address["c"] = {.result = 5u, .wait_for = release, .tell_test_when_done = probe_done};
    std::thread connecting([&] { testing::run_task(io, connect(server("c", 9), probes)); });
    for (int i = 0; i < 1000 && shared->status().state != ConnState::connecting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)shared->update_status([&](EngineStatus& status) {
        asio::post(io, [release] { release->open(); });
        EXPECT_TRUE(probe_done->wait());
        for (int i = 0; i < 50 && !upstream->get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(upstream->get()) << "set before the status lock was taken";
        shared->supersede_connect();
        upstream->clear();
        status = EngineStatus{};
        return true;
    });
    connecting.join();

    EXPECT_EQ(shared->status().state, ConnState::idle());
    EXPECT_FALSE(upstream->get());
    EXPECT_FALSE(proxy_applied);
}

TEST_F(ConnectProcedure, ConnectDuringConnectLetsOnlyTheNewerOneSucceed) {
    auto older = std::make_shared<FakeProbes>();
    auto release_older = std::make_shared<Gate>(io.get_executor());
    older->by_address["a"] = {5u, release_older, nullptr};
    run_overtaken_connect(older, release_older);

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, ConnState::connected());
    ASSERT_TRUE(status.server.has_value());
    EXPECT_EQ(status.server->address, "b");
    EXPECT_EQ(status.latency_ms, 7u);
    ASSERT_TRUE(upstream->get());
    EXPECT_EQ(upstream->get()->address, "b");
    EXPECT_EQ(exit_lookups, (std::vector<std::string>{"b -> www.cloudflare.com:443"}));
}

TEST_F(ConnectProcedure, OlderConnectsFailureShowsUntilTheNewerOneEnds) {
    auto older = std::make_shared<FakeProbes>();
    auto release_older = std::make_shared<Gate>(io.get_executor());
    older->by_address["a"].wait_for = release_older;
    older->all_started = std::make_shared<Gate>(io.get_executor());
    older->expect_started = 1;
    auto newer = std::make_shared<FakeProbes>();
    auto release_newer = std::make_shared<Gate>(io.get_executor());
    newer->by_address["b"] = {7u, release_newer, nullptr};
    newer->all_started = std::make_shared<Gate>(io.get_executor());
    newer->expect_started = 1;

    testing::run_task(io, [&]() -> Task<void> {
        auto older_done = start(connect(server("a", 1), older));
        co_await older->all_started->wait();
        auto newer_done = start(connect(server("b", 2), newer));
        co_await newer->all_started->wait();
        EXPECT_EQ(shared->status().server->address, "b");
        release_older->open();
        co_await older_done->wait();
        EXPECT_EQ(shared->status().state, ConnState::error("1 of 1 candidates failed \u2014 last: a: refused"));
        release_newer->open();
        co_await newer_done->wait();
    }());

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, ConnState::connected());
    EXPECT_EQ(status.server->address, "b");
    EXPECT_FALSE(status.last_error.has_value());
    EXPECT_EQ(connect_log(), (std::vector<std::string>{
                                 "connect: gen=1 candidates=1 (first: a:1)",
                                 "connect: gen=2 candidates=1 (first: b:2)",
                                 "connect: wave 1/1 tried \u2014 last_err: a: refused",
                                 "connect: FAILED \u2014 1/1 candidates dead; last: a: refused",
                                 "connect: wave 1/1 tried \u2014 last_err: no candidates",
                                 "connect: SUCCESS via b:2 (7 ms)",
                             }));
}

TEST_F(ConnectProcedure, OlderConnectsLateFailureLeavesTheNewerConnectionStanding) {
    auto older = std::make_shared<FakeProbes>();
    auto release_older = std::make_shared<Gate>(io.get_executor());
    older->by_address["a"].wait_for = release_older;
    run_overtaken_connect(older, release_older);

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, ConnState::connected());
    EXPECT_EQ(status.server->address, "b");
    EXPECT_FALSE(status.last_error.has_value());
    EXPECT_TRUE(proxy_pointed_here());
    EXPECT_EQ(connect_log().back(), "connect: FAILED \u2014 1/1 candidates dead; last: a: refused");
}

// The probe itself, against scripted answers on real sockets: the tunnel is a direct TCP
// connection to the responder.
TunnelDialer direct_to(std::uint16_t port) {
    return [port](const ServerConfig&, const TargetAddress&) { return tcp_connect("127.0.0.1", port, 8000ms); };
}

struct AnswerCase {
    const char* name;
    std::string reply;
    // With the connection held open, a verdict has to come from the bytes received so far or from
    // the time limit. With it closed, the end of the stream can decide as well.
    bool hold;  // keep the connection open after the reply
    std::optional<std::string> error;  // none: success
};
inline void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ProbeAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProbeAnswer, Verdict) {
    const AnswerCase& c = GetParam();
    testing::HttpResponder responder("127.0.0.1", 0, c.reply, c.hold);
    asio::io_context io;
    const Result<std::uint32_t> result = testing::run_task(
        io, probe_candidate(server("127.0.0.1", 1), {std::string(k_probe_host), 80}, direct_to(responder.port())));
    if (c.error) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, *c.error);
    } else {
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(result.ok()) << result.error().text;
    }
    ASSERT_EQ(responder.requests().size(), 1u);
    // Path and host are spelled out here, not taken from the constants, so a change to either
    // constant shows up as a failure.
    EXPECT_EQ(responder.requests()[0], plain_get_request("/generate_204", "connectivitycheck.gstatic.com"));
}

// An unfinished status line is enough for a 204, even with 9000 further bytes and no end of line,
// but a 302 cut off before its CRLF counts as a bad response. Silence has two outcomes: a closed
// connection gives "bad probe response", an open one runs into the time limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeAnswer,
    ::testing::Values(
        AnswerCase{"status_302_with_crlf", "HTTP/1.1 302 Found\r\n", true, std::nullopt},
        AnswerCase{"status_404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, "bad probe status"},
        AnswerCase{"not_http_then_eof", "SSH-2.0-OpenSSH_9.2\r\n", false, "bad probe response"},
        AnswerCase{"status_204_without_crlf_then_close", "HTTP/1.1 204 No Content", false, std::nullopt},
        AnswerCase{"status_302_without_crlf_then_close", "HTTP/1.1 302 Found", false, "bad probe response"},
        AnswerCase{"code_only_in_reason", "HTTP/1.1 403 Forbidden 200\r\n", true, std::nullopt},
        AnswerCase{"long_first_line_204_decided_without_eof", "HTTP/1.1 204 " + std::string(9000, 'x'), true,
                   std::nullopt},
        AnswerCase{"close_without_answer", "", false, "bad probe response"},
        AnswerCase{"accepts_and_never_answers", "", true, "probe timeout"}),
    [](const ::testing::TestParamInfo<AnswerCase>& param_info) { return std::string(param_info.param.name); });

Task<Result<StreamPtr>> dial_that_hangs() {
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    // The tuple form returns a cancellation as a value and does not throw it. The text after it
    // must not reach the test, which expects the probe's own timeout error.
    co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return Error::other("test: woke up");
}

TEST(Probe, DialErrorIsTheResultAndAHangingDialEndsAtTheProbeLimit) {
    asio::io_context io;
    const auto failing = [](const ServerConfig&, const TargetAddress&) -> Task<Result<StreamPtr>> {
        co_return Error::other("ss: bad salt");
    };
    // The dialer's error has to come back unchanged, with no prefix added. Neither dialer looks at
    // the target, so "h" is never resolved.
    Result<std::uint32_t> failed = testing::run_task(io, probe_candidate(server("x", 1), {"h", 80}, failing));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "ss: bad salt");

    const auto hanging = [](const ServerConfig&, const TargetAddress&) { return dial_that_hangs(); };
    Result<std::uint32_t> hung = testing::run_task(io, probe_candidate(server("x", 1), {"h", 80}, hanging));
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error(), Error::timeout("probe timeout"));
}

// A whole connect through real peers. The hosts file maps the probe host and the exit-info
// host to responders on 127.0.0.2:80 and 127.0.0.3:443; v2ray needs the same mapping in its
// own table.
constexpr const char* k_vless_id = "0b3f4a52-7d1e-4c8a-9f60-2a1d5e6c7b88";

class V2rayForProbes {
public:
    // Two VLESS inbounds: "good" goes where the names point, "bad" always to `bad_target`.
    Status start(const std::string& bad_target) {
        using nlohmann::json;
        // A port picked as free can be taken by another process before v2ray binds it. Each
        // attempt therefore picks new ports and writes a new configuration.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::vector<std::uint16_t> ports = peers::pick_free_ports(2);
            good_port = ports[0];
            bad_port = ports[1];
            const auto inbound = [](const char* tag, std::uint16_t port) {
                return json{{"tag", tag},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"protocol", "vless"},
                            {"settings", {{"clients", json::array({{{"id", k_vless_id}}})}, {"decryption", "none"}}},
                            {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}};
            };
            // The good inbound matches no routing rule and takes the first outbound, which
            // resolves names through the hosts table above it. The rule sends the bad inbound to
            // the second outbound, whose redirect replaces whatever target was asked for.
            const json config = {
                {"log", {{"loglevel", "warning"}}},
                {"dns",
                 {{"hosts",
                   {{std::string(k_probe_host), testing::k_probe_ip},
                    {std::string(k_exit_info_host), testing::k_exit_info_ip}}}}},
                {"inbounds", json::array({inbound("good", good_port), inbound("bad", bad_port)})},
                {"outbounds",
                 json::array({{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}},
                              {{"tag", "fixed"}, {"protocol", "freedom"}, {"settings", {{"redirect", bad_target}}}}})},
                {"routing", {{"rules", json::array({{{"type", "field"}, {"inboundTag", {"bad"}}, {"outboundTag", "fixed"}}})}}},
            };
            // The stream is a temporary, so the file is flushed and closed by the end of this
            // statement, before v2ray starts to read it.
            std::ofstream(dir / "v2ray.json") << config.dump(2);
            process = peers::ChildProcess::start({"v2ray", "-config", (dir / "v2ray.json").string()}, dir / "v2ray.log");
            if (peers::wait_for_listener(good_port, process, 10s) && peers::wait_for_listener(bad_port, process, 10s))
                return {};
            process.stop();
        }
        return Error::other("v2ray did not start: " + process.log_tail());
    }

    ServerConfig link(std::uint16_t port, const std::string& name) const {
        ServerConfig s = server("127.0.0.1", port, "vless");
        s.name = name;
        s.credential = k_vless_id;
        return s;
    }

    peers::TempDir dir;
    // Declared after the directory and so destroyed before it, while the configuration and log
    // files it was started with still exist.
    peers::ChildProcess process;
    std::uint16_t good_port = 0;
    std::uint16_t bad_port = 0;
};

TEST_F(ConnectProcedure, RealPeersAndDeadCandidatesEndConnectedThroughTheFirstWorkingOne) {
    if (!testing::IsolatedNetwork::hosts_mapped()) GTEST_SKIP() << "no local host mapping: " << testing::IsolatedNetwork::why_not();
    for (const char* program : {"ss-server", "v2ray"}) {
        if (!peers::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    const std::string k_no_content = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    testing::HttpResponder probe_host(testing::k_probe_ip, 80, k_no_content);
    testing::HttpResponder not_found("127.0.0.4", 80, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    const testing::TestPki pki = testing::make_test_pki(std::string(k_exit_info_host));
    testing::TlsResponder exit_host(
        testing::k_exit_info_ip, 443, pki.server,
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nfl=1\r\nip=198.51.100.7\r\nloc=NL\r\n"});

    peers::PeerLab lab(1);
    for (auto kind : {peers::PeerKind::ss_aes_256_gcm, peers::PeerKind::ss_aes_128_gcm}) {
        const Status ss_up = lab.ensure(kind);
        ASSERT_TRUE(ss_up.ok()) << ss_up.error().text;
    }
    V2rayForProbes v2ray;
    const Status v2ray_up = v2ray.start("127.0.0.4:80");
    ASSERT_TRUE(v2ray_up.ok()) << v2ray_up.error().text;

    const ServerConfig ss_good = *parse_share_link(lab.share_link(peers::PeerKind::ss_aes_256_gcm));
    // Another server: a wrong password for the same one would be the same candidate.
    const ServerConfig ss_stalls = *parse_share_link(lab.share_link(peers::PeerKind::ss_aes_128_gcm, true));
    const ServerConfig closed = server("127.0.0.1", peers::pick_free_port());
    // Candidate order by latency: closed (chosen), v2ray to 404, ss with a wrong password
    // (ss-server stalls), ss, v2ray; the copy of the chosen server is dropped.
    shared->replace_catalogue({v2ray.link(v2ray.good_port, "v2ray"), ss_good, v2ray.link(v2ray.bad_port, "v2ray 404"),
                                ss_stalls, closed});
    testing::record_latencies(*shared, {50, 40, 10, 20, 5});

    ConnectOptions options;
    options.exit_lookup.trust = *TrustStore::from_pem(pki.ca.cert_pem());
    const std::uint64_t g = shared->supersede_connect();
    testing::run_task(io, run_connect_procedure(closed, shared, upstream, g, options), 2);

    const EngineStatus status = shared->status();
    EXPECT_EQ(status.state, ConnState::connected()) << status.state.message() << "\n" << v2ray.process.log_tail();
    ASSERT_TRUE(status.server.has_value());
    EXPECT_EQ(*status.server, ss_good);
    EXPECT_TRUE(status.latency_ms.has_value());
    ASSERT_TRUE(upstream->get());
    EXPECT_EQ(*upstream->get(), ss_good);
    EXPECT_TRUE(proxy_pointed_here());
    EXPECT_EQ(status.exit_ip, "198.51.100.7");
    EXPECT_EQ(status.exit_cc, "NL");

    const std::string probe_request = plain_get_request(k_probe_path, k_probe_host);
    ASSERT_EQ(probe_host.requests().size(), 2u);  // ss and v2ray, each through its own tunnel
    for (const auto& request : probe_host.requests()) EXPECT_EQ(request, probe_request);
    EXPECT_EQ(not_found.requests(), (std::vector<std::string>{probe_request}));
    EXPECT_EQ(exit_host.requests(), (std::vector<std::string>{plain_get_request(k_exit_info_path, k_exit_info_host)}));
    const auto log = connect_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "connect: gen=1 candidates=5 (first: 127.0.0.1:" + std::to_string(closed.port) + ")");
    EXPECT_EQ(log[1], "connect: wave 5/5 tried \u2014 last_err: 127.0.0.1: probe timeout");
    EXPECT_TRUE(log[2].starts_with("connect: SUCCESS via 127.0.0.1:" + std::to_string(ss_good.port) + " (")) << log[2];
}

}  // namespace
}  // namespace quillon
