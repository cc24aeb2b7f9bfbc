// The latency pass: real TCP connects in chunks of 32, with progress after each chunk; and,
// with a measurement the test holds on one thread, a catalogue replaced during a pass and
// a second pass requested while one runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "engine/endpoints.h"
#include "engine/latency.h"
#include "engine/shared_state_support.h"
#include "net_lab.h"
#include "stream/run_task.h"
#include "support/process.h"

QUILLON_ISOLATED_NETWORK_TESTS;

namespace quillon {
namespace {

using testing::Gate;

ServerConfig server(const std::string& address, std::uint16_t port) {
    ServerConfig s;
    s.protocol = "ss";
    s.address = address;
    s.port = port;
    return s;
}

class LatencyPass : public ::testing::Test {
protected:
    void SetUp() override {
        shared->set_notifier([this] { measured_at_notify.push_back(shared->latency_progress().measured); });
    }

    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
    std::vector<std::uint64_t> measured_at_notify;
    asio::io_context io;
};

TEST_F(LatencyPass, ThirtyThreeServersInTwoChunks) {
    testing::ScriptedServer listener("127.0.0.1", 0, [](int) {});
    Catalogue catalogue(31, server("127.0.0.1", listener.port()));
    catalogue.insert(catalogue.begin() + 7, server("127.0.0.1", peers::pick_free_port()));  // refused
    catalogue.push_back(server("127.0.0.1", listener.port()));                              // the second chunk
    shared->replace_catalogue(catalogue);
    shared->count_measured(99);

    testing::run_task(io, run_latency_pass(shared, MeasureFunction{}));

    EXPECT_EQ(measured_at_notify, (std::vector<std::uint64_t>{32, 33, 33}));
    EXPECT_EQ(shared->latency_progress().total, 33u);
    EXPECT_TRUE(shared->latency_progress().done);
    EXPECT_FALSE(shared->latency_progress().running);
    ASSERT_EQ(shared->catalogue().latency->size(), 33u);
    for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ((*shared->catalogue().latency)[i] == k_unmeasured, i == 7) << i;
}

TEST_F(LatencyPass, UnresolvableNameGetsTheMark) {
    // Outside the private network the lookup would be asked of a real name server.
    if (!testing::IsolatedNetwork::hosts_mapped()) GTEST_SKIP() << "no private network: " << testing::IsolatedNetwork::why_not();
    testing::ScriptedServer listener("127.0.0.1", 0, [](int) {});
    shared->replace_catalogue({server("no-such-host.invalid", 443), server("127.0.0.1", listener.port())});
    testing::run_task(io, run_latency_pass(shared, MeasureFunction{}));
    ASSERT_EQ(shared->catalogue().latency->size(), 2u);
    EXPECT_EQ((*shared->catalogue().latency)[0], k_unmeasured);
    EXPECT_NE((*shared->catalogue().latency)[1], k_unmeasured);
    EXPECT_TRUE(shared->latency_progress().done);
}

// The page marks unmeasured servers dead once a pass is done: a new list must not inherit
// the old list's "done".
TEST_F(LatencyPass, ANewCatalogueIsNotDoneUntilItIsMeasured) {
    testing::run_task(io, run_latency_pass(shared, MeasureFunction{}));
    ASSERT_TRUE(shared->latency_progress().done);
    shared->replace_catalogue({server("127.0.0.1", 1)});
    EXPECT_FALSE(shared->latency_progress().done);
}

// A name server on the isolated network's 127.0.0.1:53 that takes every question and
// answers none, so that a lookup there waits until the resolver gives up.
class SilentNameServer {
public:
    SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SilentNameServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// Lookups run side by side: a name whose server never answers (a blocked name server, say)
// holds up none of the servers after it, which are measured within their own limit.
TEST_F(LatencyPass, ANameWhoseServerNeverAnswersHoldsUpNoOther) {
    if (!testing::IsolatedNetwork::hosts_mapped()) GTEST_SKIP() << "no private network: " << testing::IsolatedNetwork::why_not();
    SilentNameServer name_server;
    ASSERT_TRUE(name_server.bound());
    testing::ScriptedServer listener(testing::k_probe_ip, 0, [](int) {});
    shared->replace_catalogue({server("never-answered.test", 443), server(std::string(k_probe_host), listener.port())});
    testing::run_task(io, run_latency_pass(shared, MeasureFunction{}));
    ASSERT_EQ(shared->catalogue().latency->size(), 2u);
    EXPECT_EQ((*shared->catalogue().latency)[0], k_unmeasured);
    EXPECT_NE((*shared->catalogue().latency)[1], k_unmeasured);
}

TEST_F(LatencyPass, EmptyCatalogueIsDoneAtOnce) {
    shared->replace_catalogue(Catalogue(5));
    testing::latency_pass_at(*shared, 5, true);
    shared->replace_catalogue({});
    testing::run_task(io, run_latency_pass(shared, MeasureFunction{}));
    EXPECT_EQ(measured_at_notify, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(shared->latency_progress().total, 0u);
    EXPECT_TRUE(shared->catalogue().latency->empty());
    EXPECT_TRUE(shared->latency_progress().done);
}

// Measurements that report once `release` opens; `started` opens at the n-th call.
struct HeldMeasurements {
    explicit HeldMeasurements(asio::any_io_executor ex)
        : release(std::make_shared<Gate>(ex)), started(std::make_shared<Gate>(ex)) {}
    std::shared_ptr<Gate> release;
    std::shared_ptr<Gate> started;
    std::size_t open_started_at = 0;
    std::size_t calls = 0;
};

Task<std::optional<std::uint32_t>> held_measurement(std::shared_ptr<HeldMeasurements> held, std::uint32_t ms) {
    if (++held->calls == held->open_started_at) held->started->open();
    co_await held->release->wait();
    co_return ms;
}

// Each server measures as many milliseconds as its port number.
MeasureFunction measure_with(std::shared_ptr<HeldMeasurements> held) {
    return [held](std::string, std::uint16_t port) { return held_measurement(held, port); };
}

// The refresh replaces the catalogue while a pass runs, and its own pass request is dropped:
// the running chunk's results are not stored, the old list's second chunk is never started,
// and the pass goes on over the new list to its end.
TEST_F(LatencyPass, ReplacedCatalogueGetsNoOldResultsAndIsMeasuredNext) {
    shared->replace_catalogue(Catalogue(40, server("old", 1)));
    auto held = std::make_shared<HeldMeasurements>(io.get_executor());
    held->open_started_at = 32;
    std::vector<std::vector<std::uint32_t>> table_at_notify;
    shared->set_notifier([&] {
        table_at_notify.push_back(*shared->catalogue().latency);
    });

    testing::run_task(io, [&]() -> Task<void> {
        auto pass = testing::start_task(io, run_latency_pass(shared, measure_with(held)));
        co_await held->started->wait();
        shared->replace_catalogue(Catalogue(5, server("new", 2)));
        co_await run_latency_pass(shared, measure_with(held));  // the refresh's request, dropped
        held->release->open();
        co_await pass->wait();
    }());

    const std::vector<std::uint32_t> unmeasured(5, k_unmeasured);
    // The old chunk's end, the old round's end, the new list's chunk and the end.
    EXPECT_EQ(table_at_notify, (std::vector<std::vector<std::uint32_t>>{unmeasured, unmeasured,
                                                                       std::vector<std::uint32_t>(5, 2),
                                                                       std::vector<std::uint32_t>(5, 2)}));
    EXPECT_EQ(held->calls, 37u);
    EXPECT_EQ(shared->latency_progress().total, 5u);
    EXPECT_EQ(shared->latency_progress().measured, 5u);
    EXPECT_TRUE(shared->latency_progress().done);
    EXPECT_FALSE(shared->latency_progress().running);
}

TEST_F(LatencyPass, PassRequestedWhileOneRunsIsDropped) {
    shared->replace_catalogue(Catalogue(3, server("a", 7)));
    auto held = std::make_shared<HeldMeasurements>(io.get_executor());
    held->open_started_at = 3;

    testing::run_task(io, [&]() -> Task<void> {
        auto first = testing::start_task(io, run_latency_pass(shared, measure_with(held)));
        co_await held->started->wait();
        co_await run_latency_pass(shared, measure_with(held));  // returns at once
        EXPECT_EQ(held->calls, 3u);
        EXPECT_TRUE(shared->latency_progress().running);
        EXPECT_TRUE(measured_at_notify.empty());
        held->release->open();
        co_await first->wait();
    }());
    EXPECT_EQ(*shared->catalogue().latency, std::vector<std::uint32_t>(3, 7));
    EXPECT_TRUE(shared->latency_progress().done);

    // Once it has ended, the next request runs.
    testing::run_task(io, run_latency_pass(shared, measure_with(held)));
    EXPECT_EQ(held->calls, 6u);
}

}  // namespace
}  // namespace quillon
