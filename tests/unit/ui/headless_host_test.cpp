// The headless window host: change notifications from any thread run the handler on the
// loop's thread, SIGTERM, SIGINT and SIGHUP end the loop like the close button, and the start
// script the window runs has its exact text.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <utility>
#include <vector>

#include "ui/headless_host.h"
#include "ui/window_host.h"

namespace quillon {
namespace {

TEST(WindowStartScript, NamesTheBaseAddressAndTokenOnlyToThePage) {
    EXPECT_EQ(window_base_address(49152), "http://127.0.0.1:49152");
    EXPECT_EQ(window_start_script(49152, "0123456789abcdef0123456789abcdef"),
              "if (location.origin === 'http://127.0.0.1:49152') "
              "window.__TARN_WIN__ = { base: 'http://127.0.0.1:49152/', k: '0123456789abcdef0123456789abcdef' };");
}

TEST(WindowNavigation, ShowsOnlyThePageAndSendsClickedWebLinksToTheBrowser) {
    using enum NavigationVerdict;
    struct Case {
        const char* url;
        NavigationVerdict clicked;
        NavigationVerdict otherwise;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:4000/?k=0123", show, show},
        {"http://127.0.0.1:4000", show, show},
        {"http://127.0.0.1:4000/api/x#y", show, show},
        {"http://127.0.0.1:4000?k=1", show, show},
        // Other origins, however close to the page's.
        {"http://127.0.0.1:40001/", open_in_browser, refuse},
        {"http://127.0.0.1:400/", open_in_browser, refuse},
        {"http://127.0.0.1:4000@example.com/", open_in_browser, refuse},
        {"http://localhost:4000/", open_in_browser, refuse},
        {"https://127.0.0.1:4000/", open_in_browser, refuse},
        {"https://example.com/", open_in_browser, refuse},
        {"HTTP://127.0.0.1:4000/", refuse, refuse},
        // Nothing but the web goes to the browser.
        {"file:///etc/passwd", refuse, refuse},
        {"data:text/html,x", refuse, refuse},
        {"about:blank", refuse, refuse},
        {"javascript:alert(1)", refuse, refuse},
        {"ftp://example.com/", refuse, refuse},
        {"", refuse, refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_navigation(c.url, true, 4000), c.clicked) << c.url;
        EXPECT_EQ(judge_navigation(c.url, false, 4000), c.otherwise) << c.url;
    }
}

TEST(WindowNavigation, LogsTheTargetsSchemeAndHostOnly) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"http://127.0.0.1:4000/steal?k=0123", "http://127.0.0.1:4000"},
        {"https://user:secret@example.com/x", "https://example.com"},
        {"https://example.com", "https://example.com"},
        {"file:///home/user/list.txt", "file://"},
        {"data:text/html,<b>x</b>", "data:"},
        {"nothing", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(navigation_target_for_log(url), want) << url;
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
