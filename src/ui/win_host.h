#pragma once
// The Windows window host's parts that tests reach beyond the WindowHost interface.
// Windows only; include after <windows.h>.

#include <memory>

#include "ui/window_host.h"

namespace quillon {

// The change notification: posted to the main window with both parameters 0.
inline constexpr UINT k_notify_message = WM_APP + 1;

// The main window of a Windows host once create_window() has succeeded, else null.
HWND main_window_of(const WindowHost& host);

// The Win32 host. `headless` leaves the window hidden for good and prints the page address
// instead of loading it (QUILLON_HEADLESS=1); the message loop and the notify message work
// as with the browser, and Ctrl+C closes the window.
std::unique_ptr<WindowHost> make_win32_host(bool headless);

}  // namespace quillon
