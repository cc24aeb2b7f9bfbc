#pragma once
// Hears of the desktop session ending. At a log-out or shutdown GNOME's session manager asks
// each client it knows whether the session may end, tells it that it ends, and then takes
// the display away, which ends a GTK program at once, before any exit step of its own. A
// registered client hears of it first and answers only once it is ready.
//
// The watch registers with the session manager (org.gnome.SessionManager on the session
// bus) in the background, on the thread-default main context of the thread that creates it,
// and runs its handlers there. Without a session bus or a session manager it stays idle.

#include <functional>
#include <memory>

namespace quillon {

class SessionEndWatch {
public:
    struct Handlers {
        // The session ends: runs before the manager is told that we are ready; the program
        // may be ended as soon as that answer is out.
        std::function<void()> ending;
        // Asked to quit (after `ending`, when the session ends, or by the manager's Stop).
        std::function<void()> quit;
    };

    explicit SessionEndWatch(Handlers handlers);
    // Leaves the session manager's list of clients.
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillon
