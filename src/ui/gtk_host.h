#pragma once
// The window host for a Linux desktop, a GTK window filled by a WebKitGTK view, lives in a
// module of its own that is loaded only when a display is there: a headless start then
// neither maps nor relocates GTK and WebKit, which would cost it most of its start time and
// memory. The module takes what it needs from the program through GtkHostServices, so it
// carries no second copy of the log or the data folder.

#include <string_view>

#include "ui/window_host.h"

namespace quillon {

struct GtkHostServices {
    void (*log)(std::string_view line);  // one line of the diagnostic log
    const char* data_dir;                // the application data folder
};

// The module's file name; it sits beside the program.
inline constexpr const char* k_gtk_host_module = "libquillon-gtk.so";
// The one symbol the module exports.
inline constexpr const char* k_gtk_host_factory = "quillon_make_gtk_host";
// Nothing when GTK cannot reach a display. The caller owns the host.
using GtkHostFactory = WindowHost* (*)(const GtkHostServices* services);

}  // namespace quillon
