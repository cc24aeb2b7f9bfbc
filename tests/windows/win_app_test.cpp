// The Windows window host and quillon.exe as a process, under wine's null display driver:
// the window's class, size and minimum size, the notify message crossing to the main
// thread, the end of the session, the missing-runtime path, the single-instance refusal and
// a clean close.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "quillon_process.h"
#include "ui/win_host.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(Win32Window, ClassSizeIconAndMinimumTrackingSize) {
    auto host = make_win32_host(false);
    ASSERT_TRUE(host->create_window().ok());
    const HWND window = main_window_of(*host);
    ASSERT_NE(window, nullptr);

    wchar_t cls[64] = {};
    ::GetClassNameW(window, cls, 64);
    EXPECT_STREQ(cls, L"QuillonWnd");
    wchar_t title[64] = {};
    ::GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Quillon");
    EXPECT_FALSE(::IsWindowVisible(window));
    EXPECT_EQ(::GetWindowLongW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, static_cast<LONG>(WS_OVERLAPPEDWINDOW));

    RECT r{};
    ::GetWindowRect(window, &r);
    EXPECT_EQ(r.right - r.left, 430);
    EXPECT_EQ(r.bottom - r.top, 724);
    const int sw = ::GetSystemMetrics(SM_CXSCREEN);
    const int sh = ::GetSystemMetrics(SM_CYSCREEN);
    if (sw > 430) {
        EXPECT_EQ(r.left, (sw - 430) / 2);
    }
    if (sh > 724) {
        EXPECT_EQ(r.top, (sh - 724) / 2);
    }

    MINMAXINFO info{};
    ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 360);
    EXPECT_EQ(info.ptMinTrackSize.y, 560);
    // A message without its parameter is passed on untouched.
    EXPECT_EQ(::SendMessageW(window, WM_GETMINMAXINFO, 0, 0), ::DefWindowProcW(window, WM_GETMINMAXINFO, 0, 0));

    // The icon made from the embedded PNG, set as both icons.
    EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
    // The background brush is the page's colour.
    const auto brush = reinterpret_cast<HBRUSH>(::GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
    LOGBRUSH lb{};
    ASSERT_NE(::GetObjectW(brush, sizeof lb, &lb), 0);
    EXPECT_EQ(lb.lbColor, static_cast<COLORREF>(0x00F6F1F0));

    // Without the loader library beside the program there is no runtime.
    EXPECT_FALSE(host->probe_runtime().has_value());

    // Notifications from other threads run the handler on this thread; one posted before a
    // handler is installed does nothing. The handler closes the window, which ends the loop.
    host->post_change();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    std::atomic<int> runs{0};
    DWORD handler_thread = 0;
    host->set_notify_handler([&] {
        handler_thread = ::GetCurrentThreadId();
        if (++runs == 3) ::PostMessageW(window, WM_CLOSE, 0, 0);
    });
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) host->post_change();
    });
    poster.join();
    host->run_loop();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(handler_thread, ::GetCurrentThreadId());
    EXPECT_FALSE(::IsWindow(window));
    host->set_notify_handler({});
}

// The end of the session may end the program right after WM_ENDSESSION: the handler that
// puts things back runs within that message, and only when the session really ends.
TEST(Win32Window, SessionEndRunsTheAbruptEndHandler) {
    auto host = make_win32_host(false);
    ASSERT_TRUE(host->create_window().ok());
    const HWND window = main_window_of(*host);
    int runs = 0;
    host->set_abrupt_end_handler([&] { ++runs; });
    ::SendMessageW(window, WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(runs, 0);
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(runs, 1);
    host->set_abrupt_end_handler({});
    ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(runs, 1);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    host->run_loop();
}

using test::Box;
using test::Program;
using test::read_and_dismiss;
using test::read_log;

class QuillonExe : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        appdata = std::filesystem::temp_directory_path() / ("quillon-exe-" + std::to_string(rd()));
        std::filesystem::create_directories(appdata);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(appdata, ignored);
    }
    std::filesystem::path appdata;
};

TEST_F(QuillonExe, WithoutTheWebView2RuntimeSaysSoAndEndsWithZero) {
    Program program(test::built_program(QUILLON_BINARY), appdata, false);
    ASSERT_TRUE(program.started());
    const HWND box = program.wait_window(L"#32770");
    ASSERT_NE(box, nullptr) << read_log(appdata);
    const Box b = read_and_dismiss(box);
    EXPECT_EQ(b.title, L"Quillon");
    EXPECT_EQ(test::narrow(b.text), test::k_missing_runtime_box);
    EXPECT_EQ(program.wait_exit(), std::optional<DWORD>(0));
    const std::string log = read_log(appdata);
    EXPECT_NE(log.find("] webview2 runtime NOT found\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("seed servers loaded"), std::string::npos) << "no window and no engine without the runtime";
}

TEST_F(QuillonExe, ArgumentsReachTheLogAsUtf8) {
    // Headless, the viewer prints instead of showing a box, so the program ends by itself.
    Program program(test::built_program(QUILLON_BINARY), appdata, true, L"--diag \u00FCber \u4F8B");
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(), std::optional<DWORD>(0));
    const std::string log = read_log(appdata);
    EXPECT_NE(log.find("\"--diag\", \"\xC3\xBC" "ber\", \"\xE4\xBE\x8B\"]) ====\n"), std::string::npos) << log;
}

TEST_F(QuillonExe, SecondInstanceIsRefusedAndTheFirstClosesCleanly) {
    Program first(test::built_program(QUILLON_BINARY), appdata, true);
    ASSERT_TRUE(first.started());
    const HWND window = first.wait_window(L"QuillonWnd");
    ASSERT_NE(window, nullptr) << read_log(appdata);

    Program second(test::built_program(QUILLON_BINARY), appdata, true);
    ASSERT_TRUE(second.started());
    const HWND box = second.wait_window(L"#32770");
    ASSERT_NE(box, nullptr) << read_log(appdata);
    const Box b = read_and_dismiss(box);
    EXPECT_EQ(b.title, L"Quillon");
    EXPECT_EQ(b.text, L"Quillon is already running.\n\nClose the other Quillon window (or end \"Quillon.exe\" in "
                      L"Task Manager) and try again.");
    EXPECT_EQ(second.wait_exit(), std::optional<DWORD>(0));
    EXPECT_NE(read_log(appdata).find("] single-instance: another instance is running\n"), std::string::npos);

    // The first is unaffected and ends cleanly on the close button's message.
    EXPECT_TRUE(::IsWindow(window));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait_exit(), std::optional<DWORD>(0));
    const std::string log = read_log(appdata);
    EXPECT_NE(log.find("] exit clean\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillon
