// Saving, pointing and restoring the system proxy values, over the in-memory store.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sysproxy/memory_store.h"
#include "sysproxy/sysproxy.h"
#include "temp_data_dir.h"

namespace quillon {
namespace {

using Values = std::map<std::string, MemoryProxyStore::Value>;
using N = std::uint32_t;
using S = std::string;
// Kept as a std::string so that it compares with stored text values and can share a conditional
// expression with a user's text, as in the length test below.
const S k_bypass{k_proxy_bypass_list};

// GoogleTest builds a new fixture for each test, so each starts with an empty store. The
// proxy_applied flag and the installed store belong to the whole process and outlive the fixture,
// which is why both ends of a test reset them.
class SystemProxy : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_applied = false;
        install_proxy_store(store);
    }
    // Some tests end with the proxy still set, such as RecoveryLeavesThisProcesssOwnSetAlone.
    // Without this reset their flag would stay true and their store would stay installed for
    // whatever runs next.
    void TearDown() override {
        proxy_applied = false;
        install_proxy_store(nullptr);
    }
    // A process that ended without restoring: its flag is gone, the key keeps its state.
    void restart_process() { proxy_applied = false; }

    // Shared, so the test can seed and inspect the same store that the calls under test write to,
    // even when a wrapper is installed in front of it.
    std::shared_ptr<MemoryProxyStore> store = std::make_shared<MemoryProxyStore>();
};

TEST_F(SystemProxy, UserWithoutProxyGetsOursAndThenProxyOff) {
    store->put("ProxyEnable", N{0});
    set_system_proxy(50123);
    EXPECT_TRUE(proxy_applied);
    // Comparing the whole map also proves what is absent: the user had no server or bypass text,
    // so no ProxyTarnPrevServer or ProxyTarnPrevOverride may appear.
    EXPECT_EQ(store->values(), (Values{{"ProxyEnable", N{1}},
                                       {"ProxyServer", S{"127.0.0.1:50123"}},
                                       {"ProxyOverride", k_bypass},
                                       {"ProxyTarnPrevEnable", N{0}},
                                       {"ProxyTarnSaved", N{1}}}));
    // The set writes five values but announces once, and seeding with put() does not count. The
    // restore below adds one more, which makes 2.
    EXPECT_EQ(store->announcements(), 1);

    restore_system_proxy();
    EXPECT_FALSE(proxy_applied);
    // Nothing was saved for the server and bypass texts, so ours stay, switched off.
    EXPECT_EQ(store->values(), (Values{{"ProxyEnable", N{0}},
                                       {"ProxyServer", S{"127.0.0.1:50123"}},
                                       {"ProxyOverride", k_bypass},
                                       {"ProxyTarnPrevEnable", N{0}},
                                       {"ProxyTarnSaved", N{0}}}));
    EXPECT_EQ(store->announcements(), 2);
}

// The memory store, with a first announcement that waits until the test lets it go.
class SlowAnnouncingStore final : public ProxyValueStore {
public:
    explicit SlowAnnouncingStore(std::shared_ptr<MemoryProxyStore> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<ProxyValueSession> open() override { return inner_->open(); }
    // The flag is cleared before the wait, so a second announcement goes straight through. It also
    // keeps the promise calls to one use: a second set_value() or get_future() on the same promise
    // throws.
    void announce() override {
        if (first_) {
            first_ = false;
            announcing_.set_value();
            go_.get_future().wait();
        }
        inner_->announce();
    }
    // May be called once per object, because a promise hands out its future only once.
    std::future<void> announcing() { return announcing_.get_future(); }
    void go() { go_.set_value(); }

private:
    std::shared_ptr<MemoryProxyStore> inner_;
    bool first_ = true;  // announcements never overlap: the calls hold one lock
    std::promise<void> announcing_;
    std::promise<void> go_;
};

// The exit's restore may come while the engine is still announcing its change: the
// settings must end restored, not left pointing at the proxy.
TEST_F(SystemProxy, RestoreDuringASetsAnnouncementUndoesIt) {
    store->put("ProxyEnable", N{0});
    auto slow = std::make_shared<SlowAnnouncingStore>(store);
    install_proxy_store(slow);
    auto announcing = slow->announcing();
    std::thread engine([] { set_system_proxy(50123); });
    // Returns once the set has reached its announcement. The values are already written by then,
    // so the check below can expect ProxyEnable to be 1 while the set is still running.
    announcing.wait();
    EXPECT_EQ(store->get("ProxyEnable"), MemoryProxyStore::Value{N{1}});

    // launch::async forces a real thread. With the default policy the restore could be deferred
    // until get(), after the set has been let go, and the two would never overlap.
    auto restored = std::async(std::launch::async, [] { restore_system_proxy(); });
    // Whatever the order, the restore must not be lost.
    (void)restored.wait_for(std::chrono::milliseconds(50));
    // This must come before get() and join(): a restore waiting for the set to finish could not
    // return while the set itself waits for go().
    slow->go();
    restored.get();
    engine.join();
    EXPECT_FALSE(proxy_applied);
    EXPECT_EQ(store->get("ProxyEnable"), MemoryProxyStore::Value{N{0}});
    EXPECT_EQ(store->get("ProxyTarnSaved"), MemoryProxyStore::Value{N{0}});
}

TEST_F(SystemProxy, UserProxyComesBackExactlyAfterReconnects) {
    const Values user{{"ProxyEnable", N{1}}, {"ProxyServer", S{"corp:3128"}}, {"ProxyOverride", S{"*.corp;<local>"}}};
    for (const auto& [k, v] : user) store->put(k, v);

    set_system_proxy(4000);
    set_system_proxy(4001);  // a reconnect on a new port copies nothing again
    EXPECT_EQ(store->get("ProxyServer"), MemoryProxyStore::Value{S{"127.0.0.1:4001"}});
    EXPECT_EQ(store->get("ProxyTarnPrevServer"), MemoryProxyStore::Value{S{"corp:3128"}});
    EXPECT_EQ(store->get("ProxyTarnPrevOverride"), MemoryProxyStore::Value{S{"*.corp;<local>"}});

    restore_system_proxy();
    for (const auto& [k, v] : user) EXPECT_EQ(store->get(k), v) << k;
    EXPECT_EQ(store->get("ProxyTarnSaved"), MemoryProxyStore::Value{N{0}});
    // The copies stay behind with the marker at 0; the next cycle copies afresh.
    EXPECT_EQ(store->get("ProxyTarnPrevServer"), MemoryProxyStore::Value{S{"corp:3128"}});
}

TEST_F(SystemProxy, ValuesSavedBeforeACrashAreRestoredByTheNextProcess) {
    store->put("ProxyEnable", N{1});
    store->put("ProxyServer", S{"corp:3128"});
    set_system_proxy(4000);
    restart_process();

    // The restore is decided by proxy_applied and not by the marker, so it does nothing here
    // although ProxyTarnSaved is still 1.
    restore_system_proxy();  // this process never set anything: nothing to undo
    EXPECT_EQ(store->get("ProxyServer"), MemoryProxyStore::Value{S{"127.0.0.1:4000"}});
    EXPECT_EQ(store->get("ProxyTarnSaved"), MemoryProxyStore::Value{N{1}});

    set_system_proxy(5000);
    restore_system_proxy();
    EXPECT_EQ(store->get("ProxyEnable"), MemoryProxyStore::Value{N{1}});
    EXPECT_EQ(store->get("ProxyServer"), MemoryProxyStore::Value{S{"corp:3128"}});
}

TEST_F(SystemProxy, RecoveryAtStartPutsBackWhatACrashedRunLeft) {
    const Values user{{"ProxyEnable", N{1}}, {"ProxyServer", S{"corp:3128"}}, {"ProxyOverride", S{"*.corp"}}};
    for (const auto& [k, v] : user) store->put(k, v);
    set_system_proxy(4000);
    restart_process();

    // Recovery acts when the marker is 1 and this process has not set the proxy itself. It
    // announces too: one for the set and one for the recovery give the 2 below.
    EXPECT_TRUE(recover_system_proxy());
    for (const auto& [k, v] : user) EXPECT_EQ(store->get(k), v) << k;
    EXPECT_EQ(store->get("ProxyTarnSaved"), MemoryProxyStore::Value{N{0}});
    EXPECT_EQ(store->announcements(), 2);
    // Once put back, or after a clean exit, a start changes nothing.
    const Values after = store->values();
    EXPECT_FALSE(recover_system_proxy());
    EXPECT_EQ(store->values(), after);
    EXPECT_EQ(store->announcements(), 2);
}

TEST_F(SystemProxy, RecoveryLeavesThisProcesssOwnSetAlone) {
    store->put("ProxyEnable", N{0});
    set_system_proxy(4000);
    // The store looks just as it does after a crash, with the marker at 1. Only proxy_applied
    // tells the two apart, and without that check recovery would undo a proxy in use.
    EXPECT_FALSE(recover_system_proxy());
    EXPECT_EQ(store->get("ProxyEnable"), MemoryProxyStore::Value{N{1}});
    EXPECT_EQ(store->get("ProxyTarnSaved"), MemoryProxyStore::Value{N{1}});
}

TEST_F(SystemProxy, RestoreWithoutSetOrTwiceTouchesNothing) {
    store->put("ProxyEnable", N{1});
    restore_system_proxy();
    // With the flag false the restore returns before it even opens the store.
    EXPECT_EQ(store->opens(), 0);

    set_system_proxy(4000);
    restore_system_proxy();
    const Values after = store->values();
    const int opens = store->opens();
    restore_system_proxy();
    EXPECT_EQ(store->values(), after);
    EXPECT_EQ(store->opens(), opens);
}

// The longest text that gets copied has 511 characters; one of 512 is treated as if there were
// nothing to save.
TEST_F(SystemProxy, TextsTooLongToReadAreNotCopied) {
    struct Case {
        std::size_t length;
        bool copied;
    };
    for (const Case c : {Case{511, true}, Case{512, false}}) {
        SCOPED_TRACE(c.length);
        proxy_applied = false;
        // SetUp runs once per test, not per case, so the loop repeats its work. In a reused store
        // the ProxyTarnPrevOverride from the 511 case would still be there and fail the 512 case.
        store = std::make_shared<MemoryProxyStore>();
        install_proxy_store(store);
        const S user_bypass(c.length, 'x');
        store->put("ProxyOverride", user_bypass);

        set_system_proxy(4000);
        EXPECT_EQ(store->get("ProxyTarnPrevOverride").has_value(), c.copied);
        restore_system_proxy();
        // Where no copy was made the restore has nothing to write back, so our bypass list stays.
        EXPECT_EQ(store->get("ProxyOverride"), MemoryProxyStore::Value{c.copied ? user_bypass : k_bypass});
    }
}

TEST_F(SystemProxy, EmptyServerIsSavedButNotRestored) {
    store->put("ProxyServer", S{});
    set_system_proxy(4000);
    EXPECT_EQ(store->get("ProxyTarnPrevServer"), MemoryProxyStore::Value{S{}});
    // The user had no ProxyEnable, so none is saved. The restore takes the missing copy as off and
    // writes 0.
    EXPECT_FALSE(store->get("ProxyTarnPrevEnable").has_value());
    restore_system_proxy();
    EXPECT_EQ(store->get("ProxyServer"), MemoryProxyStore::Value{S{"127.0.0.1:4000"}});
    EXPECT_EQ(store->get("ProxyEnable"), MemoryProxyStore::Value{N{0}});
}

// The two sides read the marker differently. A set takes any of 1 or 2 here as already saved and
// copies nothing, while a restore trusts the copies only at exactly 1. At 2 it just switches the
// proxy off and leaves the marker as it was.
TEST_F(SystemProxy, MarkerOtherThanOneIsSavedForSetButNotForRestore) {
    store->put("ProxyEnable", N{1});
    store->put("ProxyServer", S{"corp:3128"});
    store->put("ProxyTarnSaved", N{2});
    set_system_proxy(4000);
    EXPECT_FALSE(store->get("ProxyTarnPrevServer").has_value());
    EXPECT_EQ(store->get("ProxyTarnSaved"), MemoryProxyStore::Value{N{2}});

    restore_system_proxy();
    EXPECT_EQ(store->values(), (Values{{"ProxyEnable", N{0}},
                                       {"ProxyServer", S{"127.0.0.1:4000"}},
                                       {"ProxyOverride", k_bypass},
                                       {"ProxyTarnSaved", N{2}}}));
}

// The text "1" is not the number 1, so the set sees no earlier save and copies the user's server.
TEST_F(SystemProxy, MarkerOfAnotherTypeCountsAsClean) {
    store->put("ProxyServer", S{"corp:3128"});
    store->put("ProxyTarnSaved", S{"1"});
    set_system_proxy(4000);
    EXPECT_EQ(store->get("ProxyTarnPrevServer"), MemoryProxyStore::Value{S{"corp:3128"}});
}

TEST_F(SystemProxy, UnopenableStoreChangesNothingAndRestoreDoesNotRetry) {
    store->put("ProxyEnable", N{0});
    store->set_openable(false);
    set_system_proxy(4000);
    EXPECT_FALSE(proxy_applied);
    EXPECT_EQ(store->announcements(), 0);

    store->set_openable(true);
    set_system_proxy(4000);
    store->set_openable(false);
    // The flag is cleared even though the store cannot be opened. The later restore, with the
    // store open again, therefore does nothing and ProxyEnable stays 1.
    restore_system_proxy();
    EXPECT_FALSE(proxy_applied);
    store->set_openable(true);
    restore_system_proxy();
    EXPECT_EQ(store->get("ProxyEnable"), MemoryProxyStore::Value{N{1}});
}

// What the log says about the settings: one line where there are none to write, and a
// failure for every hand-over the settings did not take, never a silent success.
TEST_F(SystemProxy, NoSettingsAndFailedWritesAreInTheLog) {
    testing::TempDataDir data;
    // Drops everything up to and including the first "] ", so a line "[x] sysproxy: a" yields
    // "sysproxy: a". Each line must have that prefix for the cut to be right.
    const auto log = [&] {
        std::ifstream in(data.file("log.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
        return lines;
    };
    EXPECT_TRUE(system_proxy_settings_available());
    store->set_openable(false);
    EXPECT_FALSE(system_proxy_settings_available());
    EXPECT_EQ(log(), std::vector<std::string>{"sysproxy: no desktop proxy settings here"});

    store->set_openable(true);
    // The error stays in force for every commit until it is cleared below. Its own "sysproxy: "
    // prefix appears once in the log, ahead of "set failed" or "restore failed".
    store->set_commit_error("sysproxy: cannot write the settings");
    set_system_proxy(4000);
    // Some of it may have landed: the restore still runs and tries to put the user's back.
    EXPECT_TRUE(proxy_applied);
    restore_system_proxy();
    EXPECT_FALSE(proxy_applied);
    set_system_proxy(4001);
    store->set_commit_error(std::nullopt);
    restore_system_proxy();
    // The last restore runs with the error cleared and succeeds, so it adds no line: three
    // failures follow the one about missing settings.
    EXPECT_EQ(log(), (std::vector<std::string>{"sysproxy: no desktop proxy settings here",
                                               "sysproxy: set failed: cannot write the settings",
                                               "sysproxy: restore failed: cannot write the settings",
                                               "sysproxy: set failed: cannot write the settings"}));
}

}  // namespace
}  // namespace quillon
