#include "ui/window_environment.h"

#include <EGL/egl.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillon {

namespace {

bool has_gpu_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

// Sets `setting` unless the user set it; true when it holds the value it names.
bool apply(const EnvSetting& setting, std::vector<std::string>& set_here) {
    if (const char* users = std::getenv(setting.name)) return std::string_view(users) == setting.value;
    ::setenv(setting.name, setting.value, 1);
    set_here.emplace_back(setting.name);
    return true;
}

// libglvnd reads its vendor list once, at the first EGL call that needs it, and keeps it.
void load_no_egl_vendor() {
    if (std::getenv(k_egl_vendor_files.name) != nullptr || std::getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr) return;
    ::setenv(k_egl_vendor_files.name, k_egl_vendor_files.value, 1);
    eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    ::unsetenv(k_egl_vendor_files.name);
}

}  // namespace

std::vector<std::string> prepare_window_environment() {
    std::vector<std::string> set_here;
    apply(k_no_jit, set_here);
    if (!has_gpu_render_node() && apply(k_no_dmabuf, set_here)) {
        apply(k_no_gdk_gl, set_here);
        load_no_egl_vendor();
    }
    return set_here;
}

}  // namespace quillon
