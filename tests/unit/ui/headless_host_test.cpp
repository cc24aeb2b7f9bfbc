// The headless window host: change notifications from any thread run the handler on the
// loop's thread, SIGTERM, SIGINT and SIGHUP end the loop like the close button, and the start
// script the window runs has its exact text.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "ui/headless_host.h"
#include "ui/window_host.h"

namespace quillon {
namespace {

TEST(WindowStartScript, NamesTheBaseAddressAndToken) {
    EXPECT_EQ(window_base_address(49152), "http://127.0.0.1:49152");
    EXPECT_EQ(window_start_script(49152, "0123456789abcdef0123456789abcdef"),
              "window.__TARN_WIN__ = { base: 'http://127.0.0.1:49152/', k: '0123456789abcdef0123456789abcdef' };");
}

TEST(HeadlessHost, NotificationsFromOtherThreadsRunOnTheLoopThread) {
    HeadlessHost host;
    EXPECT_TRUE(host.headless());
    std::vector<std::thread::id> ran_on;
    host.set_notify_handler([&] { ran_on.push_back(std::this_thread::get_id()); });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) host.post_change();
        });
    }
    for (auto& t : posters) t.join();
    host.request_close();
    host.run_loop();
    ASSERT_EQ(ran_on.size(), 400u);
    for (const auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(HeadlessHost, NotificationsWithoutAHandlerDoNothing) {
    HeadlessHost host;
    int runs = 0;
    host.post_change();  // before any handler
    host.set_notify_handler([&] { ++runs; });
    host.set_notify_handler({});
    host.post_change();  // after it has been removed
    host.request_close();
    host.run_loop();
    EXPECT_EQ(runs, 0);
}

TEST(HeadlessHost, TerminationSignalsEndTheLoopLikeTheCloseButton) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        HeadlessHost host;
        int runs = 0;
        host.set_notify_handler([&] { ++runs; });
        host.post_change();
        ::raise(sig);  // handled: the process lives on, and the loop ends once it runs
        host.run_loop();
        EXPECT_EQ(runs, 1);
    }
}

}  // namespace
}  // namespace quillon
