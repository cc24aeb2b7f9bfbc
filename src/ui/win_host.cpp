// The Windows window host: one top-level window, filled by a WebView2 browser control, on a
// main thread that is a single-threaded COM apartment. WebView2's loader library is loaded at
// run time from the program's folder, so the program builds without Microsoft's SDK and a
// machine without the library or the runtime gets the missing-runtime box.
#include <windows.h>
#include <shellapi.h>

#include "ui/win_host.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/app_log.h"
#include "core/data_dir.h"
#include "core/platform.h"
#include "core/utf16.h"
#include "ui/notify_slot.h"
#include "ui/webview2_abi.h"
#include "ui/window_icon.h"

namespace quillon {

namespace {

namespace wv = webview2;

constexpr wchar_t k_class_name[] = L"QuillonWnd";
constexpr int k_width = 430;
constexpr int k_height = 724;
constexpr int k_min_width = 360;
constexpr int k_min_height = 560;
constexpr COLORREF k_background = RGB(240, 241, 246);
constexpr char k_download_link[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

std::wstring to_wide(std::string_view text) {
    const std::u16string u = utf8_to_utf16(text);
    return {u.begin(), u.end()};
}

std::string from_wide(const wchar_t* text) {
    if (text == nullptr) return {};
    return utf16_to_utf8_lossy(reinterpret_cast<const char16_t*>(text));
}

void show_box(std::string_view title, std::string_view text) {
    ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONERROR);
}

// "{description} (0x80004005)", or the code alone when the system has no description.
std::string describe_hresult(HRESULT hr) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring description = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!description.empty() && std::iswspace(description.back())) description.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    if (description.empty()) return code;
    return from_wide(description.c_str()) + " (" + code + ")";
}

// A COM reference released when it goes out of scope.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}  // takes over a reference
    Ref(const Ref& other) : p_(other.p_) {
        if (p_) p_->vtbl->AddRef(p_);
    }
    Ref& operator=(Ref other) {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->vtbl->Release(p_);
    }
    T* get() const { return p_; }
    T** out() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* operator->() const { return p_; }

private:
    T* p_ = nullptr;
};

// The loader library, found once, in the program's own folder and the system folder only
// (never the current directory, where anyone could leave a library of that name).
struct Loader {
    wv::GetVersionFn get_version = nullptr;
    wv::CreateEnvironmentFn create_environment = nullptr;
};

const Loader& loader() {
    static const Loader loaded = [] {
        Loader l;
        const HMODULE module = ::LoadLibraryExW(wv::k_loader_library, nullptr,
                                                LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return l;
        l.get_version = reinterpret_cast<wv::GetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(module, wv::k_get_version_export)));
        l.create_environment = reinterpret_cast<wv::CreateEnvironmentFn>(
            reinterpret_cast<void*>(::GetProcAddress(module, wv::k_create_environment_export)));
        return l;
    }();
    return loaded;
}

// What a completion handler delivers: nothing yet, or the call's result.
template <typename T>
struct Completion {
    bool done = false;
    HRESULT hr = S_OK;
    T* object = nullptr;  // one reference, owned by whoever takes it
};

// One completion handler object for an interface whose Invoke hands over (HRESULT, T*).
// Allocated on the heap with a reference count, as COM expects; the waiting code keeps one
// reference and reads the completion through it.
template <typename Iface, typename Vtbl, typename T, const GUID& Iid>
struct Handler {
    Iface iface;
    std::atomic<ULONG> refs{1};
    Completion<T> completion;

    static Handler* self(Iface* p) { return reinterpret_cast<Handler*>(p); }

    static HRESULT STDMETHODCALLTYPE query(Iface* p, REFIID iid, void** out) {
        if (out == nullptr) return E_POINTER;
        if (::IsEqualGUID(iid, Iid) || ::IsEqualGUID(iid, IID_IUnknown)) {
            *out = p;
            add_ref(p);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE add_ref(Iface* p) { return ++self(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(Iface* p) {
        const ULONG left = --self(p)->refs;
        if (left == 0) {
            Handler* h = self(p);
            if (h->completion.object != nullptr) h->completion.object->vtbl->Release(h->completion.object);
            delete h;
        }
        return left;
    }
    static HRESULT STDMETHODCALLTYPE invoke(Iface* p, HRESULT hr, T* object) {
        Completion<T>& c = self(p)->completion;
        if (c.done) return S_OK;
        c.done = true;
        c.hr = hr;
        if (SUCCEEDED(hr) && object == nullptr) c.hr = E_POINTER;
        if (SUCCEEDED(c.hr)) {
            object->vtbl->AddRef(object);
            c.object = object;
        }
        return S_OK;
    }

    static constexpr Vtbl vtbl{&query, &add_ref, &release, &invoke};

    Handler() : iface{&vtbl} {}
    T* take() {
        T* object = completion.object;
        completion.object = nullptr;
        return object;
    }
};
using EnvironmentHandler = Handler<wv::EnvironmentCompletedHandler, wv::EnvironmentCompletedHandlerVtbl,
                                   wv::Environment, wv::k_iid_environment_completed>;
using ControllerHandler = Handler<wv::ControllerCompletedHandler, wv::ControllerCompletedHandlerVtbl, wv::Controller,
                                  wv::k_iid_controller_completed>;
// WebView2 holds a pointer to `iface`, the first member; the handler is found from it again.
static_assert(std::is_standard_layout_v<EnvironmentHandler> && std::is_standard_layout_v<ControllerHandler>);

// The IUnknown half of a handler object of ours that needs nothing more: `Self` begins with
// its interface `iface` (WebView2 holds a pointer to it; the object is found from it again)
// and a reference count `refs`, and is deleted with its last reference.
template <typename Self, typename Iface, const GUID& Iid>
struct ComObject {
    static Self* self(Iface* p) { return reinterpret_cast<Self*>(p); }
    static HRESULT STDMETHODCALLTYPE query(Iface* p, REFIID iid, void** out) {
        if (out == nullptr) return E_POINTER;
        if (::IsEqualGUID(iid, Iid) || ::IsEqualGUID(iid, IID_IUnknown)) {
            *out = p;
            add_ref(p);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE add_ref(Iface* p) { return ++self(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(Iface* p) {
        const ULONG left = --self(p)->refs;
        if (left == 0) delete self(p);
        return left;
    }
};

// The script handler's result is an identifier text, not an object: only the HRESULT counts.
struct ScriptHandler : ComObject<ScriptHandler, wv::AddScriptCompletedHandler, wv::k_iid_add_script_completed> {
    wv::AddScriptCompletedHandler iface;
    std::atomic<ULONG> refs{1};
    Completion<void> completion;

    static HRESULT STDMETHODCALLTYPE invoke(wv::AddScriptCompletedHandler* p, HRESULT hr, LPCWSTR) {
        Completion<void>& c = self(p)->completion;
        c.done = true;
        c.hr = hr;
        return S_OK;
    }
    static constexpr wv::AddScriptCompletedHandlerVtbl vtbl{&query, &add_ref, &release, &invoke};
    ScriptHandler() : iface{&vtbl} {}
};
static_assert(std::is_standard_layout_v<ScriptHandler>);

// Decides every navigation of the view and its frames: the page's token is in every document
// the view shows, so it shows only the page's own origin (judge_navigation). WebView2 keeps a
// reference for as long as the view lives.
struct NavigationGuard
    : ComObject<NavigationGuard, wv::NavigationStartingHandler, wv::k_iid_navigation_starting> {
    wv::NavigationStartingHandler iface;
    std::atomic<ULONG> refs{1};
    std::uint16_t port;

    static HRESULT STDMETHODCALLTYPE invoke(wv::NavigationStartingHandler* p, wv::WebView*,
                                            wv::NavigationStartingArgs* args) {
        if (args == nullptr) return E_POINTER;
        LPWSTR uri = nullptr;
        const HRESULT hr = args->vtbl->get_Uri(args, &uri);
        // No address reads as none, which is refused.
        const std::string url = SUCCEEDED(hr) ? from_wide(uri) : std::string();
        if (uri != nullptr) ::CoTaskMemFree(uri);
        BOOL user = FALSE;
        if (FAILED(args->vtbl->get_IsUserInitiated(args, &user))) user = FALSE;
        const NavigationVerdict verdict = judge_navigation(url, user != FALSE, self(p)->port);
        if (verdict == NavigationVerdict::show) return S_OK;
        args->vtbl->put_Cancel(args, TRUE);
        if (verdict == NavigationVerdict::open_in_browser) {
            AppLog::log("webview: link opened in the browser: " + navigation_target_for_log(url));
            ::ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        } else {
            AppLog::log("webview: navigation refused: " + navigation_target_for_log(url));
        }
        return S_OK;
    }
    static constexpr wv::NavigationStartingHandlerVtbl vtbl{&query, &add_ref, &release, &invoke};
    explicit NavigationGuard(std::uint16_t page_port) : iface{&vtbl}, port(page_port) {}
};
static_assert(std::is_standard_layout_v<NavigationGuard>);

// Keeps the main thread's messages flowing (the window procedure and WebView2's own
// messages) until `done` is true. No time limit; the quit message or a failed fetch ends
// the wait early.
template <typename Done>
HRESULT pump_until(Done done) {
    MSG msg;
    while (!done()) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));  // the loop after us must see it too
            return E_ABORT;
        }
        if (got == -1) return HRESULT_FROM_WIN32(::GetLastError());
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return S_OK;
}

// Process-wide, like the window procedure that reads them.
std::mutex controller_mutex;
Ref<wv::Controller> controller_slot;
NotifySlot notify_slot;
NotifySlot abrupt_end_slot;
std::atomic<HWND> main_window{nullptr};

Ref<wv::Controller> current_controller() {
    std::lock_guard lock(controller_mutex);
    return controller_slot;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_SIZE: {
        // Minimising gives empty bounds, which is what the control should get then.
        if (const Ref<wv::Controller> controller = current_controller()) {
            RECT bounds{};
            ::GetClientRect(window, &bounds);
            controller->vtbl->put_Bounds(controller.get(), bounds);
        }
        return 0;
    }
    case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
    case WM_ENDSESSION:
        // The user logs off or the machine shuts down: once this returns the program may be
        // ended without another message, so what must not be left behind is done now.
        if (wparam != FALSE) abrupt_end_slot.run();
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    case WM_GETMINMAXINFO:
        if (lparam != 0) {
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize.x = k_min_width;
            info->ptMinTrackSize.y = k_min_height;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    case k_notify_message:
        notify_slot.run();
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

HICON make_icon() {
    const std::string_view png = window_icon_png();
    // The call reads the bytes only; its parameter is not const for historical reasons.
    return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                      static_cast<DWORD>(png.size()), TRUE, 0x00030000, 0, 0, LR_DEFAULTSIZE);
}

BOOL WINAPI on_console_control(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (const HWND window = main_window.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the program as soon as this returns, before the main thread could
        // reach its exit steps: what must not be left behind is done here, on this thread.
        if (const HWND window = main_window.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
        abrupt_end_slot.run();
        return TRUE;
    default:
        return FALSE;
    }
}

// A headless run prints its address. Started from a console, a windowed program has no
// standard output of its own; it borrows the console it was started from, if any.
void attach_parent_console() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return;  // redirected: keep it
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* ignored = nullptr;
    (void)::freopen_s(&ignored, "CONOUT$", "w", stdout);
    (void)::freopen_s(&ignored, "CONOUT$", "w", stderr);
}

class Win32Host final : public WindowHost {
public:
    explicit Win32Host(bool headless) : headless_(headless) {}

    bool headless() const override { return headless_; }

    bool prepare_main_thread() override {
        ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        return SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    }

    std::string_view runtime_name() const override { return "webview2"; }

    std::optional<std::string> probe_runtime() override {
        const Loader& l = loader();
        if (l.get_version == nullptr || l.create_environment == nullptr) return std::nullopt;
        LPWSTR version = nullptr;
        const HRESULT hr = l.get_version(nullptr, &version);
        std::string text = from_wide(version);
        if (version != nullptr) ::CoTaskMemFree(version);
        if (FAILED(hr)) return std::nullopt;
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::nullopt;
        text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
        return text;
    }

    void show_missing_runtime() override {
        show_box("Quillon", std::string("Quillon needs the free \"WebView2 Runtime\" component from Microsoft\n"
                                        "(it is already built into Windows 11 and most Windows 10 systems).\n\n"
                                        "It is missing on this PC.\n\n1) Install it from:\n     ") +
                                k_download_link + "\n2) Run Quillon again.\n");
    }

    std::string ready_label(std::string_view version) const override { return std::string(version); }

    Status create_window() override {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        if (instance == nullptr) return Error::other("window: no module handle");
        icon_ = make_icon();
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.style = 0;
        cls.lpfnWndProc = &window_procedure;
        cls.hInstance = instance;
        cls.hIcon = icon_;
        cls.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        cls.hbrBackground = ::CreateSolidBrush(k_background);
        cls.lpszClassName = k_class_name;
        ::RegisterClassExW(&cls);  // a class left by an earlier host in this process serves as well

        const int screen_width = ::GetSystemMetrics(SM_CXSCREEN);
        const int screen_height = ::GetSystemMetrics(SM_CYSCREEN);
        const int x = screen_width > k_width ? (screen_width - k_width) / 2 : CW_USEDEFAULT;
        const int y = screen_height > k_height ? (screen_height - k_height) / 2 : CW_USEDEFAULT;
        const HWND window = ::CreateWindowExW(0, k_class_name, L"Quillon", WS_OVERLAPPEDWINDOW, x, y, k_width,
                                              k_height, nullptr, nullptr, instance, nullptr);
        if (window == nullptr) return Error::other("window: " + describe_hresult(HRESULT_FROM_WIN32(::GetLastError())));
        if (icon_ != nullptr) {
            ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
            ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
        }
        main_window = window;
        if (headless_) ::SetConsoleCtrlHandler(&on_console_control, TRUE);
        return {};
    }

    bool setup_browser(std::uint16_t port, std::string_view token) override {
        if (headless_) return true;
        const HRESULT hr = setup(port, token);
        if (SUCCEEDED(hr)) return true;
        const std::string error = describe_hresult(hr);
        AppLog::log("webview init failed: " + error);
        show_box("Quillon", "Failed to start the user interface (WebView2).\n\n" + error +
                                "\n\nA diagnostic log was saved to:\n%APPDATA%\\Quillon\\log.txt");
        return false;
    }

    void show() override {
        if (headless_) return;
        const HWND window = main_window.load();
        ::ShowWindow(window, SW_SHOW);
        ::SetFocus(window);
    }

    void run_loop() override {
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }

    void close_browser() override {
        Ref<wv::Controller> controller;
        {
            std::lock_guard lock(controller_mutex);
            std::swap(controller, controller_slot);
        }
        if (controller) controller->vtbl->Close(controller.get());
    }

    void post_change() override {
        if (const HWND window = main_window.load()) ::PostMessageW(window, k_notify_message, 0, 0);
    }

    void set_notify_handler(NotifyHandler handler) override { notify_slot.set(std::move(handler)); }
    void set_abrupt_end_handler(NotifyHandler handler) override { abrupt_end_slot.set(std::move(handler)); }

    MessageBoxPresenter message_box_presenter() const override { return &show_box; }

    HWND window() const { return main_window.load(); }

private:
    HRESULT setup(std::uint16_t port, std::string_view token) {
        const HWND window = main_window.load();
        const std::wstring user_data = (app_data_dir() / "WebView2").wstring();

        auto* env_handler = new EnvironmentHandler;
        const Ref<wv::EnvironmentCompletedHandler> env_ref(&env_handler->iface);
        HRESULT hr = loader().create_environment(nullptr, user_data.c_str(), nullptr, &env_handler->iface);
        if (SUCCEEDED(hr)) hr = pump_until([&] { return env_handler->completion.done; });
        if (SUCCEEDED(hr)) hr = env_handler->completion.hr;
        if (FAILED(hr)) return hr;
        const Ref<wv::Environment> environment(env_handler->take());

        auto* ctl_handler = new ControllerHandler;
        const Ref<wv::ControllerCompletedHandler> ctl_ref(&ctl_handler->iface);
        hr = environment->vtbl->CreateCoreWebView2Controller(environment.get(), window, &ctl_handler->iface);
        if (SUCCEEDED(hr)) hr = pump_until([&] { return ctl_handler->completion.done; });
        if (SUCCEEDED(hr)) hr = ctl_handler->completion.hr;
        if (FAILED(hr)) return hr;
        const Ref<wv::Controller> controller(ctl_handler->take());

        RECT bounds{};
        ::GetClientRect(window, &bounds);
        if (FAILED(hr = controller->vtbl->put_Bounds(controller.get(), bounds))) return hr;

        Ref<wv::WebView> view;
        if (FAILED(hr = controller->vtbl->get_CoreWebView2(controller.get(), view.out()))) return hr;
        if (!view) return E_POINTER;
        Ref<wv::Settings> settings;
        if (FAILED(hr = view->vtbl->get_Settings(view.get(), settings.out()))) return hr;
        if (!settings) return E_POINTER;
        settings->vtbl->put_AreDevToolsEnabled(settings.get(), FALSE);
        settings->vtbl->put_AreDefaultContextMenusEnabled(settings.get(), FALSE);
        settings->vtbl->put_IsStatusBarEnabled(settings.get(), FALSE);
        settings->vtbl->put_IsZoomControlEnabled(settings.get(), FALSE);
        settings->vtbl->put_IsBuiltInErrorPageEnabled(settings.get(), TRUE);

        // The page's token lives in every document the view shows: it shows the page and
        // nothing else, and takes no drops (a dropped link or file would be shown in its place;
        // runtimes too old to switch drops off still ask the guard first).
        auto* guard = new NavigationGuard(port);
        const Ref<wv::NavigationStartingHandler> guard_ref(&guard->iface);
        wv::EventToken token_of_guard{};
        if (FAILED(hr = view->vtbl->add_NavigationStarting(view.get(), &guard->iface, &token_of_guard))) return hr;
        if (FAILED(hr = view->vtbl->add_FrameNavigationStarting(view.get(), &guard->iface, &token_of_guard))) return hr;
        Ref<wv::Controller4> controller4;
        if (SUCCEEDED(controller->vtbl->QueryInterface(controller.get(), wv::k_iid_controller4,
                                                       reinterpret_cast<void**>(controller4.out()))) &&
            controller4) {
            controller4->vtbl->put_AllowExternalDrop(controller4.get(), FALSE);
        }

        auto* script_handler = new ScriptHandler;
        const Ref<wv::AddScriptCompletedHandler> script_ref(&script_handler->iface);
        const std::wstring script = to_wide(window_start_script(port, token));
        hr = view->vtbl->AddScriptToExecuteOnDocumentCreated(view.get(), script.c_str(), &script_handler->iface);
        if (SUCCEEDED(hr)) hr = pump_until([&] { return script_handler->completion.done; });
        if (SUCCEEDED(hr)) hr = script_handler->completion.hr;
        if (FAILED(hr)) return hr;

        const std::wstring page = to_wide(window_base_address(port) + "/?k=" + std::string(token));
        if (FAILED(hr = view->vtbl->Navigate(view.get(), page.c_str()))) return hr;
        if (FAILED(hr = controller->vtbl->put_IsVisible(controller.get(), TRUE))) return hr;

        std::lock_guard lock(controller_mutex);
        controller_slot = controller;
        return S_OK;
    }

    bool headless_;
    HICON icon_ = nullptr;
};

}  // namespace

HWND main_window_of(const WindowHost& host) {
    const auto* win = dynamic_cast<const Win32Host*>(&host);
    return win != nullptr ? win->window() : nullptr;
}

std::unique_ptr<WindowHost> make_win32_host(bool headless) { return std::make_unique<Win32Host>(headless); }

std::unique_ptr<WindowHost> make_window_host() {
    const auto forced = platform::env_var("QUILLON_HEADLESS");
    const bool headless = forced && *forced == "1";
    if (headless) attach_parent_console();
    return make_win32_host(headless);
}

}  // namespace quillon
