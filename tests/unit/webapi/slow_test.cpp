// Cases that wait out the API's own limits: the 15-second long-poll, the 27 auto-connect
// attempts, the limit on reading a request, and many clients holding connections at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// True once the server has closed `socket` without sending anything; false while it is open
// or when a reply arrived.
bool closed_without_reply(const TestSocket& socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A local program that keeps hundreds of connections open, each sending its head a byte at a
// time and replaced as soon as the server drops it, takes neither a thread nor a socket of
// the server per connection, and does not keep the page out. Holders of the token get a
// thread each up to the cap; beyond it they are closed at once.
TEST_F(SlowServer, ManyTricklersNeitherExhaustTheServerNorKeepThePageOut) {
    ASSERT_EQ(http_exchange(port, get_head("/favicon.ico")).status, "200 OK");
    ASSERT_TRUE(eventually([] { return threads_named("tarn-http") == 0; }, 10s));
    const std::size_t threads_before = thread_count();
    const std::size_t fds_before = fd_count();
    constexpr std::size_t k_tricklers = 300;
    constexpr std::size_t k_polls = 20;
    static_assert(k_polls < k_api_max_admitted && 2 * k_polls > k_api_max_admitted);

    const std::string slow_head = get_head("/api/events?k=" + token());
    std::vector<TestSocket> tricklers;
    for (std::size_t i = 0; i < k_tricklers; ++i) {
        tricklers.push_back(TestSocket::connect_to(port));
        ASSERT_TRUE(tricklers.back().valid());
    }
    std::atomic<bool> trickling{true};
    std::atomic<std::size_t> replaced{0};
    std::thread trickle([&] {
        std::vector<std::size_t> sent(k_tricklers, 0);
        while (trickling) {
            for (std::size_t i = 0; i < k_tricklers && trickling; ++i) {
                if (closed_without_reply(tricklers[i])) {
                    tricklers[i] = TestSocket::connect_to(port);
                    sent[i] = 0;
                    ++replaced;
                }
                if (sent[i] + 1 < slow_head.size() && tricklers[i].send_all(slow_head.substr(sent[i], 1))) ++sent[i];
            }
            std::this_thread::sleep_for(1s);
        }
    });

    std::vector<TestSocket> polls;
    for (std::size_t i = 0; i < k_polls; ++i) {
        polls.push_back(TestSocket::connect_to(port));
        ASSERT_TRUE(polls.back().valid());
        polls.back().send_all(get_head("/api/events?k=" + token()));
    }
    EXPECT_TRUE(eventually([] { return threads_named("tarn-http") == k_polls; }, 10s)) << threads_named("tarn-http");
    EXPECT_TRUE(eventually([&] { return replaced >= k_tricklers; }, 15s)) << "the server kept every trickler";

    std::size_t peak_threads = 0, peak_fds = 0;
    for (int i = 0; i < 3; ++i) {
        const HttpReply state = http_exchange(port, "POST /api/getState?k=" + token() + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 5s);
        EXPECT_EQ(state.status, "200 OK") << "getState did not answer while the server was busy";
        EXPECT_TRUE(state.body.starts_with(R"({"features":)"));
        peak_threads = std::max(peak_threads, thread_count());
        peak_fds = std::max(peak_fds, fd_count());
        std::this_thread::sleep_for(500ms);
    }
    // This process holds both ends: the test's own sockets, and the server's, which are at
    // most the waiting and the admitted ones. The threads: the polls', one for an answer, the
    // trickling one.
    EXPECT_LE(peak_fds, fds_before + k_tricklers + k_polls + k_api_max_waiting + k_api_max_admitted + 8);
    EXPECT_LE(peak_threads, threads_before + k_polls + 1 + 1 + 2);

    // More holders of the token than the cap: the excess is closed at once.
    for (std::size_t i = 0; i < k_polls; ++i) {
        polls.push_back(TestSocket::connect_to(port));
        ASSERT_TRUE(polls.back().valid());
        polls.back().send_all(get_head("/api/events?k=" + token()));
    }
    const auto refused = [&] {
        return static_cast<std::size_t>(std::count_if(polls.begin(), polls.end(), closed_without_reply));
    };
    EXPECT_TRUE(eventually([&] { return refused() == 2 * k_polls - k_api_max_admitted; }, 10s)) << refused();
    EXPECT_EQ(threads_named("tarn-http"), k_api_max_admitted);

    trickling = false;
    trickle.join();
    tricklers.clear();
    polls.clear();  // a long-poll holds its thread for its 15 seconds regardless
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before && fd_count() <= fds_before; }, 40s))
        << "threads " << thread_count() << " (before " << threads_before << "), fds " << fd_count() << " (before "
        << fds_before << ")";
    EXPECT_EQ(threads_named("tarn-http"), 0u);
}

// The limit holds for the whole head, not for each read: a client that sends a byte every
// half second is dropped once the limit has passed, long before its head is complete.
TEST_F(SlowServer, AHeadTrickledInIsDroppedAtTheRequestLimit) {
    const std::string head = "POST /api/getState?k=" + token() + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_GT(static_cast<long>(head.size()) * 500ms, 2 * k_api_request_limit);
    TestSocket socket = TestSocket::connect_to(port);
    ASSERT_TRUE(socket.valid());
    std::size_t sent = 0;
    TestSocket::ReadResult got;
    while (sent < head.size() && !got.closed() && got.data.empty()) {
        if (!socket.send_all(head.substr(sent, 1))) break;
        ++sent;
        got = socket.read_to_end(500ms);  // a pause, cut short when the server closes
    }
    EXPECT_TRUE(got.closed()) << "still open after " << sent << " of " << head.size() << " bytes";
    EXPECT_EQ(got.data, "") << "the trickled request was answered";
    EXPECT_LT(sent, head.size());
}

class AutoConnectLimit : public ::testing::Test {
protected:
    std::vector<EngineCommand> sent_commands() { return drain_commands(queue); }
    std::shared_ptr<ApiContext> start() {
        engine->replace_catalogue({test_server("ss", "A", "", 1), test_server("ss", "B", "", 2)});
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
    testing::record_latencies(*engine, {k_unmeasured, 40});
    ASSERT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 0; }, 20s));
    auto sent = sent_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<EngineCommand::Connect>(sent.at(0).value).server.name, "B");

    const auto start_time = Clock::now();
    const auto second = start();
    ASSERT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 0; }, 30s));
    // 27 attempts with 300 ms after each: about 8.1 s.
    EXPECT_GE(Clock::now() - start_time, 7800ms);
    testing::record_latencies(*engine, {10, 10});
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sent_commands().empty()) << "connected after giving up";
}

}  // namespace
}  // namespace quillon::api_test
