// quillon.exe with the browser runtime's double (webview2_double.cpp) as its loader library:
// the whole browser set-up as the double records it, the view following the window, the
// navigation guard, every failure the set-up can meet and the box it shows, and the exit.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quillon_process.h"

namespace quillon {
namespace {

using test::Box;
using test::Program;
using test::read_and_dismiss;
using test::read_log;

std::string utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Waits up to 30 s for `done`.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        ::Sleep(50);
    }
    return done();
}

std::string rect_text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

std::string client_rect(HWND window) {
    RECT r{};
    ::GetClientRect(window, &r);
    return rect_text(r);
}

std::string init_failed_box(const std::string& error) {
    return "Failed to start the user interface (WebView2).\n\n" + error +
           "\n\nA diagnostic log was saved to:\n%APPDATA%\\Quillon\\log.txt";
}

// A copy of quillon.exe with the double beside it as its loader library, shared by the
// cases; each case has its own data folder and record.
class WithDouble : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test::TempFolder("quillon-double-");
        std::filesystem::copy_file(test::built_program(QUILLON_BINARY), folder_->path() / "quillon.exe");
        std::filesystem::copy_file(test::built_program(QUILLON_WV2_DOUBLE), folder_->path() / "WebView2Loader.dll");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Started with the double told `fail` (a step, "step=0xHRESULT", or nothing) and asked to
    // offer `navigations` to the program's guard.
    std::unique_ptr<Program> start(const std::string& fail = "", const std::wstring& navigations = L"") {
        std::vector<std::pair<std::wstring, std::wstring>> env = {
            {L"QUILLON_WV2_LOG", record_path().wstring()},
            {L"QUILLON_WV2_FAIL", std::wstring(fail.begin(), fail.end())},
            {L"QUILLON_WV2_NAVIGATE", navigations},
        };
        return std::make_unique<Program>((folder_->path() / "quillon.exe").wstring(), appdata_.path(), false, L"", env);
    }

    std::filesystem::path record_path() const { return appdata_.path() / "double.txt"; }
    // For the next case of a table: the record and the log start empty.
    void forget_earlier_runs() const {
        std::error_code ignored;
        std::filesystem::remove(record_path(), ignored);
        std::filesystem::remove(appdata_.path() / "Quillon" / "log.txt", ignored);
    }
    std::vector<std::string> calls() const { return lines_of(test::read_file(record_path())); }
    std::string app_log() const { return read_log(appdata_.path()); }
    bool recorded(const std::string& line) const {
        for (const std::string& l : calls())
            if (l == line) return true;
        return false;
    }
    // Until the double has offered every navigation; a box or a fault of the program ends
    // the wait early.
    bool wait_for_page(const Program& program) const {
        eventually([&] {
            return recorded("navigations done") || !faults().empty() || program.find_window(L"#32770") != nullptr;
        });
        return recorded("navigations done");
    }
    // The program's calls, without the double's own events (navigations offered, the end).
    std::vector<std::string> program_calls() const {
        std::vector<std::string> out;
        for (const std::string& l : calls()) {
            if (l.rfind("NavigationStarting ", 0) == 0 || l.rfind("FrameNavigationStarting ", 0) == 0 ||
                l == "navigations done" || l.rfind("detach ", 0) == 0)
                continue;
            out.push_back(l);
        }
        return out;
    }
    // What the program did wrong, as the double saw it.
    std::vector<std::string> faults() const {
        std::vector<std::string> out;
        for (const std::string& l : calls())
            if (l.rfind("!", 0) == 0) out.push_back(l);
        return out;
    }
    std::string last_bounds() const {
        std::string last;
        for (const std::string& l : calls())
            if (l.rfind("Controller.put_Bounds ", 0) == 0) last = l.substr(22);
        return last;
    }
    std::string user_data() const { return utf8(appdata_.path().wstring()) + "\\Quillon\\WebView2"; }

    // After a close or a failed start: ended with 0, every object of the double released.
    void expect_clean_end(Program& program) {
        EXPECT_EQ(program.wait_exit(), std::optional<DWORD>(0));
        const std::vector<std::string> c = calls();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.back(), "detach live=0") << joined(c);
        EXPECT_EQ(faults(), std::vector<std::string>{}) << joined(c);
    }

    static test::TempFolder* folder_;
    test::TempFolder appdata_{"quillon-wv2-"};
};
test::TempFolder* WithDouble::folder_ = nullptr;

// The status code of a GET of `target` from the program's loopback server, or 0.
int http_status(const std::string& base, const std::string& target) {
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ::htons(static_cast<u_short>(std::stoi(base.substr(base.rfind(':') + 1))));
    to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int status = 0;
    if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string host = base.substr(7);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        ::send(s, request.data(), static_cast<int>(request.size()), 0);
        char reply[64] = {};
        int got = 0;
        while (got < 12) {
            const int n = ::recv(s, reply + got, static_cast<int>(sizeof reply) - 1 - got, 0);
            if (n <= 0) break;
            got += n;
        }
        if (got >= 12 && std::string(reply, 9) == "HTTP/1.1 ") status = std::atoi(reply + 9);
    }
    if (s != INVALID_SOCKET) ::closesocket(s);
    ::WSACleanup();
    return status;
}

// The page's port and token, as the program navigated to them.
struct Page {
    std::string base;
    std::string token;
};

std::optional<Page> page_of(const std::vector<std::string>& calls) {
    const std::string prefix = "WebView.Navigate http://127.0.0.1:";
    for (const std::string& line : calls) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::size_t k = line.find("/?k=");
        if (k == std::string::npos) return std::nullopt;
        return Page{line.substr(17, k - 17), line.substr(k + 4)};
    }
    return std::nullopt;
}

TEST_F(WithDouble, SetsUpTheViewFollowsTheWindowAndClosesCleanly) {
    auto program = start();
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(wait_for_page(*program)) << joined(calls()) << app_log();
    const HWND window = program->find_window(L"QuillonWnd");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(eventually([&] { return ::IsWindowVisible(window) != FALSE; }));

    const std::vector<std::string> c = calls();
    const std::optional<Page> page = page_of(c);
    ASSERT_TRUE(page.has_value()) << joined(c);
    EXPECT_GE(page->token.size(), 16u);
    EXPECT_EQ(page->token.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"),
              std::string::npos)
        << page->token;
    // The address the view was sent to is the live page, and its token the server's.
    EXPECT_EQ(http_status(page->base, "/?k=" + page->token), 200);
    EXPECT_EQ(http_status(page->base, "/?k=" + std::string(page->token.size(), '0')), 403);
    const std::string log = app_log();
    EXPECT_NE(log.find("] webview2 runtime: 131.0.2903.99\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] webview ready (131.0.2903.99), ui at " + page->base + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(page->token), std::string::npos) << "the token never reaches the log";

    // The set-up, call by call, up to the view made visible; the bounds are the client area
    // of the window as it was created.
    const std::string first_bounds = client_rect(window);
    const std::vector<std::string> setup = {
        "GetAvailableCoreWebView2BrowserVersionString folder=null",
        "CreateCoreWebView2EnvironmentWithOptions folder=null user_data=" + user_data() + " options=null",
        "Environment.CreateCoreWebView2Controller window=QuillonWnd",
        "Controller.put_Bounds " + first_bounds,
        "Controller.get_CoreWebView2",
        "WebView.get_Settings",
        "Settings.put_AreDevToolsEnabled 0",
        "Settings.put_AreDefaultContextMenusEnabled 0",
        "Settings.put_IsStatusBarEnabled 0",
        "Settings.put_IsZoomControlEnabled 0",
        "Settings.put_IsBuiltInErrorPageEnabled 1",
        "WebView.add_NavigationStarting",
        "WebView.add_FrameNavigationStarting",
        "Controller.QueryInterface ICoreWebView2Controller4",
        "Controller.put_AllowExternalDrop 0",
        "WebView.AddScriptToExecuteOnDocumentCreated if (location.origin === '" + page->base +
            "') window.__TARN_WIN__ = { base: '" + page->base + "/', k: '" + page->token + "' };",
        "WebView.Navigate " + page->base + "/?k=" + page->token,
        "Controller.put_IsVisible 1",
    };
    ASSERT_GE(c.size(), setup.size()) << joined(c);
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(setup.size())), setup)
        << joined(c);
    // Then the page's own navigation, shown; showing the window may only repeat the bounds.
    std::vector<std::string> after;
    for (auto it = c.begin() + static_cast<std::ptrdiff_t>(setup.size()); it != c.end(); ++it) {
        if (*it == "Controller.put_Bounds " + first_bounds) continue;
        after.push_back(*it);
    }
    EXPECT_EQ(after, (std::vector<std::string>{"NavigationStarting " + page->base + "/?k=" + page->token +
                                                   " user=0 -> shown",
                                               "navigations done"}))
        << joined(c);

    // The view follows the client area: a new size, minimised (empty), restored.
    ASSERT_TRUE(::SetWindowPos(window, nullptr, 0, 0, 640, 800, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    const std::string resized = client_rect(window);
    EXPECT_NE(resized, first_bounds);
    EXPECT_TRUE(eventually([&] { return last_bounds() == resized; })) << last_bounds() << " != " << resized;

    ::ShowWindow(window, SW_MINIMIZE);
    EXPECT_TRUE(::IsIconic(window));
    EXPECT_EQ(client_rect(window), "0,0,0,0");
    EXPECT_TRUE(eventually([&] { return last_bounds() == "0,0,0,0"; })) << last_bounds();

    ::ShowWindow(window, SW_RESTORE);
    EXPECT_FALSE(::IsIconic(window));
    EXPECT_EQ(client_rect(window), resized);
    EXPECT_TRUE(eventually([&] { return last_bounds() == resized; })) << last_bounds();

    // Closing the window closes the view and releases everything.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    expect_clean_end(*program);
    const std::vector<std::string> end = calls();
    ASSERT_GE(end.size(), 2u);
    EXPECT_EQ(end[end.size() - 2], "Controller.Close") << joined(end);
    EXPECT_NE(app_log().find("] exit clean\n"), std::string::npos) << app_log();
}

// While it lives, a web address "opened in the user's browser" reaches wine's browser
// launcher, which then runs tests/windows/record_browser.sh instead of a browser on the build
// machine; the script notes the address in `record()`.
class RecordingBrowser {
public:
    RecordingBrowser() {
        const char* named = std::getenv("QUILLON_BROWSER_RECORD");
        record_ = test::built_program(named != nullptr ? named : "/tmp/quillon-browser-record.txt");
        std::error_code ignored;
        std::filesystem::remove(record_, ignored);
        ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key_, nullptr);
        wchar_t old[1024];
        DWORD size = sizeof old;
        DWORD type = 0;
        if (::RegQueryValueExW(key_, L"Browsers", nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            old_ = std::wstring(old, size / sizeof(wchar_t)).c_str();
        const std::string script = QUILLON_RECORD_BROWSER;
        const std::wstring value(script.begin(), script.end());
        ::RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    // The addresses the browser was asked to open, one a line; waited for when `expected`
    // lines are due.
    std::string record(std::size_t expected) const {
        std::string text;
        eventually([&] {
            text = test::read_file(record_);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected;
        });
        return text;
    }
    ~RecordingBrowser() {
        std::error_code ignored;
        std::filesystem::remove(record_, ignored);
        if (old_) {
            ::RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->c_str()),
                             static_cast<DWORD>((old_->size() + 1) * sizeof(wchar_t)));
        } else {
            ::RegDeleteValueW(key_, L"Browsers");
        }
        ::RegCloseKey(key_);
    }
    RecordingBrowser(const RecordingBrowser&) = delete;
    RecordingBrowser& operator=(const RecordingBrowser&) = delete;

private:
    HKEY key_ = nullptr;
    std::optional<std::wstring> old_;
    std::filesystem::path record_;
};

// The token lives in every document the view shows, so the view shows the page's own origin
// only: a clicked web link goes to the user's browser, everything else is dropped.
TEST_F(WithDouble, NavigationGuardKeepsTheViewOnThePage) {
    struct Case {
        const char* offered;   // as the double is told: "[frame ][user ]URL"
        const char* shown_as;  // as the double records it, "{origin}" left to fill in
        const char* verdict;   // "shown" or "cancelled"
        const char* log_line;  // the program's log line, or null
    };
    const Case cases[] = {
        {"{origin}/assets/app.js", "NavigationStarting {origin}/assets/app.js user=0", "shown", nullptr},
        {"frame {origin}/?k=1#top", "FrameNavigationStarting {origin}/?k=1#top user=0", "shown", nullptr},
        {"user https://example.invalid/help?id=7", "NavigationStarting https://example.invalid/help?id=7 user=1",
         "cancelled", "webview: link opened in the browser: https://example.invalid"},
        {"https://moved.example.invalid/", "NavigationStarting https://moved.example.invalid/ user=0", "cancelled",
         "webview: navigation refused: https://moved.example.invalid"},
        {"frame https://frame.example.invalid/ad", "FrameNavigationStarting https://frame.example.invalid/ad user=0",
         "cancelled", "webview: navigation refused: https://frame.example.invalid"},
        // Another port that begins with the page's, and the page's origin as a user name.
        {"{origin}0/", "NavigationStarting {origin}0/ user=0", "cancelled", nullptr},
        {"{origin}@evil.example.invalid/", "NavigationStarting {origin}@evil.example.invalid/ user=0", "cancelled",
         "webview: navigation refused: http://evil.example.invalid"},
        // A file or a link dropped on a runtime that still navigates to it.
        {"user file:///C:/users/Public/dropped.txt", "NavigationStarting file:///C:/users/Public/dropped.txt user=1",
         "cancelled", "webview: navigation refused: file://"},
        {"user data:text/html,<b>x</b>", "NavigationStarting data:text/html,<b>x</b> user=1", "cancelled",
         "webview: navigation refused: data:"},
    };
    std::wstring plan;
    for (const Case& k : cases) {
        if (!plan.empty()) plan += L"|";
        const std::string offered = k.offered;
        plan += std::wstring(offered.begin(), offered.end());
    }
    const RecordingBrowser browser;
    auto program = start("", plan);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(wait_for_page(*program)) << joined(calls()) << app_log();
    const std::vector<std::string> c = calls();
    const std::optional<Page> page = page_of(c);
    ASSERT_TRUE(page.has_value()) << joined(c);

    // The page's own navigation first, then the cases in order.
    std::vector<std::string> expected = {"NavigationStarting " + page->base + "/?k=" + page->token +
                                         " user=0 -> shown"};
    for (const Case& k : cases) {
        std::string line = std::string(k.shown_as) + " -> " + k.verdict;
        for (std::size_t at; (at = line.find("{origin}")) != std::string::npos;) line.replace(at, 8, page->base);
        expected.push_back(line);
    }
    std::vector<std::string> navigations;
    for (const std::string& line : c)
        if (line.find("NavigationStarting ") != std::string::npos && line.rfind("WebView.", 0) != 0)
            navigations.push_back(line);
    EXPECT_EQ(navigations, expected) << joined(c);

    const std::string log = app_log();
    for (const Case& k : cases)
        if (k.log_line != nullptr) {
            EXPECT_NE(log.find(std::string("] ") + k.log_line + "\n"), std::string::npos) << k.offered << "\n" << log;
        }
    EXPECT_NE(log.find("] webview: navigation refused: " + page->base + "0\n"), std::string::npos) << log;
    // One link only went to the browser, whole.
    const std::string opened = "webview: link opened in the browser: ";
    EXPECT_EQ(log.find(opened), log.rfind(opened)) << log;
    EXPECT_EQ(browser.record(1), "https://example.invalid/help?id=7\n");
    EXPECT_EQ(log.find(page->token), std::string::npos) << "the token never reaches the log";

    const HWND window = program->find_window(L"QuillonWnd");
    ASSERT_NE(window, nullptr);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    expect_clean_end(*program);
}

// The set-up goes on without what is only switched off: a runtime too old for the drop switch
// (the guard still sees every navigation), settings that refuse to change.
TEST_F(WithDouble, SetUpSucceedsWithoutTheOptionalSwitches) {
    const struct {
        const char* fail;
        const char* absent;   // a call that must not be recorded
        const char* present;  // one that must
    } cases[] = {
        {"no-controller4", "Controller.put_AllowExternalDrop 0", "Controller.QueryInterface ICoreWebView2Controller4"},
        {"settings=0x80004005", nullptr, "Settings.put_IsBuiltInErrorPageEnabled 1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fail);
        forget_earlier_runs();
        auto program = start(k.fail);
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(wait_for_page(*program)) << joined(calls()) << app_log();
        const HWND window = program->find_window(L"QuillonWnd");
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(window) != FALSE; }));
        EXPECT_TRUE(recorded("Controller.put_IsVisible 1"));
        EXPECT_TRUE(recorded(k.present)) << joined(calls());
        if (k.absent != nullptr) {
            EXPECT_FALSE(recorded(k.absent)) << joined(calls());
        }
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        expect_clean_end(*program);
    }
}

// Every way the set-up can fail: the box and the log line with the failure's system text and
// code, nothing called after the failing step, the window never shown, everything released.
// The texts are the system's descriptions as wine words them; codes it has none for stand alone.
TEST_F(WithDouble, EveryFailureShowsItsBoxAndEndsCleanly) {
    const struct {
        const char* fail;
        const char* error;      // the failure as the box and the log write it
        const char* last_call;  // the beginning of the last call the double records
    } cases[] = {
        {"create-environment=0x80070005", "Access denied. (0x80070005)", "CreateCoreWebView2EnvironmentWithOptions"},
        {"environment-completed=0x8ABC0001", "0x8ABC0001", "CreateCoreWebView2EnvironmentWithOptions"},
        {"environment-null", "0x80004003", "CreateCoreWebView2EnvironmentWithOptions"},
        {"create-controller=0x80004005", "Call failed. (0x80004005)", "Environment.CreateCoreWebView2Controller"},
        {"controller-completed=0x80070578", "Invalid window handle. (0x80070578)",
         "Environment.CreateCoreWebView2Controller"},
        {"controller-null", "0x80004003", "Environment.CreateCoreWebView2Controller"},
        {"put-bounds=0x80070057", "Invalid parameter. (0x80070057)", "Controller.put_Bounds"},
        {"get-webview=0x80004002", "0x80004002", "Controller.get_CoreWebView2"},
        {"get-settings=0x8007000E", "Out of memory. (0x8007000E)", "WebView.get_Settings"},
        {"add-script=0x80070057", "Invalid parameter. (0x80070057)", "WebView.AddScriptToExecuteOnDocumentCreated"},
        {"script-completed=0x80004005", "Call failed. (0x80004005)",
         "WebView.AddScriptToExecuteOnDocumentCreated"},
        {"navigate=0x80070057", "Invalid parameter. (0x80070057)", "WebView.Navigate"},
        {"put-visible=0x8000FFFF", "0x8000FFFF", "Controller.put_IsVisible"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fail);
        forget_earlier_runs();
        auto program = start(k.fail);
        ASSERT_TRUE(program->started());
        const HWND box = program->wait_window(L"#32770");
        ASSERT_NE(box, nullptr) << joined(calls()) << app_log();
        const HWND window = program->find_window(L"QuillonWnd");
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(::IsWindowVisible(window));
        const Box b = read_and_dismiss(box);
        EXPECT_EQ(utf8(b.title), "Quillon");
        EXPECT_EQ(utf8(b.text), init_failed_box(k.error));
        expect_clean_end(*program);
        const std::vector<std::string> c = program_calls();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.back().rfind(k.last_call, 0), 0u) << joined(calls());
        EXPECT_FALSE(recorded("Controller.Close")) << "a controller never placed is never closed";
        const std::string log = app_log();
        EXPECT_NE(log.find(std::string("] webview init failed: ") + k.error + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("] webview ready"), std::string::npos) << log;
    }
}

// A loader that finds no runtime, or a runtime without a version, means the runtime is
// missing: its box, word for word, before any window exists.
TEST_F(WithDouble, NoRuntimeVersionShowsTheMissingRuntimeBox) {
    for (const char* fail : {"version=0x80070002", "version-blank"}) {
        SCOPED_TRACE(fail);
        forget_earlier_runs();
        auto program = start(fail);
        ASSERT_TRUE(program->started());
        const HWND box = program->wait_window(L"#32770");
        ASSERT_NE(box, nullptr) << joined(calls()) << app_log();
        EXPECT_EQ(program->find_window(L"QuillonWnd"), nullptr);
        const Box b = read_and_dismiss(box);
        EXPECT_EQ(utf8(b.title), "Quillon");
        EXPECT_EQ(utf8(b.text), test::k_missing_runtime_box);
        expect_clean_end(*program);
        EXPECT_EQ(calls(), (std::vector<std::string>{"GetAvailableCoreWebView2BrowserVersionString folder=null",
                                                     "detach live=0"}));
        EXPECT_NE(app_log().find("] webview2 runtime NOT found\n"), std::string::npos) << app_log();
    }
}

}  // namespace
}  // namespace quillon
