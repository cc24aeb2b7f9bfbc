// The engine's shared state, its command queue and the engine thread's command loop.
#include <gtest/gtest.h>
#include <pthread.h>
#ifdef _WIN32
#include <windows.h>
// Missing from this mingw-w64 release's headers; kernel32 has it since Windows 10 1607.
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "engine/command_queue.h"
#include "engine/engine.h"
#include "sysproxy/memory_store.h"
#include "sysproxy/sysproxy.h"
#include "temp_data_dir.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// An error with an empty message still differs from idle, so the variant counts as well as the
// text. Both states share the JSON name "disconnected", so that name alone can't tell a failure
// from idle.
TEST(ConnState, EqualWhenSameVariantAndForErrorSameMessage) {
    EXPECT_EQ(ConnState::idle(), ConnState());
    EXPECT_NE(ConnState::idle(), ConnState::connecting());
    EXPECT_NE(ConnState::idle(), ConnState::error(""));
    EXPECT_EQ(ConnState::error("a"), ConnState::error("a"));
    EXPECT_NE(ConnState::error("a"), ConnState::error("b"));
    EXPECT_EQ(ConnState::error("x").json_name(), "disconnected");
    EXPECT_EQ(ConnState::idle().json_name(), "disconnected");
    EXPECT_EQ(ConnState::disconnecting().json_name(), "disconnecting");
}

TEST(EngineShared, StatusWritesNotifyOnlyWhenANotifierIsInstalled) {
    EngineShared shared;
    int notified = 0;
    EngineStatus status;
    status.state = ConnState::connecting();
    shared.set_status(status);  // before the window exists: no notification
    EXPECT_EQ(shared.status(), status);

    shared.set_notifier([&] { ++notified; });
    status.last_error = "x";
    shared.set_status(status);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(shared.status(), status);

    // An empty function takes the notifier out again. notify_change() must then do nothing, so the
    // count stays at 1.
    shared.set_notifier({});
    shared.notify_change();
    EXPECT_EQ(notified, 1);
}

TEST(EngineShared, ReplacedCatalogueHasAnUnmeasuredLatencyPerServer) {
    EngineShared shared;
    shared.replace_catalogue(Catalogue(2));
    // The first argument is the revision of the list measured, then come position and
    // milliseconds. The first replacement made revision 1, so both values belong to the two-server
    // list and must not survive into revision 2.
    shared.record_latency(1, 0, 1);
    shared.record_latency(1, 1, 2);
    shared.replace_catalogue(Catalogue(3));
    const CatalogueView view = shared.catalogue();
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(*view.latency, (std::vector<std::uint32_t>(3, k_unmeasured)));
    EXPECT_EQ(view.revision, 2u);
}

// Writers replace the list and record latencies while readers take views. Every list of
// revision r holds servers on port r, and every measurement recorded for it is r: a view
// whose table or flag came from another list than its own shows at once.
TEST(EngineShared, ViewsNeverPairATableWithAnotherList) {
    EngineShared shared;
    // Stays below 65536, so the cast of n to a 16-bit port never wraps and each revision has a
    // port of its own.
    constexpr std::uint64_t k_lists = 20000;
    std::atomic<bool> writing{true};
    std::atomic<std::uint64_t> faults{0};
    std::atomic<std::uint64_t> views{0};

    // List lengths run from 1 to 7 (n = 6 gives 7 servers, n = 7 gives 1), so neighbouring
    // revisions differ in length and a table taken from the wrong list usually fails the size
    // check first.
    std::thread writer([&] {
        for (std::uint64_t n = 1; n <= k_lists; ++n) {
            // This list's revision will be n: the writer is the only one replacing.
            shared.replace_catalogue(Catalogue(1 + n % 7, ServerConfig{.port = static_cast<std::uint16_t>(n)}));
            (void)shared.begin_latency_pass();
            shared.begin_latency_round(shared.catalogue());
            // Only even positions are measured: with n = 6 they are 0, 2, 4 and 6 of 7. Position 0
            // is in every list, which is what lets the readers test the done flag against it.
            for (std::size_t i = 0; i < 1 + n % 7; i += 2) shared.record_latency(n, i, static_cast<std::uint32_t>(n));
            // A measurement of the list before lands nowhere.
            shared.record_latency(n - 1, 0, static_cast<std::uint32_t>(n - 1));
            shared.end_latency_round(n);
        }
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // The body runs before the flag is read, so each reader checks at least one view even
            // if the writer has already finished.
            do {
                // One view is taken per turn and everything is checked against it. A second call
                // to catalogue() could return a later revision and make a sound view look mixed.
                const CatalogueView view = shared.catalogue();
                ++views;
                // The sizes are compared first: the loop below runs only while ok holds, so a
                // table of the wrong length is never indexed.
                bool ok = view.latency->size() == view.size();
                for (std::size_t i = 0; ok && i < view.size(); ++i) {
                    ok = view[i].port == static_cast<std::uint16_t>(view.revision) &&
                         (!view.latency_at(i) || *view.latency_at(i) == view.revision);
                }
                // A list is marked done only once its own round has ended, after its
                // measurements: the even positions are measured then.
                if (ok && view.latency_done) ok = view.latency_at(0).has_value();
                if (!ok) ++faults;
            } while (writing);
        });
    }
    // The writer clears the flag as its last step, so the readers can end only after it. All
    // threads are joined before the locals they capture by reference go away.
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults, 0u) << "of " << views << " views";
    EXPECT_EQ(shared.catalogue().revision, k_lists);
    EXPECT_TRUE(shared.catalogue().latency_done);
}

TEST(CommandQueue, DeliversInOrderFromManySenders) {
    auto queue = CommandQueue::create();
    CommandSender second = queue.sender;
    // The lambda owns its sender, so that copy is gone once the thread is joined. As the lambda is
    // not mutable, send() has to work on a const sender.
    std::thread t([s = std::move(second)] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(s.send(EngineCommand::PingAll{}));
    });
    for (int i = 0; i < 100; ++i) {
        // Each fetch carries its number as its source, which lets the receiving side check the
        // order.
        EXPECT_TRUE(queue.sender.send(EngineCommand::FetchServers{{std::to_string(i)}, std::nullopt}));
    }
    t.join();
    queue.sender = CommandSender();  // the last sender gone: closed once drained

    int fetches = 0, pings = 0;
    // receive() hands out what is still queued and then an empty value, which ends the loop.
    while (auto c = queue.receiver.receive()) {
        if (auto* f = std::get_if<EngineCommand::FetchServers>(&c->value)) {
            // Order is promised per sender only. Pings may fall anywhere between the fetches, but
            // the fetch received after k others must be number k.
            EXPECT_EQ(f->sources.at(0), std::to_string(fetches));
            ++fetches;
        } else {
            ++pings;
        }
    }
    EXPECT_EQ(fetches, 100);
    EXPECT_EQ(pings, 100);
}

TEST(CommandQueue, SendFailsOnceTheReceiverIsGone) {
    auto queue = CommandQueue::create();
    EXPECT_TRUE(queue.sender.send(EngineCommand::Disconnect{}));
    // Assigning an empty receiver destroys the real one, although a command is still queued. Later
    // sends report false instead of piling up unread.
    queue.receiver = CommandReceiver();
    EXPECT_FALSE(queue.sender.send(EngineCommand::Disconnect{}));
    EXPECT_FALSE(CommandSender().send(EngineCommand::Disconnect{}));
}

// The engine thread with its real runtime and listener, the proxy values in memory.
class EngineThread : public ::testing::Test {
protected:
    // The store and the notifier are installed before the thread starts, so the engine never runs
    // without them. A non-zero port shows that the listener is up, and the tests rely on it.
    void SetUp() override {
        install_proxy_store(store);
        proxy_applied = false;
        shared->set_notifier([this] { ++notified; });
        auto queue = CommandQueue::create();
        sender = std::move(queue.sender);
        thread = start_engine_thread(std::move(queue.receiver), shared, stop);
        // std::thread has no join with a time limit, so a helper thread joins and the future is
        // waited on instead. No test may join the thread itself.
        finished = std::async(std::launch::async, [this] { thread.join(); });
        ASSERT_TRUE(wait_for([&] { return shared->proxy_port() != 0; }));
    }
    // Dropping the sender closes the queue, which ends the loop in tests that did not stop it. The
    // store is removed only after waiting for the thread, which may still be restoring proxy
    // values.
    void TearDown() override {
        sender = CommandSender();
        EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
        install_proxy_store(nullptr);
        proxy_applied = false;
    }

    // Polls every 2 ms and gives up with false after 10 s. The condition is checked at least once,
    // and the steady clock keeps the limit independent of changes to the system time.
    template <class F>
    static bool wait_for(F done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Declared first, so the directory exists before the other members and outlives them.
    testing::TempDataDir data_dir;
    std::shared_ptr<MemoryProxyStore> store = std::make_shared<MemoryProxyStore>();
    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the notifier runs on the engine thread while the tests read the count.
    std::atomic<int> notified{0};
    CommandSender sender;
    std::thread thread;
    // Must stay declared after the thread. Members are destroyed in reverse order, and the
    // destructor of a future from std::async waits for the join; destroying a thread that is still
    // joinable would terminate the process.
    std::future<void> finished;
};

TEST_F(EngineThread, IsNamedAndLogsItsPort) {
#ifdef _WIN32
    PWSTR name = nullptr;
    ASSERT_TRUE(SUCCEEDED(::GetThreadDescription(::pthread_gethandle(thread.native_handle()), &name)));
    EXPECT_STREQ(name, L"tarn-engine");
    ::LocalFree(name);
#else
    // Linux limits thread names to 16 bytes with the terminator, and a smaller buffer makes the
    // call fail.
    char name[16] = {};
    ASSERT_EQ(::pthread_getname_np(thread.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "tarn-engine");
#endif
    // The port is published just before the line is written.
    const std::string line = "engine: local proxy on 127.0.0.1:" + std::to_string(shared->proxy_port()) + "\n";
    EXPECT_TRUE(wait_for([&] {
        const auto log = platform::read_file(data_dir.file("log.txt"));
        return log.ok() && log->find(line) != std::string::npos;
    }));
}

TEST_F(EngineThread, DisconnectGoesIdleKeepingTheLastErrorAndRestoresTheSystemProxy) {
    // This is the value the restore has to bring back, so it must be in the store before the proxy
    // is set.
    store->put("ProxyEnable", std::uint32_t{0});
    set_system_proxy(shared->proxy_port());
    // Every field set here except last_error must be back at its default after the disconnect.
    EngineStatus connected;
    connected.state = ConnState::connected();
    connected.server = ServerConfig{.protocol = "ss", .address = "a"};
    connected.exit_ip = "192.0.2.1";
    connected.exit_cc = "ZZ";
    connected.latency_ms = 12;
    connected.last_error = "earlier failure";
    shared->set_status(connected);
    // Read after set_status(), which notifies by itself and would otherwise be taken for the
    // engine's notification.
    const int before = notified;

    ASSERT_TRUE(sender.send(EngineCommand::Disconnect{}));
    ASSERT_TRUE(wait_for([&] { return shared->generation() == 1 && !proxy_applied; }));
    ASSERT_TRUE(wait_for([&] { return notified > before; }));
    EngineStatus idle;
    idle.last_error = "earlier failure";
    EXPECT_EQ(shared->status(), idle);
    // The flag drops as the restore begins; its writes follow.
    EXPECT_TRUE(wait_for([&] { return store->get("ProxyEnable") == MemoryProxyStore::Value{std::uint32_t{0}}; }));

    // Again while idle: the generation still moves and an idle status is written again.
    ASSERT_TRUE(sender.send(EngineCommand::Disconnect{}));
    ASSERT_TRUE(wait_for([&] { return shared->generation() == 2 && notified > before + 1; }));
}

TEST_F(EngineThread, ConnectTakesTheNextGeneration) {
    // Nothing waits for a connection: the generation counts connect commands, not successes, so
    // two of them take it from 0 to 2.
    ASSERT_TRUE(sender.send(EngineCommand::Connect{ServerConfig{}}));
    ASSERT_TRUE(sender.send(EngineCommand::Connect{ServerConfig{}}));
    ASSERT_TRUE(wait_for([&] { return shared->generation() == 2; }));
    // A send succeeds only while the receiver exists, so this shows the loop still running after
    // the connects.
    ASSERT_TRUE(sender.send(EngineCommand::PingAll{}));
}

TEST_F(EngineThread, StopFlagDropsTheCommandAndEndsTheLoop) {
    *stop = true;
    // The flag is set before the command is sent, so the loop finds it set when it receives the
    // command.
    ASSERT_TRUE(sender.send(EngineCommand::Disconnect{}));
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    // A Disconnect that was carried out would have raised this to 1.
    EXPECT_EQ(shared->generation(), 0u);
    EXPECT_FALSE(sender.send(EngineCommand::Disconnect{}));
}

TEST(EngineThreadEnd, ClosedQueueEndsTheThread) {
    testing::TempDataDir data_dir;
    auto queue = CommandQueue::create();
    auto shared = std::make_shared<EngineShared>();
    std::thread thread = start_engine_thread(std::move(queue.receiver), shared, std::make_shared<std::atomic<bool>>(false));
    auto finished = std::async(std::launch::async, [&] { thread.join(); });
    // The stop flag stays false here, so the closed queue is the only thing that can end the loop.
    queue.sender = CommandSender();
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quillon
