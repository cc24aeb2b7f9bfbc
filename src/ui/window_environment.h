#pragma once
// The environment of the window's processes: this program, and WebKit's web and network
// processes, which take their environment from it.
//
// The page is one small local document drawn with CSS and a few event handlers, while WebKit
// and the graphics stack under it are set up for the whole web. What is set here, and why
// (PSS of the three processes with the window open on Xvfb, as `bench_start --window-runs`
// reads it):
//
// - k_no_jit: the page's script runs in JavaScriptCore's interpreter, which handles its few
//   event handlers well enough; the web process then sets up no compilers and no code memory
//   (about 8 MiB less: 128 MiB with the JIT, 120 without).
//
// - Where the machine has no GPU render node (virtual machines, Xvfb), WebKit's DMA-BUF
//   renderer draws nothing and the view would stay blank: k_no_dmabuf picks its older
//   renderer, in which the web process draws and this process only shows what it drew. This
//   process then needs no GL, yet GTK asks GLX for its visuals when it opens the display, and
//   WebKit opens an EGL display before the first page: each loads Mesa's driver, and with it
//   LLVM (loading libLLVM maps 34 MiB of its code and relocates 8 MiB of its data), for about
//   24 MiB of this process's PSS (73 MiB with them, 49 without). The web process then shares
//   LLVM's code with one process fewer (Xvfb maps it too) and takes 6 MiB more, so the three
//   take 18 MiB less together; of that, 10 MiB are pages that no process needs any more.
//   k_no_gdk_gl keeps GTK from asking GLX. EGL is kept from loading any driver here by asking
//   libglvnd for its vendors once while k_egl_vendor_files names a file that does not exist:
//   it keeps that empty list for the life of the process, and the variable is gone again
//   before GTK starts, so the web process, which needs GL (it aborts without an EGL display),
//   still loads its driver. The page looks the same: screenshots of the window with and
//   without these settings differ by at most 2 of 255 in a colour channel, as two screenshots
//   without them can.
//
// A variable the user set is left as they set it; where they chose the DMA-BUF renderer, or
// EGL vendors of their own, this process keeps its GL. A program the window starts for the
// user (a link opened in the browser) gets the environment without the variables set here.

#include <string>
#include <vector>

namespace quillon {

struct EnvSetting {
    const char* name;
    const char* value;
};

inline constexpr EnvSetting k_no_jit{"JSC_useJIT", "false"};
inline constexpr EnvSetting k_no_dmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
inline constexpr EnvSetting k_no_gdk_gl{"GDK_GL", "disable"};
inline constexpr EnvSetting k_egl_vendor_files{"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/quillon-no-egl.json"};

// Sets up this process and the environment its WebKit processes inherit. Call before GTK
// starts, while this is the process's only thread. Returns the names of the variables it
// left set, for programs started for the user to go without.
std::vector<std::string> prepare_window_environment();

}  // namespace quillon
