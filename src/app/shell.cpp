#include "app/shell.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "app/boot.h"
#include "app/builtin_data.h"
#include "app/single_instance.h"
#include "core/app_log.h"
#include "core/data_dir.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/message_box.h"
#include "engine/command_queue.h"
#include "engine/engine.h"
#include "engine/engine_shared.h"
#include "settings/settings.h"
#include "sysproxy/sysproxy.h"
#include "ui/window_host.h"
#include "uri/share_link.h"
#include "webapi/webapi.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// The project's version, as CMake and the package have it.
constexpr const char* k_version = QUILLON_VERSION;

// What --help prints; the manual page (quillon.1) says the same at more length.
constexpr const char* k_help_text =
    "Usage: quillon [--diag] [--help] [--version]\n"
    "\n"
    "A desktop proxy client: keeps a list of proxy servers, tunnels through one of them on\n"
    "request and offers the tunnel as a local SOCKS5 and HTTP proxy on 127.0.0.1, pointing\n"
    "the desktop's proxy settings at it while connected. Without a display it runs headless\n"
    "and prints the address of its page for a browser.\n"
    "\n"
    "Options:\n"
    "  --diag     show the end of the diagnostic log and exit\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Other arguments are ignored.\n"
    "\n"
    "Environment:\n"
    "  APPDATA              data folder: $APPDATA/Quillon (else $XDG_CONFIG_HOME/Quillon,\n"
    "                       else ~/.config/Quillon)\n"
    "  QUILLON_HEADLESS     1: no window even where a display is\n"
    "  XDG_CURRENT_DESKTOP  KDE: KDE's proxy settings; otherwise GNOME's\n"
    "\n"
    "Files in the data folder: log.txt (diagnostic log), config.json (settings),\n"
    "sysproxy.json (the desktop's proxy settings as they were before connecting).\n";

constexpr const char* k_already_running_text =
    "Quillon is already running.\n\nClose the other Quillon window (or end \"Quillon.exe\" in Task Manager) "
    "and try again.";

// Start-up waits at most this long for a listener (the API's, then the proxy's), looking again
// this often: both are normally bound within milliseconds of the look before, and every start
// that looks once too early pays a whole step.
constexpr auto k_listener_wait = 2000ms;
constexpr auto k_listener_poll_interval = 1ms;

// Where the message boxes tell the user the log is. Windows names it the way the user
// types it into Explorer; elsewhere the real path is the useful one.
std::string log_location() {
#ifdef _WIN32
    return "%APPDATA%\\Quillon\\log.txt";
#else
    return (app_data_dir() / "log.txt").string();
#endif
}

void print_to_stdout(std::string_view title, std::string_view text) {
    std::fprintf(stdout, "%.*s\n%.*s", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
    std::fflush(stdout);
}

// What the boot sequence keeps from the moment the engine thread starts. However the
// sequence ends (an early return, a fatal error on its way to the report), the engine no
// longer notifies the window host, which is about to go, and its thread is not waited for.
struct EngineHandle {
    EngineHandle(CommandSender c, std::shared_ptr<EngineShared> s)
        : commands(std::move(c)), shared(std::move(s)), stop(std::make_shared<std::atomic<bool>>(false)) {}
    ~EngineHandle() {
        shared->set_notifier({});
        if (thread.joinable()) thread.detach();
    }
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    CommandSender commands;
    std::shared_ptr<EngineShared> shared;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
};

// On the way out the proxy settings are restored before the engine is sent its
// Disconnect, so a clean exit never leaves them pointing at a port that is about to close;
// the engine is not waited for. Nor may a connect set them again after the restore: a
// connect sets them only while its generation is current, and the engine starts no connect
// once the stop flag is up, so the flag goes up and the generation moves on before it.
void restore_and_stop_engine(EngineHandle& engine) {
    *engine.stop = true;
    engine.shared->supersede_connect();
    restore_system_proxy();
    engine.commands.send(EngineCommand::Disconnect{});
}

// Waits until the listener is bound, at most k_listener_wait; 0 when it never is.
std::uint16_t wait_for_port(const std::function<std::uint16_t()>& port) {
    const auto until = std::chrono::steady_clock::now() + k_listener_wait;
    for (;;) {
        if (const std::uint16_t p = port()) return p;
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(k_listener_poll_interval);
    }
}

// Where nothing takes the desktop's proxy settings, the banner says how to use the tunnel
// all the same.
void print_headless_banner(const ApiContext& api, std::uint16_t proxy_port, bool desktop_proxy) {
    const std::string port = std::to_string(proxy_port);
    std::string text = "Quillon is running. Open this address in a browser:\n  " + page_address(api) +
                       "\nLocal proxy (SOCKS5 and HTTP): 127.0.0.1:" + port + "\n";
    if (!desktop_proxy) {
        text += "No desktop proxy settings here: point programs at the local proxy yourself, for example\n"
                "  export ALL_PROXY=socks5h://127.0.0.1:" + port + "\n";
    }
    text += "Press Ctrl+C to quit.\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int run_boot(WindowHost& host, bool desktop_proxy) {
    // The platform's per-thread set-up.
    if (!host.prepare_main_thread()) return 1;

    // The browser runtime.
    std::string runtime_version;
    if (host.headless()) {
        AppLog::log("ui: headless, no window; the page address goes to standard output");
    } else {
        const auto version = host.probe_runtime();
        if (!version) {
            AppLog::log(std::string(host.runtime_name()) + " runtime NOT found");
            host.show_missing_runtime();
            return 0;
        }
        runtime_version = *version;
        AppLog::log(std::string(host.runtime_name()) + " runtime: " + runtime_version);
    }

    // The window, hidden until the page is on its way.
    if (!host.create_window().ok()) return 1;

    // The user's settings.
    auto settings = std::make_shared<SharedSettings>();
    settings->value = load_settings();
    const bool auto_connect = settings->value.auto_connect;

    // The engine's state, with the built-in server list.
    auto shared = std::make_shared<EngineShared>();
    Catalogue servers = parse_server_list(embedded::seed_list());
    const std::size_t count = servers.size();
    shared->replace_catalogue(std::move(servers));
    AppLog::log("seed servers loaded: " + std::to_string(count));

    // The engine thread and its command queue.
    CommandQueue queue = CommandQueue::create();
    EngineHandle engine(queue.sender, shared);
    try {
        engine.thread = start_engine_thread(std::move(queue.receiver), shared, engine.stop);
    } catch (const std::system_error&) {
        fail_internal("spawn engine thread", __FILE__, __LINE__);
    }

    // Should the system end the program without the exit steps below (the session ends,
    // say), the proxy settings are put back first all the same.
    host.set_abrupt_end_handler([&engine] { restore_and_stop_engine(engine); });
    struct AbruptEndGuard {
        WindowHost& host;
        ~AbruptEndGuard() { host.set_abrupt_end_handler({}); }
    } abrupt_end_guard{host};

    // The page's API. A bind failure has been logged and shown; the wait for its port below
    // then gives up.
    const std::shared_ptr<ApiContext> api = start_webapi(shared, settings, queue.sender, auto_connect);

    // Changes reach the page; the first latency pass and the start-up events are queued.
    shared->set_notifier([&host] { host.post_change(); });
    engine.commands.send(EngineCommand::PingAll{});
    queue_boot_events(*api);
    host.set_notify_handler(ChangeObserver(api));

    // The API's listener, bounded in time.
    const std::uint16_t port = wait_for_port([&api] { return api->port.load(); });
    if (port == 0) {
        AppLog::log("webapi: no listener after wait \xE2\x80\x94 aborting UI startup");
        show_error_box("Quillon",
                       "Failed to start the local UI server.\n\nPlease reinstall Quillon and try again.\n\n"
                       "A diagnostic log was saved to:\n" + log_location());
        restore_and_stop_engine(engine);
        return 0;
    }

    // The browser control on the page's address.
    if (!host.setup_browser(port, api->token)) {
        restore_and_stop_engine(engine);
        return 0;
    }

    // Ready: the address goes to the log without its token.
    const std::string base = window_base_address(port);
    if (host.headless()) {
        AppLog::log("headless ready, ui at " + base);
        // The engine binds its proxy before it takes the first command; wait for that too,
        // so the banner never shows port 0.
        print_headless_banner(*api, wait_for_port([&shared] { return shared->proxy_port(); }), desktop_proxy);
    } else {
        AppLog::log("webview ready (" + host.ready_label(runtime_version) + "), ui at " + base);
    }

    // The window shows; its loop runs until the user closes it.
    host.show();
    host.run_loop();

    // Exit: the page hears no more changes, the proxy settings are put back and the engine
    // stops before the browser closes.
    shared->set_notifier({});
    restore_and_stop_engine(engine);
    host.close_browser();
    host.set_notify_handler({});
    AppLog::log("exit clean");
    return 0;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    // These two only answer: nothing starts, nothing is logged, no data folder is made.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "--version") {
            const std::string text =
                args[i] == "--help" ? std::string(k_help_text) : "Quillon " + std::string(k_version) + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
    }

    AppLog::log("==== Quillon v" + std::string(k_version) + " boot (args: " + format_boot_args(args) + ") ====");

    // The host decides how boxes are shown, the diagnostic viewer's included.
    std::unique_ptr<WindowHost> host = make_window_host();
    set_message_box_presenter(host->message_box_presenter());

    for (const auto& arg : args) {
        if (arg == "--diag") {
            AppLog::log("diag mode requested");
            // Without a window the viewer is the program's output, not an error.
            if (host->headless()) set_message_box_presenter(&print_to_stdout);
            run_diag_viewer();
            return 0;
        }
    }

    if (claim_single_instance() == InstanceClaim::already_running) {
        AppLog::log("single-instance: another instance is running");
        show_error_box("Quillon", k_already_running_text);
        return 0;
    }
    // No other instance can hold the settings now: what an earlier run left is ours to undo.
    recover_system_proxy();
    const bool desktop_proxy = system_proxy_settings_available();

    return run_boot(*host, desktop_proxy);
}

}  // namespace quillon
