#include "ui/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/notify_slot.h"
#include "ui/session_end_linux.h"
#include "ui/window_environment.h"
#include "ui/window_icon.h"

namespace quillon {

namespace {

constexpr int k_width = 430;
constexpr int k_height = 724;
constexpr int k_min_width = 360;
constexpr int k_min_height = 560;
// The same colour as the #F0F1F6 in paint_background (0xF0 = 240, 0xF1 = 241, 0xF6 = 246); change
// both together, or window and view differ while the page loads.
constexpr GdkRGBA k_background{240 / 255.0, 241 / 255.0, 246 / 255.0, 1.0};

// GTK belongs to the thread that initialised it; a box asked for elsewhere is handed over.
std::thread::id g_gtk_thread;
// A copy whose data_dir points into g_data_dir, so g_data_dir must not be changed on its own.
GtkHostServices g_services;
std::string g_data_dir;

std::filesystem::path data_dir() { return g_data_dir; }
std::atomic<bool> g_loop_running{false};

// Must run on the GTK thread. gtk_dialog_run spins a nested main loop, so other callbacks can run
// while the box is open; the events left over are then drained so that the box leaves the screen
// even if no loop runs afterwards.
void run_dialog(const std::string& title, const std::string& text) {
    // The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

// Lives on the stack of the thread waiting in present_box, which may not return before `done` is
// set.
struct DialogRequest {
    std::string title;
    std::string text;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

gboolean dialog_on_main(gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    run_dialog(request->title, request->text);
    // Notifying under the lock keeps the waiter from waking, returning and destroying the request
    // while notify_all still uses its condition variable.
    std::lock_guard lock(request->mutex);
    request->done = true;
    request->done_cv.notify_all();
    return G_SOURCE_REMOVE;
}

// Takes one of three routes: on the GTK thread the box runs directly, with no loop running the
// text goes to standard error, and otherwise the box is queued for the GTK thread and the caller
// blocks until it is closed. Queuing from the GTK thread itself would deadlock, hence the thread
// check first.
void present_box(std::string_view title, std::string_view text) {
    if (std::this_thread::get_id() == g_gtk_thread) {
        run_dialog(std::string(title), std::string(text));
        return;
    }
    if (!g_loop_running) {
        // Nobody would run the dialog for us; standard error at least keeps the text.
        std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(title.size()), title.data(),
                     static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
        return;
    }
    DialogRequest request;
    request.title = title;
    request.text = text;
    g_idle_add(dialog_on_main, &request);
    std::unique_lock lock(request.mutex);
    // The predicate covers a dialog that finished before the wait began as well as spurious
    // wake-ups.
    request.done_cv.wait(lock, [&] { return request.done; });
}

// The variables set for the window's own processes (ui/window_environment.h).
std::vector<std::string> g_set_for_window;

// The user's browser starts with the environment as the user had it.
void open_in_browser(const std::string& url) {
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    GAppLaunchContext* context = G_APP_LAUNCH_CONTEXT(launch);
    for (const std::string& name : g_set_for_window) g_app_launch_context_unsetenv(context, name.c_str());
    g_app_info_launch_default_for_uri(url.c_str(), context, nullptr);
    g_object_unref(launch);
}

class GtkHost final : public WindowHost {
public:
    // The session watch goes first, because its handlers use this object and its window.
    // Destroying the window runs on_destroy, so the members must still be alive here.
    ~GtkHost() override {
        session_end_.reset();
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    bool headless() const override { return false; }
    // The environment was set up before GTK started (ui/window_environment.h).
    bool prepare_main_thread() override { return true; }
    std::string_view runtime_name() const override { return "webkitgtk"; }

    std::optional<std::string> probe_runtime() override {
        return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
               std::to_string(webkit_get_micro_version());
    }

    // The library is linked in, so the runtime cannot be missing.
    void show_missing_runtime() override {}

    std::string ready_label(std::string_view version) const override {
        return "WebKitGTK " + std::string(version);
    }

    // The window is built but not shown. The signal sources and the session handlers registered
    // here keep a bare `this`, so the host has to outlive any loop that could dispatch them.
    Status create_window() override {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (window_ == nullptr) return Error::other("gtk: window");
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, "Quillon");
        gtk_window_set_default_size(window, k_width, k_height);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        GdkGeometry hints{};
        hints.min_width = k_min_width;
        hints.min_height = k_min_height;
        // Only the minimum size is flagged as set, so GTK ignores the other fields of `hints`.
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_icon(window);
        paint_background();
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
        // SIGINT, SIGTERM and SIGHUP (the terminal it was started from has closed) close the
        // window like its close button, so the exit steps run.
        g_unix_signal_add(SIGINT, on_close_signal, this);
        g_unix_signal_add(SIGTERM, on_close_signal, this);
        g_unix_signal_add(SIGHUP, on_close_signal, this);
        // A log-out or shutdown takes the display away, and the program with it: the proxy
        // settings are put back when the session manager says that the session ends.
        session_end_ = std::make_unique<SessionEndWatch>(SessionEndWatch::Handlers{
            .ending = [this] { abrupt_end_slot_.run(); },
            .quit = [this] { on_close_signal(this); },
        });
        return {};
    }

    bool setup_browser(std::uint16_t port, std::string_view token) override {
        const std::filesystem::path profile = data_dir() / "WebKitGTK";
        const std::string data_path = (profile / "data").string();
        const std::string cache_path = (profile / "cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_path.c_str(), "base-cache-directory", cache_path.c_str(), nullptr);
        // The page lives on this machine's loopback: no web proxy of the user's (the desktop's
        // settings, an http_proxy variable) may stand between it and the view.
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // One small local document, loaded once: no caches kept for pages to come back to.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string script = window_start_script(port, token);
        WebKitUserScript* start_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, start_script);
        webkit_user_script_unref(start_script);

        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(context);
        g_object_unref(content);
        if (view == nullptr) {
            fail("gtk: web view");
            return false;
        }
        view_ = WEBKIT_WEB_VIEW(view);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // The page draws with CSS and script alone: nothing it does not use is set up in the
        // web process (GL contexts, media pipelines, databases), and no page is kept for
        // going back.
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_media(settings, FALSE);
        webkit_settings_set_enable_mediasource(settings, FALSE);
        webkit_settings_set_enable_media_stream(settings, FALSE);
        webkit_settings_set_enable_encrypted_media(settings, FALSE);
        webkit_settings_set_enable_webaudio(settings, FALSE);
        webkit_settings_set_enable_html5_database(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        webkit_web_view_set_background_color(view_, &k_background);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        // Pinch, Ctrl+wheel and the keyboard may all change the zoom: undo any change.
        g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
        g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
        g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
        // The page's token lives in every document the view shows: it shows the page and
        // nothing else, and takes no drops (a dropped link or file would be shown in its place).
        port_ = port;
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        gtk_drag_dest_unset(view);
        gtk_container_add(GTK_CONTAINER(window_), view);
        // The view's own error page reports an unreachable page; no handler replaces it.
        webkit_web_view_load_uri(view_, (window_base_address(port) + "/?k=" + std::string(token)).c_str());
        gtk_widget_show(view);
        return true;
    }

    void show() override {
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
        if (view_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    // Returns when on_destroy calls gtk_main_quit. The flag goes up before gtk_main: a box
    // requested in between waits as an idle source and is served once the loop turns.
    void run_loop() override {
        if (window_ == nullptr) return;
        g_loop_running = true;
        gtk_main();
        g_loop_running = false;
    }

    void close_browser() override {
        // The view went with the window when it was destroyed.
        view_ = nullptr;
    }

    // g_idle_add may be called from any thread; the handler then runs on the GTK thread. Each call
    // queues its own run, with no merging here.
    void post_change() override { g_idle_add(on_change, this); }
    void set_notify_handler(NotifyHandler handler) override { slot_.set(std::move(handler)); }
    void set_abrupt_end_handler(NotifyHandler handler) override { abrupt_end_slot_.set(std::move(handler)); }
    MessageBoxPresenter message_box_presenter() const override { return &present_box; }

private:
    // An icon that cannot be decoded is not an error: the window just goes without. The pixbuf
    // belongs to the loader, and the window takes its own reference before the loader is released.
    void set_icon(GtkWindow* window) {
        const std::string_view png = window_icon_png();
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) return;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
        }
        g_object_unref(loader);
    }

    void paint_background() {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: #F0F1F6; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    // Logs first, since the box blocks until the user dismisses it.
    void fail(const std::string& error) {
        g_services.log("webview init failed: " + error);
        present_box("Quillon", "Failed to start the user interface (WebKitGTK).\n\n" + error +
                                   "\n\nA diagnostic log was saved to:\n" + (data_dir() / "log.txt").string());
    }

    // GTK is already tearing the widgets down, so the pointers are dropped, not freed; the null
    // checks in on_close_signal, show and the destructor depend on this.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkHost*>(data);
        self->window_ = nullptr;
        self->view_ = nullptr;
        gtk_main_quit();
    }

    // GLib dispatches this from the main loop, not inside the signal handler, so GTK calls are
    // allowed. It stays installed, so a later signal is caught too instead of killing the process;
    // with the window gone it does nothing.
    static gboolean on_close_signal(gpointer data) {
        auto* self = static_cast<GtkHost*>(data);
        if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_change(gpointer data) {
        static_cast<GtkHost*>(data)->slot_.run();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;  // a response to a navigation already allowed: the default
        auto* self = static_cast<GtkHost*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string url = uri != nullptr ? uri : "";
        const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                             webkit_navigation_action_is_user_gesture(action);
        switch (judge_navigation(url, clicked, self->port_)) {
            case NavigationVerdict::show:
                return FALSE;
            case NavigationVerdict::open_in_browser:
                g_services.log("webview: link opened in the browser: " + navigation_target_for_log(url));
                open_in_browser(url);
                break;
            case NavigationVerdict::refuse:
                g_services.log("webview: navigation refused: " + navigation_target_for_log(url));
                break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // TRUE tells WebKit the event is handled, so no menu appears.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    // Setting the level fires this signal again, and the comparison ends that: a change to 1.1 is
    // set back to 1.0, and the second call finds 1.0 and stops.
    static void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
        if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
    }

    // With Ctrl held the event stops here and never zooms; plain scrolling passes on to the view.
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
        return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
    }

    // F12 is swallowed with or without modifiers, the zoom keys only with Ctrl. Other
    // combinations, such as Ctrl+C, still reach the page.
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
        if (event->keyval == GDK_KEY_F12) return TRUE;
        if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
        switch (event->keyval) {
            case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
            case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
                return TRUE;
            default:
                return FALSE;
        }
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::uint16_t port_ = 0;  // the page's
    NotifySlot slot_;
    NotifySlot abrupt_end_slot_;
    std::unique_ptr<SessionEndWatch> session_end_;
};

}  // namespace

}  // namespace quillon

extern "C" __attribute__((visibility("default"))) quillon::WindowHost* quillon_make_gtk_host(
    const quillon::GtkHostServices* services) {
    using namespace quillon;
    g_set_for_window = prepare_window_environment();
    // The window's class, whatever the program file is called: the desktop entry's
    // StartupWMClass (and on Wayland its file name) ties the window to its entry and icon.
    g_set_prgname("quillon");
    gdk_set_program_class("Quillon");
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    g_services = *services;
    g_data_dir = services->data_dir;
    g_services.data_dir = g_data_dir.c_str();
    g_gtk_thread = std::this_thread::get_id();
    return new GtkHost();
}
