// Runs a window for the GTK window tests, on the display DISPLAY names, until SIGTERM:
//
//   gtk_host_runner host <module> <port> <token> <data folder>
//       The program's own GTK host, loaded from its module, showing the page at
//       127.0.0.1:{port} as if our API served it there. Its log lines go to standard output,
//       and then whether the view takes drops ("drop target: yes" or "no").
//   gtk_host_runner script <port> <token> <url>
//       A plain WebKit view that runs the window's start script for {port} and {token} at the
//       start of every document, as the host does, showing {url}.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ui/gtk_host.h"
#include "ui/window_host.h"

namespace {

void print(std::string_view line) {
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
}

std::uint16_t port_of(const char* text) { return static_cast<std::uint16_t>(std::atoi(text)); }

// The view in the host's window, or null.
GtkWidget* host_view() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* view = nullptr;
    for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
        if (title != nullptr && std::string_view(title) == "Quillon") view = gtk_bin_get_child(GTK_BIN(w->data));
    }
    g_list_free(windows);
    return view;
}

int run_host(const char* module, std::uint16_t port, const char* token, const char* data_dir) {
    void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        print(std::string("runner: ") + ::dlerror());
        return 2;
    }
    const auto factory =
        reinterpret_cast<quillon::GtkHostFactory>(::dlsym(handle, quillon::k_gtk_host_factory));
    const quillon::GtkHostServices services{&print, data_dir};
    std::unique_ptr<quillon::WindowHost> host(factory != nullptr ? factory(&services) : nullptr);
    if (!host || !host->create_window() || !host->setup_browser(port, token)) return 2;
    GtkWidget* view = host_view();
    print(std::string("drop target: ") + (view != nullptr && gtk_drag_dest_get_target_list(view) != nullptr ? "yes" : "no"));
    host->show();
    host->run_loop();
    host->close_browser();
    return 0;
}

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int run_script(std::uint16_t port, const char* token, const char* url) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = quillon::window_start_script(port, token);
    WebKitUserScript* start = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, start);
    webkit_user_script_unref(start);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "is-ephemeral", TRUE, nullptr));
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    g_unix_signal_add(SIGTERM, quit, nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}

// GTK, fontconfig and WebKit keep caches until the process ends, which the leak checker of a
// sanitizer build would report at a normal exit: the runner ends without exit handlers, as
// the program itself leaves the toolkit to the end of the process.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "host" && argc == 6) end_process(run_host(argv[2], port_of(argv[3]), argv[4], argv[5]));
    if (mode == "script" && argc == 5) end_process(run_script(port_of(argv[2]), argv[3], argv[4]));
    std::fprintf(stderr, "usage: gtk_host_runner host <module> <port> <token> <data folder>\n"
                         "       gtk_host_runner script <port> <token> <url>\n");
    return 2;
}
