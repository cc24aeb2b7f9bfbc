// The API over a running engine whose tunnel goes through a real ss-server: a connect by
// id shows as status events, "stats" grows while curl downloads through the local proxy,
// and a disconnect shows as "disconnected". The probe host is a local responder (root,
// private namespaces; skipped elsewhere).
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "engine/endpoints.h"
#include "engine/engine.h"
#include "engine/net_lab.h"
#include "support/peers.h"
#include "support/process.h"
#include "sysproxy/memory_store.h"
#include "sysproxy/sysproxy.h"
#include "thread_census.h"
#include "uri/share_link.h"
#include "webapi/events.h"

// Drives one engine through a connect, a download and a disconnect, with HTTP calls as the only
// controls. Two helper threads play the program around it: one turns engine notifications into
// ChangeObserver runs, the other long-polls for events and records the states they carry. A state
// thus travels from the engine's status through the notifier, the observer and the event queue to
// the poller's list, which the test thread reads under a mutex. The helpers live in an inner
// scope, so both are joined before the engine thread is told to stop.
QUILLON_ISOLATED_NETWORK_TESTS;

namespace quillon::api_test {
namespace {

using nlohmann::json;

// Runs the ChangeObserver on a thread of its own for every notification, as the window's
// message loop does on the main thread.
class ObserverLoop {
public:
    ObserverLoop(EngineShared& engine, std::shared_ptr<ApiContext> api) : engine_(engine), observer_(std::move(api)) {
        engine_.set_notifier([this] {
            std::lock_guard lock(mutex_);
            ++pending_;
            cv_.notify_one();
        });
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (true) {
                cv_.wait(lock, [&] { return pending_ > 0 || stopping_; });
                if (stopping_) return;
                pending_ = 0;
                lock.unlock();
                observer_();
                lock.lock();
            }
        });
    }
    ~ObserverLoop() {
        engine_.set_notifier({});
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            cv_.notify_one();
        }
        thread_.join();
    }

private:
    EngineShared& engine_;
    ChangeObserver observer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Long-polls "/api/events" like the page and keeps the states of the status events.
class EventPoller {
public:
    explicit EventPoller(std::shared_ptr<ApiContext> api) : api_(std::move(api)) {
        thread_ = std::thread([this] {
            while (!stopping_) {
                const HttpReply reply = http_exchange(
                    api_->port, "GET /api/events?k=" + api_->token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 30s);
                // Parsing does not throw here. A body that is not JSON gives a discarded value,
                // which is_object() refuses, and the loop polls again.
                const json event = json::parse(reply.body, nullptr, false);
                // Other kinds, such as "servers" or the "none" that the destructor pushes, are
                // passed over.
                if (!event.is_object() || event.value("kind", "") != "status") continue;
                std::lock_guard lock(mutex_);
                states_.push_back(event["state"]["state"].get<std::string>());
            }
        });
    }
    ~EventPoller() {
        // The flag is set before the push, so the poll that the event ends finds it at the loop
        // test. The other way round, a new poll could start with nothing left to wake it.
        stopping_ = true;
        push_event(*api_, R"({"kind":"none"})");  // ends a poll that is waiting
        thread_.join();
    }
    std::vector<std::string> states() const {
        std::lock_guard lock(mutex_);
        // A copy goes out, so callers can walk the list without the lock while the poller appends.
        return states_;
    }
    // Waits until `expected` appears in order (not necessarily adjacent) in the states.
    bool saw_in_order(const std::vector<std::string>& expected, std::chrono::milliseconds limit) const {
        // Each attempt takes a fresh copy and matches from its beginning.
        return eventually(
            [&] {
                std::size_t next = 0;
                for (const auto& s : states()) {
                    // States that do not match the next expected one are skipped. With
                    // "disconnected", "disconnected", "connecting", "connected" the index goes 1,
                    // 1, 2, 3.
                    if (next < expected.size() && s == expected[next]) ++next;
                }
                return next == expected.size();
            },
            limit);
    }

private:
    std::shared_ptr<ApiContext> api_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> states_;
    std::thread thread_;
};

TEST(ApiWithEngine, ConnectStatsAndDisconnectThroughARealPeer) {
    if (!testing::IsolatedNetwork::hosts_mapped()) GTEST_SKIP() << "no local host mapping: " << testing::IsolatedNetwork::why_not();
    if (!peers::have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    testing::TempDataDir data;
    install_proxy_store(std::make_shared<MemoryProxyStore>());

    testing::HttpResponder probe_host(testing::k_probe_ip, 80,
                                      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // A download that takes about three seconds, so "stats" can watch it grow.
    constexpr std::size_t k_chunk = 64 * 1024;
    constexpr int k_chunks = 20;
    proxy_test::TestServer download([&](TestSocket& s) {
        s.read_until([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }, 10s);
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_chunk * k_chunks) + "\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < k_chunks; ++i) {
            if (!s.send_all(std::string(k_chunk, 'd'))) return;
            std::this_thread::sleep_for(150ms);
        }
    });

    peers::PeerLab lab(1);
    const Status up = lab.ensure(peers::PeerKind::ss_aes_256_gcm);
    ASSERT_TRUE(up.ok()) << up.error().text;
    const ServerConfig ss = *parse_share_link(lab.share_link(peers::PeerKind::ss_aes_256_gcm));

    auto engine = std::make_shared<EngineShared>();
    engine->replace_catalogue({test_server("ss", "Unreachable", "", 9), ss});
    auto queue = CommandQueue::create();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread engine_thread = start_engine_thread(std::move(queue.receiver), engine, stop);
    ASSERT_TRUE(eventually([&] { return engine->proxy_port() != 0; }, 10s));

    auto api = start_webapi(engine, std::make_shared<SharedSettings>(), queue.sender, false);
    ASSERT_NE(api->port.load(), 0);
    const auto call = [&](const std::string& name, const std::string& body = "") {
        return http_exchange(api->port, "POST /api/" + name + "?k=" + api->token +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body)
            .body;
    };
    {
        ObserverLoop observer(*engine, api);
        queue_boot_events(*api);
        EventPoller events(api);

        EXPECT_EQ(call("connect", R"({"id":"s1"})"),
                  R"({"async":true,"ok":true,"server":{"cc":")" + ss.cc + R"(","id":"s1","name":")" + ss.name + R"("}})");
        EXPECT_TRUE(events.saw_in_order({"disconnected", "connecting", "connected"}, 60s))
            << ::testing::PrintToString(events.states()) << "\n" << lab.log_tail(peers::PeerKind::ss_aes_256_gcm);
        EXPECT_EQ(json::parse(call("getState"))["status"], "connected");

        const std::string url = "http://127.0.0.1:" + std::to_string(download.port()) + "/";
        const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(engine->proxy_port());
        std::thread fetch([&] {
            const std::string got = peers::command_output("curl -sS --max-time 30 -x '" + proxy +
                                                "' -o /dev/null -w '%{size_download}' '" + url + "' 2>&1");
            EXPECT_EQ(got, std::to_string(k_chunk * k_chunks));
        });
        std::vector<std::uint64_t> downs;
        for (int i = 0; i < 60 && (downs.empty() || downs.back() < k_chunk * k_chunks); ++i) {
            const json stats = json::parse(call("stats"), nullptr, false);
            if (stats.is_object() && stats["down"].is_number()) downs.push_back(stats["down"].get<std::uint64_t>());
            std::this_thread::sleep_for(200ms);
        }
        fetch.join();
        std::size_t rises = 0;
        for (std::size_t i = 1; i < downs.size(); ++i) {
            EXPECT_GE(downs[i], downs[i - 1]);
            if (downs[i] > downs[i - 1]) ++rises;
        }
        EXPECT_GE(rises, 3u) << "the counters did not grow during the download: " << ::testing::PrintToString(downs);
        const json stats = json::parse(call("stats"));
        EXPECT_GE(stats["down"].get<std::uint64_t>(), k_chunk * k_chunks);
        EXPECT_GT(stats["up"].get<std::uint64_t>(), 0u);
        EXPECT_TRUE(stats["ping"].is_number());

        EXPECT_EQ(call("disconnect"), R"({"ok":true})");
        EXPECT_TRUE(events.saw_in_order({"connecting", "connected", "disconnected"}, 20s))
            << ::testing::PrintToString(events.states());
        const auto states = events.states();
        EXPECT_EQ(states.back(), "disconnected");
    }

    stop->store(true);
    queue.sender.send(EngineCommand::Disconnect{});
    engine_thread.join();
    restore_system_proxy();
}

}  // namespace
}  // namespace quillon::api_test
