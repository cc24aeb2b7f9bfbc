// The event queue and its long-poll, the ChangeObserver's change detection and the
// one-shot auto-connect.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "thread_census.h"
#include "webapi/autoconnect.h"
#include "webapi/events.h"
#include "webapi/records.h"

namespace quillon::api_test {
namespace {

using EventsSuite = ApiServer;

// Copies the records in queue order and clears the queue under one lock, so a push from another
// thread lands either in this result or in the next one. Tests use it both to read events and to
// start again from an empty queue.
std::vector<std::string> drain(ApiContext& context) {
    std::lock_guard lock(context.events.mutex);
    std::vector<std::string> out(context.events.records.begin(), context.events.records.end());
    context.events.records.clear();
    return out;
}

TEST_F(EventsSuite, PushDuringALongPollAnswersAtOnce) {
    TestSocket poll = TestSocket::connect_to(port);
    poll.send_all(get_head("/api/events?k=" + token()));
    // A thread of this name is the sign that the server has taken the connection. It does not show
    // that the request has reached its wait, hence the pause that follows. Pushed too early, the
    // event would be answered straight from the queue and the wake-up would not be exercised.
    ASSERT_TRUE(eventually([] { return threads_named("tarn-http") >= 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    push_event(*api, R"({"kind":"test"})");
    // Well before the 15-second limit: the push woke the waiting poll.
    const auto got = poll.read_to_end(5s);
    ASSERT_FALSE(got.timed_out) << "the long-poll did not wake up";
    const HttpReply reply = parse_reply(got.data, got.closed());
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"kind":"test"})");
}

// A child process started while a connection is open must not hold the connection open
// after its response.
TEST_F(EventsSuite, AChildProcessDoesNotKeepAConnectionOpen) {
    TestSocket poll = TestSocket::connect_to(port);
    poll.send_all(get_head("/api/events?k=" + token()));
    ASSERT_TRUE(eventually([] { return threads_named("tarn-http") >= 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    pid_t child = -1;
    char sleep_path[] = "/bin/sleep";
    // The child outlives the 10 seconds allowed for the read, so a connection it held open shows
    // up as a timeout and is not ended by the child's own exit.
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // The spawn must come while the server's end of the connection is open: a child inherits the
    // descriptors that are not marked close-on-exec, and no file actions are given here to close
    // them.
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    push_event(*api, R"({"kind":"test"})");
    // The end of the stream arrives once the last descriptor of the server's end is closed. The
    // read therefore has to finish before the kill, which would close an inherited copy and hide
    // it. The checks wait until the child is reaped, so a failure there leaves no process behind.
    const auto got = poll.read_to_end(10s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(got.timed_out) << "the connection stayed open while the child lived";
    EXPECT_EQ(parse_reply(got.data, got.closed()).body, R"({"kind":"test"})");
}

// The queue holds 17 records and drops from the front: of n = 0 to 17, the push of 17 pushes out
// 0. Each poll takes one record, so 17 requests return 1 to 17 in order.
TEST_F(EventsSuite, EighteenPushesLeaveTheNewestSeventeenOldestFirst) {
    for (int i = 0; i < 18; ++i) push_event(*api, R"({"n":)" + std::to_string(i) + "}");
    for (int i = 1; i < 18; ++i) EXPECT_EQ(get("/api/events?k=" + token()).body, R"({"n":)" + std::to_string(i) + "}");
    // The queue is inspected directly, since one more poll would find nothing and wait out its
    // time limit.
    std::lock_guard lock(api->events.mutex);
    EXPECT_TRUE(api->events.records.empty());
}

// Runs the observer by hand over a context without a server: a test changes the engine, calls
// observer() and drains what that call queued. Change detection happens on the test's own thread,
// so no waiting is needed. The observer's memory of what it has seen lasts for the whole test.
class Observer : public ::testing::Test {
protected:
    void SetUp() override {
        engine->replace_catalogue({test_server("vless", "Alpha", "DE", 443), test_server("ss", "Gamma", "US", 8388)});
    }
    // Edits a copy of the current status and stores it back, so successive changes add up.
    void change(const std::function<void(EngineStatus&)>& edit) {
        EngineStatus status = engine->status();
        edit(status);
        engine->set_status(status);
    }

    testing::TempDataDir data;
    std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
    CommandQueue queue = CommandQueue::create();
    std::shared_ptr<ApiContext> api =
        std::make_shared<ApiContext>("t", engine, std::make_shared<SharedSettings>(), queue.sender, false);
    ChangeObserver observer{api};
};

TEST_F(Observer, BootEventsAndTheFirstRun) {
    queue_boot_events(*api);
    const std::string status = R"({"kind":"status","state":{"error":null,"server":null,"state":"disconnected"}})";
    const std::string servers = R"({"kind":"servers","servers":[{"cc":"DE","id":"s0","name":"Alpha","p":"vless","ping":null},)"
                                R"({"cc":"US","id":"s1","name":"Gamma","p":"ss","ping":null}]})";
    EXPECT_EQ(drain(*api), (std::vector<std::string>{status, servers}));
    observer();  // the first run sees a signature and a revision it has not seen
    EXPECT_EQ(drain(*api), (std::vector<std::string>{status, servers}));
    // The auto-connect decision counts as taken on the first run, even though the option is off
    // here.
    EXPECT_TRUE(api->autoconnect_considered.load());
    observer();
    EXPECT_TRUE(drain(*api).empty());
}

TEST_F(Observer, OneStatusEventPerRelevantChangeAndNoneForOthers) {
    // Uses up the two events of a first run, so that the counts below come from the edits alone.
    observer();
    drain(*api);
    struct Case {
        const char* what;
        std::function<void(EngineStatus&)> edit;
        bool event;
    };
    // The order matters, because the cases build on one status. "same state again" needs the
    // connecting state of the first case, and "server renamed" writes through the optional server
    // that the second case filled.
    const std::vector<Case> cases{
        {"state", [](EngineStatus& s) { s.state = ConnState::connecting(); }, true},
        {"server", [&](EngineStatus& s) { s.server = engine->catalogue()[1]; }, true},
        {"same state again", [](EngineStatus& s) { s.state = ConnState::connecting(); }, false},
        {"latency only", [](EngineStatus& s) { s.latency_ms = 12; }, false},
        {"exit country only", [](EngineStatus& s) { s.exit_cc = "NL"; }, false},
        {"exit address", [](EngineStatus& s) { s.exit_ip = "198.51.100.7"; }, true},
        {"last error", [](EngineStatus& s) { s.last_error = "x: probe timeout"; }, true},
        {"error state", [](EngineStatus& s) { s.state = ConnState::error("a"); }, true},
        {"another error message", [](EngineStatus& s) { s.state = ConnState::error("b"); }, true},
        {"server renamed", [](EngineStatus& s) { s.server->name = "Other"; }, true},
    };
    for (const auto& c : cases) {
        change(c.edit);
        observer();
        const auto events = drain(*api);
        ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.what;
        if (c.event) {
            EXPECT_TRUE(events[0].starts_with(R"({"kind":"status",)")) << c.what;
        }
    }
    // Latency and counter changes alone are no status change either.
    testing::record_latencies(*engine, {5});
    testing::latency_pass_at(*engine, 1, true);
    observer();
    EXPECT_TRUE(drain(*api).empty());

    // The new list raises the revision but leaves the status alone, so a single servers event is
    // expected.
    engine->replace_catalogue({test_server("ss", "Gamma", "US", 8388)});
    observer();
    const auto events = drain(*api);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(R"({"kind":"servers",)"));
}

TEST(StatusSignature, DiffersForEveryWatchedField) {
    EngineStatus base;
    std::vector<EngineStatus> variants(6, base);
    // An error with an empty message must still differ from the default state, so the message
    // alone cannot make up the signature.
    variants[1].state = ConnState::error("");
    variants[2].state = ConnState::error("Idle");
    variants[3].server = test_server("ss", "A", "", 1);
    variants[4].exit_ip = "1.2.3.4";
    variants[5].last_error = "e";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        for (std::size_t j = i + 1; j < variants.size(); ++j) {
            EXPECT_NE(status_signature(variants[i]), status_signature(variants[j])) << i << " " << j;
        }
    }
}

TEST(LowestLatency, EarliestOfEqualLowestAndNeverUnmeasured) {
    EXPECT_EQ(lowest_latency_position({}), std::nullopt);
    EXPECT_EQ(lowest_latency_position({k_unmeasured, k_unmeasured}), std::nullopt);
    // The lowest value, 30, stands at positions 1 and 2, and the first of them wins. In the next
    // line the unmeasured entry is passed over but still counts as a position, which gives 1.
    EXPECT_EQ(lowest_latency_position({50, 30, 30, k_unmeasured}), 1u);
    EXPECT_EQ(lowest_latency_position({k_unmeasured, 7}), 1u);
}

class AutoConnect : public Observer {
protected:
    std::vector<EngineCommand> sent_commands() { return drain_commands(queue); }
    // Waits for the auto-connect thread to end, after which the commands it sent can be counted
    // without a race. Returns false if it still runs after 20 seconds.
    bool autoconn_done() {
        return eventually([] { return threads_named("tarn-autoconn") == 0; }, 20s);
    }
};

TEST_F(AutoConnect, ConnectsToTheEarliestOfTheFastestOnceAnyLatencyIsKnown) {
    engine->replace_catalogue({test_server("ss", "A", "", 1), test_server("ss", "B", "", 2), test_server("ss", "C", "", 3)});
    // Must be set before the first observer() call, which decides once whether to start the
    // thread.
    api->auto_enabled = true;
    observer();
    EXPECT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 1; }, 5s));
    std::this_thread::sleep_for(1s);  // a few empty attempts first
    testing::record_latencies(*engine, {50, 30, 30});
    ASSERT_TRUE(autoconn_done());
    const auto sent = sent_commands();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<EngineCommand::Connect>(sent[0].value));
    EXPECT_EQ(std::get<EngineCommand::Connect>(sent[0].value).server.name, "B");

    // Once per run: a later revision starts nothing.
    engine->replace_catalogue({test_server("ss", "A", "", 1)});
    testing::record_latencies(*engine, {1});
    observer();
    EXPECT_EQ(threads_named("tarn-autoconn"), 0u);
    EXPECT_TRUE(sent_commands().empty());
}

// While it waits for a first measurement, the user switches Auto-Connect off, or connects
// or disconnects by hand (either moves the engine's generation on): the user's choice stands.
TEST_F(AutoConnect, NothingWhenTheUserActsWhileItWaits) {
    const std::vector<std::pair<const char*, std::function<void(ApiContext&)>>> acts{
        {"switched off", [](ApiContext& context) { context.auto_enabled = false; }},
        {"connect or disconnect", [](ApiContext& context) { context.engine->supersede_connect(); }},
    };
    for (const auto& [name, act] : acts) {
        SCOPED_TRACE(name);
        // Each case needs its own context, because the once-per-run decision is kept there. The
        // engine and the command queue stay shared.
        auto fresh = std::make_shared<ApiContext>("t", engine, std::make_shared<SharedSettings>(), queue.sender, true);
        engine->replace_catalogue({test_server("ss", "A", "", 1)});
        ChangeObserver{fresh}();
        ASSERT_TRUE(eventually([] { return threads_named("tarn-autoconn") == 1; }, 5s));
        // The user's act comes before the measurement; the other way round, the thread could
        // connect before the act took effect.
        act(*fresh);
        testing::record_latencies(*engine, {10});
        ASSERT_TRUE(autoconn_done());
        EXPECT_TRUE(sent_commands().empty());
    }
}

TEST_F(AutoConnect, NothingWhenOffAtTheFirstRevisionOrWhenTheEngineIsBusy) {
    testing::record_latencies(*engine, {10, 20});
    // This run spends the one chance while the option is off, so switching it on afterwards starts
    // nothing, even with a new list and a known latency.
    observer();  // off
    api->auto_enabled = true;
    engine->replace_catalogue({test_server("ss", "A", "", 1)});
    testing::record_latencies(*engine, {10});
    observer();
    EXPECT_EQ(threads_named("tarn-autoconn"), 0u);
    EXPECT_TRUE(sent_commands().empty());

    for (ConnState state : {ConnState::connecting(), ConnState::connected(), ConnState::error("x")}) {
        auto fresh = std::make_shared<ApiContext>("t", engine, std::make_shared<SharedSettings>(), queue.sender, true);
        // A latency is already known here, so the busy state is what holds the connection back.
        change([&](EngineStatus& s) { s.state = state; });
        ChangeObserver{fresh}();
        EXPECT_EQ(threads_named("tarn-autoconn"), 0u);
        EXPECT_TRUE(sent_commands().empty());
    }
}

}  // namespace
}  // namespace quillon::api_test
