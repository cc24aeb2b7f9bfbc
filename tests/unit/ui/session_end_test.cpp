// The session-end watch against a session manager of our own on a private D-Bus session bus
// (a real dbus-daemon): a log-out cannot be made in a test, so the manager's side of it is
// played here, by the rules GNOME's session manager follows.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "ui/fake_session_manager.h"
#include "ui/session_end_linux.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::k_client_path;
using testing::PrivateBus;
using testing::SessionManager;

// Runs the thread's default main context until `done` holds or 5 s have passed.
bool spin_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs the thread's default main context for a while.
void spin_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    spin_until([&] { return std::chrono::steady_clock::now() > end; });
}

class SessionEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peers::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        bus_.emplace();
        ASSERT_TRUE(bus_->ready()) << "the private bus did not start";
    }
    void TearDown() override { bus_.reset(); }

    const PrivateBus& bus() const { return *bus_; }

    // Asks whether the session may end until the watch answers: it is listening then.
    static bool listening(SessionManager& manager) {
        const std::size_t before = manager.calls().size();
        for (int i = 0; i < 50; ++i) {
            manager.tell("QueryEndSession");
            spin_for(20ms);
            if (manager.calls().size() > before) {
                spin_for(100ms);  // the answers to the other asks
                return manager.calls().back() == "answer ok";
            }
        }
        return false;
    }

    // What the watch's handlers did, in order.
    Calls steps() {
        std::lock_guard lock(steps_mutex_);
        return steps_;
    }
    SessionEndWatch::Handlers handlers() {
        auto note = [this](const char* step) {
            std::lock_guard lock(steps_mutex_);
            steps_.emplace_back(step);
        };
        return {.ending = [note] { note("ending"); }, .quit = [note] { note("quit"); }};
    }

private:
    std::optional<PrivateBus> bus_;
    std::mutex steps_mutex_;
    Calls steps_;
};

TEST_F(SessionEndTest, TheHandlerRunsBeforeTheManagerHearsThatTheSessionMayEnd) {
    SessionManager manager(bus());
    auto watch = std::make_unique<SessionEndWatch>(handlers());
    ASSERT_TRUE(spin_until([&] { return manager.calls() == Calls{"register quillon"}; }));

    // Asked whether the session may end: yes, and nothing ends yet (the end may be called off).
    ASSERT_TRUE(listening(manager));
    manager.tell("CancelEndSession");
    spin_for(50ms);
    EXPECT_TRUE(steps().empty());
    manager.forget_calls();

    // Told that it ends: the handler runs, and only then the answer leaves.
    Calls steps_at_answer;
    manager.on_answer([&] { steps_at_answer = steps(); });
    manager.tell("EndSession");
    ASSERT_TRUE(spin_until([&] { return steps() == Calls{"ending", "quit"}; }));
    EXPECT_EQ(manager.calls(), Calls{"answer ok"});
    EXPECT_EQ(steps_at_answer, Calls{"ending"});

    // A Stop that follows does not run the handler twice; the ended session needs no leaving.
    manager.tell("Stop");
    ASSERT_TRUE(spin_until([&] { return steps().size() == 3; }));
    EXPECT_EQ(steps(), (Calls{"ending", "quit", "quit"}));
    watch.reset();
    EXPECT_EQ(manager.calls(), Calls{"answer ok"});
}

TEST_F(SessionEndTest, OnlyTheManagerIsHeardAndTheWatchLeavesItsListAtTheEnd) {
    SessionManager manager(bus());
    auto watch = std::make_unique<SessionEndWatch>(handlers());
    ASSERT_TRUE(spin_until([&] { return manager.calls() == Calls{"register quillon"}; }));
    ASSERT_TRUE(listening(manager));
    manager.forget_calls();

    // Any program on the bus can send a signal with the manager's names in it.
    GDBusConnection* other = bus().connect();
    SessionManager::tell_from(other, "EndSession");
    SessionManager::tell_from(other, "Stop");
    spin_for(200ms);
    EXPECT_TRUE(steps().empty());
    g_object_unref(other);

    // The manager's own Stop is heard.
    manager.tell("Stop");
    ASSERT_TRUE(spin_until([&] { return steps().size() == 2; }));
    EXPECT_EQ(steps(), (Calls{"ending", "quit"}));

    watch.reset();
    EXPECT_EQ(manager.calls(), Calls{std::string("unregister ") + k_client_path});
}

TEST_F(SessionEndTest, WithoutASessionManagerTheWatchStaysIdle) {
    auto watch = std::make_unique<SessionEndWatch>(handlers());
    spin_for(200ms);
    watch.reset();
    EXPECT_TRUE(steps().empty());
}

}  // namespace
}  // namespace quillon
