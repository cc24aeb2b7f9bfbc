// Cases that wait out the API's own limits: the 15-second long-poll, the 27 auto-connect
// attempts, and many clients holding connection threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "thread_census.h"
#include "webapi/autoconnect.h"

namespace quillon::api_test {
namespace {

using Clock = std::chrono::steady_clock;
using SlowServer = ApiServer;

// The 40 s client limit leaves room for the server's 15 s wait. The lower bound is 14 s, so a
// slightly early wake-up passes but an immediate reply does not.
TEST_F(SlowServer, AnEmptyQueueAnswersNoneAfterFifteenSeconds) {
    const auto start = Clock::now();
    const HttpReply reply = http_exchange(port, get_head("/api/events?k=" + token()), 40s);
    EXPECT_GE(Clock::now() - start, 14s);
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.body, R"({"kind":"none"})");
}

TEST_F(SlowServer, ManyLongPollsAndTricklersNeitherBlockNorLeak) {
    ASSERT_EQ(http_exchange(port, get_head("/favicon.ico")).status, "200 OK");
    // Connection threads from the request above must be gone before the baseline is read. One
    // still alive would raise threads_before and let a leaked thread go unnoticed at the end.
    ASSERT_TRUE(eventually([] { return threads_named("tarn-http") == 0; }, 10s));
    const std::size_t threads_before = thread_count();
    const std::size_t fds_before = fd_count();

    std::vector<TestSocket> polls;
    for (int i = 0; i < 200; ++i) {
        polls.push_back(TestSocket::connect_to(port));
        ASSERT_TRUE(polls.back().valid());
        polls.back().send_all(get_head("/api/events?k=" + token()));
    }
    std::vector<TestSocket> tricklers;
    for (int i = 0; i < 50; ++i) tricklers.push_back(TestSocket::connect_to(port));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::string head = get_head("/api/events?k=" + token());
        // One byte goes to every trickler per round, about a second apart. Stopping at size - 1
        // holds the last byte back, so no head is ever complete. The pause is cut into 100 ms
        // slices so that clearing the flag ends the thread quickly.
        for (std::size_t sent = 0; trickling && sent < head.size() - 1; ++sent) {
            for (auto& s : tricklers) s.send_all(head.substr(sent, 1));
            for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // 200 long-polls plus 50 tricklers, with one thread held by each connection.
    EXPECT_TRUE(eventually([] { return threads_named("tarn-http") >= 250; }, 20s)) << threads_named("tarn-http");

    for (int i = 0; i < 3; ++i) {
        const HttpReply state = http_exchange(port, "POST /api/getState?k=" + token() + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 5s);
        EXPECT_EQ(state.status, "200 OK") << "getState did not answer while the server was busy";
        EXPECT_TRUE(state.body.starts_with(R"({"features":)"));
        std::this_thread::sleep_for(500ms);
    }

    trickling = false;
    // Must come before the clear below, because the thread walks tricklers by reference.
    trickle.join();
    tricklers.clear();  // their heads never ended: the threads see the close at once
    polls.clear();      // a long-poll holds its thread for its 15 seconds regardless
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before && fd_count() <= fds_before; }, 40s))
        << "threads " << thread_count() << " (before " << threads_before << "), fds " << fd_count() << " (before "
        << fds_before << ")";
    EXPECT_EQ(threads_named("tarn-http"), 0u);
}

class AutoConnectLimit : public ::testing::Test {
protected:
    std::vector<EngineCommand> sent_commands() { return drain_commands(queue); }
    // Returns only once the worker thread is visible. Otherwise a caller's wait for zero
    // tarn-autoconn threads could succeed before the thread had started.
    std::shared_ptr<ApiContext> start() {
        replace_catalogue(*engine, {test_server("ss", "A", "", 1), test_server("ss", "B", "", 2)});
        auto api = std::make_shared<ApiContext>("t", engine, std::make_shared<SharedSettings>(), queue.sender, true);
        ChangeObserver{api}();
        EXPECT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 1; }, 5s));
        return api;
    }

    testing::TempDataDir data;
    std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
    CommandQueue queue = CommandQueue::create();
};

TEST_F(AutoConnectLimit, StillTryingAfterTwentyAttemptsGoneAfterTwentySeven) {
    const auto first = start();
    std::this_thread::sleep_for(6500ms);  // attempt 22 or so
    {
        std::lock_guard lock(engine->latency_mutex);
        // Entries follow catalogue order: A stays unmeasured and B gets 40, so B is the one to
        // connect to.
        engine->latency = {k_unmeasured, 40};
    }
    ASSERT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 0; }, 20s));
    // Takes the first run's Connect out of the queue, so the empty check at the end sees only what
    // the second run sent.
    auto sent = sent_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<EngineCommand::Connect>(sent.at(0).value).server.name, "B");

    // Taken before start(), which returns with the thread already running and part of the 8.1 s
    // used up.
    const auto start_time = Clock::now();
    const auto second = start();
    ASSERT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 0; }, 30s));
    // 27 attempts with 300 ms after each: about 8.1 s.
    EXPECT_GE(Clock::now() - start_time, 7800ms);
    engine->latency = {10, 10};
    // Longer than one 300 ms pause, so a thread still trying would have had time to see the new
    // latencies.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sent_commands().empty()) << "connected after giving up";
}

}  // namespace
}  // namespace quillon::api_test
