// Linux picks its host at start: the GTK window when the GTK module was built, loads and
// reaches a display; headless otherwise.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_log.h"
#include "core/data_dir.h"
#include "core/platform.h"
#include "ui/gtk_host.h"
#include "ui/headless_host.h"
#include "ui/window_host.h"

namespace quillon {

namespace {

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto value = platform::env_var(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

void log_line(std::string_view line) { AppLog::log(line); }

std::unique_ptr<WindowHost> load_gtk_host() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
    // Beside the program in the build folder; where it is installed, in its own folder
    // under the library folder.
    void* handle = nullptr;
    std::string why;
    for (const std::filesystem::path& dir :
         {program.parent_path(), program.parent_path() / QUILLON_MODULE_DIR_FROM_BINDIR}) {
        const std::filesystem::path module = dir / k_gtk_host_module;
        if (!std::filesystem::exists(module, ec)) continue;
        // Never unloaded: the host, its callbacks and GTK itself live until the process ends.
        handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) break;
        const char* error = ::dlerror();
        why = error ? error : module.string();
    }
    if (handle == nullptr) {
        AppLog::log("ui: no window (" + (why.empty() ? std::string("no window module installed") : why) + ")");
        return nullptr;
    }
    const auto factory = reinterpret_cast<GtkHostFactory>(::dlsym(handle, k_gtk_host_factory));
    if (factory == nullptr) return nullptr;
    const std::string data_dir = app_data_dir().string();
    const GtkHostServices services{&log_line, data_dir.c_str()};
    std::unique_ptr<WindowHost> host(factory(&services));
    if (!host) AppLog::log("ui: no window (the display could not be opened)");
    return host;
}

}  // namespace

std::unique_ptr<WindowHost> make_window_host() {
    const auto forced = platform::env_var("QUILLON_HEADLESS");
    const bool headless = forced && *forced == "1";
#ifdef QUILLON_HAVE_WEBKITGTK
    if (!headless && display_available()) {
        if (auto host = load_gtk_host()) return host;
    }
#else
    (void)headless;
    (void)display_available;
    (void)load_gtk_host;
#endif
    return std::make_unique<HeadlessHost>();
}

}  // namespace quillon
