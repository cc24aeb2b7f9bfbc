#pragma once
// The window host: the one window and the browser view inside it, the main thread's event
// loop, and the way other threads hand work to that thread. One implementation per
// platform, chosen by CMake and, on Linux, at start (a GTK window with WebKitGTK when a
// display is available, headless otherwise). The portable boot code sees only this
// interface and never a platform header.
//
// Every call except post_change() belongs to the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/message_box.h"

namespace quillon {

// Runs on the main thread for every change notification.
using NotifyHandler = std::function<void()>;

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // No window: the boot code prints the page address for the user to open instead.
    virtual bool headless() const = 0;

    // Per-thread set-up the platform needs before any window exists (DPI awareness, COM).
    // False ends the program with status 1 and nothing shown.
    virtual bool prepare_main_thread() = 0;

    // The browser runtime as the log names it: "{runtime_name} runtime: {version}".
    virtual std::string_view runtime_name() const = 0;
    // The runtime's version text, or nothing when no runtime is installed.
    virtual std::optional<std::string> probe_runtime() = 0;
    // Tells the user that the runtime is missing and where to get it.
    virtual void show_missing_runtime() = 0;
    // What "webview ready ({}), ui at {address}" names for a runtime of `version`.
    virtual std::string ready_label(std::string_view version) const = 0;

    // Creates the window, hidden.
    virtual Status create_window() = 0;
    // Puts the browser view into the window and points it at the page. On failure the
    // host has logged "webview init failed: {error}" and shown its box; returns false.
    virtual bool setup_browser(std::uint16_t port, std::string_view token) = 0;
    virtual void show() = 0;
    // Returns when the user has closed the window (headless: on SIGINT or SIGTERM).
    virtual void run_loop() = 0;
    // Closes and releases the browser view; nothing when there is none.
    virtual void close_browser() = 0;

    // Any thread: asks the main thread to run the notify handler once. Harmless before a
    // handler is installed or after it has been removed.
    virtual void post_change() = 0;
    // Installs the handler; an empty function removes it. The handler runs with the slot's
    // lock held, so it must not install or remove a handler itself.
    virtual void set_notify_handler(NotifyHandler handler) = 0;

    // Installs what must run when the system is about to end the program without its usual
    // exit steps (the desktop session ends; on Windows also the console of a headless run
    // closes); it runs on whichever thread the system tells, and the program may end as soon
    // as it returns. An empty function removes it, waiting for a running one. Hosts whose
    // platform always ends the program through run_loop() (a signal, say) need nothing here.
    virtual void set_abrupt_end_handler(NotifyHandler handler) { (void)handler; }
    // How this host shows the program's message boxes (modal, error icon, no owner).
    virtual MessageBoxPresenter message_box_presenter() const = 0;
};

// The host for this platform and session. Picks headless when no display is available or
// QUILLON_HEADLESS=1; never fails (a window host that cannot start falls back to headless
// where the platform has one).
std::unique_ptr<WindowHost> make_window_host();

// "http://127.0.0.1:{port}": the base address the page's API lives under.
std::string window_base_address(std::uint16_t port);
// The start script the view runs before the page's own scripts at every document creation.
// It hands the page its API address and token, and only to a document of the page's own
// origin: the view may run it in others too (a frame, a document it was led to).
std::string window_start_script(std::uint16_t port, std::string_view token);

// What the view does with a navigation it is asked to make. The token must not leave the
// page, so the view shows nothing but the page's own origin; a web link the user clicked
// opens in the user's own browser instead, and everything else (a script's navigation, a
// dropped link or file, a redirect elsewhere) is dropped.
enum class NavigationVerdict { show, open_in_browser, refuse };
NavigationVerdict judge_navigation(std::string_view url, bool link_clicked, std::uint16_t port);
// How the log names a navigation's target: its scheme and host only, since the rest of an
// address may carry a secret ("http://example.com", "data:").
std::string navigation_target_for_log(std::string_view url);

}  // namespace quillon
