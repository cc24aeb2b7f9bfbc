// A stand-in for the browser runtime's loader library (built as WebView2Loader.dll and put
// beside a copy of quillon.exe): its two exports, and environment, controller, view, settings
// and navigation-event objects laid out slot by slot as the interface reference lists the
// methods. It shares no declaration with the program, so a slot the program gets wrong lands
// on a method of another name here and shows in the record.
//
// Told what to do through the environment:
//   QUILLON_WV2_LOG       the file every call but AddRef and Release is appended to, one
//                         line each (UTF-8); references are counted instead, and the end of
//                         the process adds how many objects were never released
//   QUILLON_WV2_FAIL      a step that fails: "step" (with E_FAIL) or "step=0xHRESULT"
//   QUILLON_WV2_NAVIGATE  navigations offered to the program's handlers once its own page
//                         navigation has been shown, separated by '|': "[frame ][user ]URL",
//                         where "{origin}" in URL stands for the page's origin
// Lines starting with "!" report something the program did wrong (a slot with no
// implementation here, a call from another thread, a call after Close, a missing argument).
#include <windows.h>
#include <objbase.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---- the record ----------------------------------------------------------------------------

std::wstring env(const wchar_t* name) {
    wchar_t buffer[4096];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
    if (n == 0 || n >= 4096) return {};
    return std::wstring(buffer, n);
}

std::string utf8(const wchar_t* text) {
    if (text == nullptr) return "null";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Opened and closed for each line, so the test reads every line the moment it is written
// and nothing is lost when the process ends.
void record(const std::string& line) {
    static const std::wstring path = env(L"QUILLON_WV2_LOG");
    if (path.empty()) return;
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

void fault(const std::string& what) { record("! " + what); }


// ---- the failure switch ----------------------------------------------------------------------

struct FailPlan {
    std::string step;
    HRESULT hr = E_FAIL;
};

const FailPlan& fail_plan() {
    static const FailPlan plan = [] {
        FailPlan p;
        const std::string text = utf8(env(L"QUILLON_WV2_FAIL").c_str());
        const std::size_t eq = text.find('=');
        p.step = text.substr(0, eq);
        if (eq != std::string::npos)
            p.hr = static_cast<HRESULT>(std::strtoul(text.c_str() + eq + 1, nullptr, 16));
        return p;
    }();
    return plan;
}

// The HRESULT the step is told to fail with, else S_OK.
HRESULT failure_at(std::string_view step) { return fail_plan().step == step ? fail_plan().hr : S_OK; }
bool told(std::string_view step) { return fail_plan().step == step; }

// ---- the main thread -------------------------------------------------------------------------

// The runtime calls its users back on the thread that created the environment, from that
// thread's message loop; this window is where the double queues those calls.
constexpr UINT k_run_message = WM_APP + 0x2A;
DWORD main_thread = 0;
HWND queue_window = nullptr;

LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == k_run_message) {
        auto* work = reinterpret_cast<std::function<void()>*>(lparam);
        (*work)();
        delete work;
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void later(std::function<void()> work) {
    ::PostMessageW(queue_window, k_run_message, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

void check_thread(const char* method) {
    if (main_thread != 0 && ::GetCurrentThreadId() != main_thread)
        fault(std::string(method) + " called from another thread than the environment's");
}

// ---- objects ---------------------------------------------------------------------------------

std::atomic<int> live_objects{0};

// The documented method order of one interface, IUnknown's three first.
struct Interface {
    const char* name;
    std::vector<const char*> methods;
};

const Interface environment_iface{
    "Environment",
    {"QueryInterface", "AddRef", "Release", "CreateCoreWebView2Controller", "CreateWebResourceResponse",
     "get_BrowserVersionString", "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable"}};

// ICoreWebView2Controller, then what Controller2, 3 and 4 add in turn: one object answers
// for all four, as a derived interface's table begins with its base's.
const Interface controller_iface{
    "Controller",
    {"QueryInterface", "AddRef", "Release",
     // ICoreWebView2Controller
     "get_IsVisible", "put_IsVisible", "get_Bounds", "put_Bounds", "get_ZoomFactor", "put_ZoomFactor",
     "add_ZoomFactorChanged", "remove_ZoomFactorChanged", "SetBoundsAndZoomFactor", "MoveFocus",
     "add_MoveFocusRequested", "remove_MoveFocusRequested", "add_GotFocus", "remove_GotFocus", "add_LostFocus",
     "remove_LostFocus", "add_AcceleratorKeyPressed", "remove_AcceleratorKeyPressed", "get_ParentWindow",
     "put_ParentWindow", "NotifyParentWindowPositionChanged", "Close", "get_CoreWebView2",
     // ICoreWebView2Controller2
     "get_DefaultBackgroundColor", "put_DefaultBackgroundColor",
     // ICoreWebView2Controller3
     "get_RasterizationScale", "put_RasterizationScale", "get_ShouldDetectMonitorScaleChanges",
     "put_ShouldDetectMonitorScaleChanges", "add_RasterizationScaleChanged", "remove_RasterizationScaleChanged",
     "get_BoundsMode", "put_BoundsMode",
     // ICoreWebView2Controller4
     "get_AllowExternalDrop", "put_AllowExternalDrop"}};

const Interface webview_iface{
    "WebView",
    {"QueryInterface", "AddRef", "Release", "get_Settings", "get_Source", "Navigate", "NavigateToString",
     "add_NavigationStarting", "remove_NavigationStarting", "add_ContentLoading", "remove_ContentLoading",
     "add_SourceChanged", "remove_SourceChanged", "add_HistoryChanged", "remove_HistoryChanged",
     "add_NavigationCompleted", "remove_NavigationCompleted", "add_FrameNavigationStarting",
     "remove_FrameNavigationStarting", "add_FrameNavigationCompleted", "remove_FrameNavigationCompleted",
     "add_ScriptDialogOpening", "remove_ScriptDialogOpening", "add_PermissionRequested",
     "remove_PermissionRequested", "add_ProcessFailed", "remove_ProcessFailed",
     "AddScriptToExecuteOnDocumentCreated", "RemoveScriptToExecuteOnDocumentCreated", "ExecuteScript",
     "CapturePreview", "Reload", "PostWebMessageAsJson", "PostWebMessageAsString", "add_WebMessageReceived",
     "remove_WebMessageReceived", "CallDevToolsProtocolMethod", "get_BrowserProcessId", "get_CanGoBack",
     "get_CanGoForward", "GoBack", "GoForward", "GetDevToolsProtocolEventReceiver", "Stop",
     "add_NewWindowRequested", "remove_NewWindowRequested", "add_DocumentTitleChanged",
     "remove_DocumentTitleChanged", "get_DocumentTitle", "AddHostObjectToScript", "RemoveHostObjectFromScript",
     "OpenDevToolsWindow", "add_ContainsFullScreenElementChanged", "remove_ContainsFullScreenElementChanged",
     "get_ContainsFullScreenElement", "add_WebResourceRequested", "remove_WebResourceRequested",
     "AddWebResourceRequestedFilter", "RemoveWebResourceRequestedFilter", "add_WindowCloseRequested",
     "remove_WindowCloseRequested"}};

const Interface settings_iface{
    "Settings",
    {"QueryInterface", "AddRef", "Release", "get_IsScriptEnabled", "put_IsScriptEnabled",
     "get_IsWebMessageEnabled", "put_IsWebMessageEnabled", "get_AreDefaultScriptDialogsEnabled",
     "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled", "put_IsStatusBarEnabled",
     "get_AreDevToolsEnabled", "put_AreDevToolsEnabled", "get_AreDefaultContextMenusEnabled",
     "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed", "put_AreHostObjectsAllowed",
     "get_IsZoomControlEnabled", "put_IsZoomControlEnabled", "get_IsBuiltInErrorPageEnabled",
     "put_IsBuiltInErrorPageEnabled"}};

const Interface navigation_args_iface{
    "NavigationStartingArgs",
    {"QueryInterface", "AddRef", "Release", "get_Uri", "get_IsUserInitiated", "get_IsRedirected",
     "get_RequestHeaders", "get_Cancel", "put_Cancel", "get_NavigationId"}};

constexpr std::size_t k_max_slots = 64;

// What a slot without an implementation here does: says which method the program reached.
template <const Interface& I, std::size_t N>
HRESULT STDMETHODCALLTYPE unexpected(void*) {
    if (N >= I.methods.size()) {
        fault(std::string(I.name) + " slot " + std::to_string(N) + " is beyond the interface");
        return E_NOTIMPL;
    }
    fault(std::string(I.name) + "." + I.methods[N] + " (slot " + std::to_string(N) + ") has no implementation");
    return E_NOTIMPL;
}

using Table = std::array<void*, k_max_slots>;

template <const Interface& I, std::size_t... N>
Table unexpected_table(std::index_sequence<N...>) {
    return Table{reinterpret_cast<void*>(&unexpected<I, N>)...};
}

// A method table with every slot of the interface; the implemented ones are put in by name.
template <const Interface& I>
class Vtable {
public:
    Vtable() : slots_(unexpected_table<I>(std::make_index_sequence<k_max_slots>{})) {
        if (I.methods.size() > k_max_slots) std::abort();
    }
    template <typename F>
    Vtable& set(const char* method, F f) {
        for (std::size_t i = 0; i < I.methods.size(); ++i) {
            if (std::strcmp(I.methods[i], method) == 0) {
                slots_[i] = reinterpret_cast<void*>(f);
                return *this;
            }
        }
        std::abort();  // a name missing from the interface's list: the double is wrong
    }
    void* const* get() const { return slots_.data(); }

private:
    Table slots_;
};

// Every object of the double. Its C++ destructor table comes first, so the COM method table
// sits in a head of its own that the object is found from again (ComObject below).
struct Object {
    std::atomic<ULONG> refs{1};
    const char* iface_name;
    bool closed = false;

    explicit Object(const char* name) : iface_name(name) { ++live_objects; }
    virtual ~Object() { --live_objects; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
};

struct Head {
    void* const* vtbl;
    Object* owner;
};

template <typename T>
T* of(void* self) {
    return static_cast<T*>(static_cast<Head*>(self)->owner);
}

// The program's own objects (its completion and event handlers): called through slot 3,
// Invoke, after the three of IUnknown.
struct Unknown {
    struct Table {
        HRESULT(STDMETHODCALLTYPE* QueryInterface)(Unknown*, REFIID, void**);
        ULONG(STDMETHODCALLTYPE* AddRef)(Unknown*);
        ULONG(STDMETHODCALLTYPE* Release)(Unknown*);
        void* Invoke;
    };
    const Table* vtbl;
};

template <typename... Args>
HRESULT invoke(void* handler, Args... args) {
    auto* u = static_cast<Unknown*>(handler);
    using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
    return reinterpret_cast<Fn>(u->vtbl->Invoke)(handler, args...);
}

// The documented interface identifiers of the program's handlers, and of the two controller
// interfaces the program asks for.
constexpr GUID k_iid_environment_completed = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID k_iid_controller_completed = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID k_iid_add_script_completed = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
constexpr GUID k_iid_navigation_starting_handler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
constexpr GUID k_iid_controller = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
constexpr GUID k_iid_controller4 = {0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
constexpr GUID k_iid_unknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool same(REFIID a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::string guid_text(REFIID iid) {
    if (same(iid, k_iid_controller4)) return "ICoreWebView2Controller4";
    if (same(iid, k_iid_controller)) return "ICoreWebView2Controller";
    if (same(iid, k_iid_unknown)) return "IUnknown";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0], iid.Data4[1],
                  iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
    return buffer;
}

// A handler of the program's must answer for its own interface; the double holds a
// reference while it may still call it.
void take_handler(void* handler, const GUID& iid, const char* what) {
    auto* u = static_cast<Unknown*>(handler);
    void* answer = nullptr;
    if (FAILED(u->vtbl->QueryInterface(u, iid, &answer)) || answer != handler)
        fault(std::string(what) + " does not answer for its interface");
    if (answer != nullptr) static_cast<Unknown*>(answer)->vtbl->Release(static_cast<Unknown*>(answer));
    u->vtbl->AddRef(u);
}
void drop_handler(void* handler) {
    auto* u = static_cast<Unknown*>(handler);
    u->vtbl->Release(u);
}

// ---- IUnknown for the double's objects -------------------------------------------------------

struct ComObject : Object {
    Head head;
    ComObject(void* const* table, const char* name) : Object(name), head{table, this} {}
    void* iface() { return &head; }
};

ULONG STDMETHODCALLTYPE add_ref(void* self) { return ++of<ComObject>(self)->refs; }
ULONG STDMETHODCALLTYPE release(void* self) {
    ComObject* o = of<ComObject>(self);
    const ULONG left = --o->refs;
    if (left == 0) delete o;
    return left;
}
// Objects that answer for their own interface only need no more than IUnknown.
HRESULT STDMETHODCALLTYPE query_plain(void* self, REFIID iid, void** out) {
    ComObject* o = of<ComObject>(self);
    record(std::string(o->iface_name) + ".QueryInterface " + guid_text(iid));
    if (out == nullptr) return E_POINTER;
    if (same(iid, k_iid_unknown)) {
        *out = self;
        add_ref(self);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ComObject* make_settings();
ComObject* make_webview();
ComObject* make_controller(HWND parent);

// ---- settings ---------------------------------------------------------------------------------

template <const char* Name>
HRESULT STDMETHODCALLTYPE settings_put(void* self, BOOL value) {
    check_thread(Name);
    record(std::string("Settings.") + Name + " " + std::to_string(value));
    (void)self;
    return failure_at("settings");
}
constexpr char k_dev_tools[] = "put_AreDevToolsEnabled";
constexpr char k_context_menus[] = "put_AreDefaultContextMenusEnabled";
constexpr char k_status_bar[] = "put_IsStatusBarEnabled";
constexpr char k_zoom[] = "put_IsZoomControlEnabled";
constexpr char k_error_page[] = "put_IsBuiltInErrorPageEnabled";
constexpr char k_script[] = "put_IsScriptEnabled";
constexpr char k_web_message[] = "put_IsWebMessageEnabled";
constexpr char k_dialogs[] = "put_AreDefaultScriptDialogsEnabled";
constexpr char k_host_objects[] = "put_AreHostObjectsAllowed";

ComObject* make_settings() {
    static const Vtable<settings_iface> table = [] {
        Vtable<settings_iface> t;
        t.set("QueryInterface", &query_plain).set("AddRef", &add_ref).set("Release", &release);
        t.set(k_dev_tools, &settings_put<k_dev_tools>);
        t.set(k_context_menus, &settings_put<k_context_menus>);
        t.set(k_status_bar, &settings_put<k_status_bar>);
        t.set(k_zoom, &settings_put<k_zoom>);
        t.set(k_error_page, &settings_put<k_error_page>);
        t.set(k_script, &settings_put<k_script>);
        t.set(k_web_message, &settings_put<k_web_message>);
        t.set(k_dialogs, &settings_put<k_dialogs>);
        t.set(k_host_objects, &settings_put<k_host_objects>);
        return t;
    }();
    return new ComObject(table.get(), "Settings");
}

// ---- navigation events -----------------------------------------------------------------------

struct NavigationArgs : ComObject {
    std::wstring uri;
    BOOL user;
    BOOL cancel = FALSE;
    NavigationArgs(void* const* table, std::wstring u, BOOL by_user)
        : ComObject(table, "NavigationStartingArgs"), uri(std::move(u)), user(by_user) {}
};

HRESULT STDMETHODCALLTYPE args_get_uri(void* self, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::wstring& uri = of<NavigationArgs>(self)->uri;
    const std::size_t bytes = (uri.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    std::memcpy(*out, uri.c_str(), bytes);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE args_get_user(void* self, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = of<NavigationArgs>(self)->user;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE args_get_cancel(void* self, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = of<NavigationArgs>(self)->cancel;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE args_put_cancel(void* self, BOOL value) {
    of<NavigationArgs>(self)->cancel = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE args_get_redirected(void*, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = FALSE;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE args_get_id(void*, UINT64* out) {
    if (out == nullptr) return E_POINTER;
    *out = 1;
    return S_OK;
}

NavigationArgs* make_navigation_args(const std::wstring& uri, bool user) {
    static const Vtable<navigation_args_iface> table = [] {
        Vtable<navigation_args_iface> t;
        t.set("QueryInterface", &query_plain).set("AddRef", &add_ref).set("Release", &release);
        t.set("get_Uri", &args_get_uri).set("get_IsUserInitiated", &args_get_user);
        t.set("get_Cancel", &args_get_cancel).set("put_Cancel", &args_put_cancel);
        t.set("get_IsRedirected", &args_get_redirected).set("get_NavigationId", &args_get_id);
        return t;
    }();
    return new NavigationArgs(table.get(), uri, user ? TRUE : FALSE);
}

// ---- the view ---------------------------------------------------------------------------------

struct WebView : ComObject {
    ComObject* settings = nullptr;
    std::vector<void*> navigation_handlers;  // each holds a reference
    std::vector<void*> frame_handlers;
    std::int64_t next_token = 1;
    using ComObject::ComObject;
    ~WebView() override {
        if (settings != nullptr) release(settings->iface());
        for (void* h : navigation_handlers) drop_handler(h);
        for (void* h : frame_handlers) drop_handler(h);
    }
};

HRESULT STDMETHODCALLTYPE view_get_settings(void* self, void** out) {
    check_thread("get_Settings");
    record("WebView.get_Settings");
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (const HRESULT hr = failure_at("get-settings"); FAILED(hr)) return hr;
    WebView* view = of<WebView>(self);
    if (view->settings == nullptr) view->settings = make_settings();
    add_ref(view->settings->iface());
    *out = view->settings->iface();
    return S_OK;
}

HRESULT add_handler(void* self, void* handler, std::int64_t* token, bool frame) {
    const char* method = frame ? "add_FrameNavigationStarting" : "add_NavigationStarting";
    check_thread(method);
    record(std::string("WebView.") + method);
    if (handler == nullptr || token == nullptr) {
        fault(std::string(method) + " without a handler or a token");
        return E_POINTER;
    }
    WebView* view = of<WebView>(self);
    take_handler(handler, k_iid_navigation_starting_handler, "the navigation handler");
    (frame ? view->frame_handlers : view->navigation_handlers).push_back(handler);
    *token = view->next_token++;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_navigation(void* self, void* handler, std::int64_t* token) {
    return add_handler(self, handler, token, false);
}
HRESULT STDMETHODCALLTYPE view_add_frame_navigation(void* self, void* handler, std::int64_t* token) {
    return add_handler(self, handler, token, true);
}

HRESULT STDMETHODCALLTYPE view_add_script(void* self, LPCWSTR script, void* handler) {
    check_thread("AddScriptToExecuteOnDocumentCreated");
    record("WebView.AddScriptToExecuteOnDocumentCreated " + utf8(script));
    (void)self;
    if (script == nullptr || handler == nullptr) {
        fault("AddScriptToExecuteOnDocumentCreated without a script or a handler");
        return E_INVALIDARG;
    }
    if (const HRESULT hr = failure_at("add-script"); FAILED(hr)) return hr;
    take_handler(handler, k_iid_add_script_completed, "the script handler");
    const HRESULT result = failure_at("script-completed");
    later([handler, result] {
        invoke(handler, result, SUCCEEDED(result) ? L"{script-1}" : static_cast<LPCWSTR>(nullptr));
        drop_handler(handler);
    });
    return S_OK;
}

// One navigation offered to the handlers of one kind, as the runtime raises it; recorded
// with what the program decided.
void raise_navigation(WebView* view, bool frame, const std::wstring& uri, bool user) {
    NavigationArgs* args = make_navigation_args(uri, user);
    const std::vector<void*> handlers = frame ? view->frame_handlers : view->navigation_handlers;
    for (void* h : handlers) invoke(h, view->iface(), args->iface());
    record(std::string(frame ? "FrameNavigationStarting " : "NavigationStarting ") + utf8(uri.c_str()) +
           " user=" + (user ? "1" : "0") + " -> " + (args->cancel ? "cancelled" : "shown"));
    release(args->iface());
}

HRESULT STDMETHODCALLTYPE view_navigate(void* self, LPCWSTR uri) {
    check_thread("Navigate");
    record("WebView.Navigate " + utf8(uri));
    if (uri == nullptr) return E_INVALIDARG;
    if (const HRESULT hr = failure_at("navigate"); FAILED(hr)) return hr;
    WebView* view = of<WebView>(self);
    // "{origin}" in the navigations asked for stands for the page's scheme, host and port.
    const std::string page = utf8(uri);
    const std::size_t authority = page.find("://");
    const std::size_t path = authority == std::string::npos ? std::string::npos : page.find_first_of("/?#", authority + 3);
    const std::string origin = page.substr(0, path);
    add_ref(view->iface());
    later([view, page, origin] {
        raise_navigation(view, false, wide(page), false);
        const std::string plan = utf8(env(L"QUILLON_WV2_NAVIGATE").c_str());
        std::size_t start = 0;
        while (start < plan.size()) {
            std::size_t end = plan.find('|', start);
            if (end == std::string::npos) end = plan.size();
            std::string item = plan.substr(start, end - start);
            start = end + 1;
            bool frame = false;
            bool user = false;
            for (;;) {
                if (item.rfind("frame ", 0) == 0) {
                    frame = true;
                    item.erase(0, 6);
                } else if (item.rfind("user ", 0) == 0) {
                    user = true;
                    item.erase(0, 5);
                } else {
                    break;
                }
            }
            for (std::size_t at; (at = item.find("{origin}")) != std::string::npos;) item.replace(at, 8, origin);
            raise_navigation(view, frame, wide(item), user);
        }
        record("navigations done");
        release(view->iface());
    });
    return S_OK;
}

ComObject* make_webview() {
    static const Vtable<webview_iface> table = [] {
        Vtable<webview_iface> t;
        t.set("QueryInterface", &query_plain).set("AddRef", &add_ref).set("Release", &release);
        t.set("get_Settings", &view_get_settings).set("Navigate", &view_navigate);
        t.set("add_NavigationStarting", &view_add_navigation);
        t.set("add_FrameNavigationStarting", &view_add_frame_navigation);
        t.set("AddScriptToExecuteOnDocumentCreated", &view_add_script);
        return t;
    }();
    return new WebView(table.get(), "WebView");
}

// ---- the controller ---------------------------------------------------------------------------

struct Controller : ComObject {
    WebView* view = nullptr;  // one reference, for the controller's life
    using ComObject::ComObject;
    ~Controller() override {
        if (view != nullptr) release(view->iface());
    }
};

bool open(void* self, const char* method) {
    check_thread(method);
    if (of<Controller>(self)->closed) {
        fault(std::string("Controller.") + method + " after Close");
        return false;
    }
    return true;
}

HRESULT STDMETHODCALLTYPE controller_query(void* self, REFIID iid, void** out) {
    record("Controller.QueryInterface " + guid_text(iid));
    if (out == nullptr) return E_POINTER;
    const bool v4 = same(iid, k_iid_controller4) && !told("no-controller4");
    if (same(iid, k_iid_unknown) || same(iid, k_iid_controller) || v4) {
        *out = self;
        add_ref(self);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(void* self, BOOL visible) {
    if (!open(self, "put_IsVisible")) return E_UNEXPECTED;
    record("Controller.put_IsVisible " + std::to_string(visible));
    return failure_at("put-visible");
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(void* self, RECT bounds) {
    if (!open(self, "put_Bounds")) return E_UNEXPECTED;
    record("Controller.put_Bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
           std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
    return failure_at("put-bounds");
}
HRESULT STDMETHODCALLTYPE controller_put_allow_drop(void* self, BOOL allow) {
    if (!open(self, "put_AllowExternalDrop")) return E_UNEXPECTED;
    record("Controller.put_AllowExternalDrop " + std::to_string(allow));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_close(void* self) {
    if (!open(self, "Close")) return E_UNEXPECTED;
    record("Controller.Close");
    of<Controller>(self)->closed = true;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_webview(void* self, void** out) {
    if (!open(self, "get_CoreWebView2")) return E_UNEXPECTED;
    record("Controller.get_CoreWebView2");
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (const HRESULT hr = failure_at("get-webview"); FAILED(hr)) return hr;
    Controller* c = of<Controller>(self);
    add_ref(c->view->iface());
    *out = c->view->iface();
    return S_OK;
}

ComObject* make_controller(HWND) {
    static const Vtable<controller_iface> table = [] {
        Vtable<controller_iface> t;
        t.set("QueryInterface", &controller_query).set("AddRef", &add_ref).set("Release", &release);
        t.set("put_IsVisible", &controller_put_visible).set("put_Bounds", &controller_put_bounds);
        t.set("Close", &controller_close).set("get_CoreWebView2", &controller_get_webview);
        t.set("put_AllowExternalDrop", &controller_put_allow_drop);
        return t;
    }();
    auto* c = new Controller(table.get(), "Controller");
    c->view = static_cast<WebView*>(make_webview());
    return c;
}

// ---- the environment --------------------------------------------------------------------------

std::string window_class(HWND window) {
    if (!::IsWindow(window)) return "(no window)";
    wchar_t name[128] = {};
    ::GetClassNameW(window, name, 128);
    return utf8(name);
}

HRESULT STDMETHODCALLTYPE environment_create_controller(void* self, HWND parent, void* handler) {
    check_thread("CreateCoreWebView2Controller");
    record("Environment.CreateCoreWebView2Controller window=" + window_class(parent));
    (void)self;
    if (handler == nullptr) {
        fault("CreateCoreWebView2Controller without a handler");
        return E_POINTER;
    }
    if (const HRESULT hr = failure_at("create-controller"); FAILED(hr)) return hr;
    take_handler(handler, k_iid_controller_completed, "the controller handler");
    later([handler, parent] {
        const HRESULT hr = failure_at("controller-completed");
        ComObject* controller = SUCCEEDED(hr) && !told("controller-null") ? make_controller(parent) : nullptr;
        invoke(handler, hr, controller != nullptr ? controller->iface() : nullptr);
        if (controller != nullptr) release(controller->iface());
        drop_handler(handler);
    });
    return S_OK;
}

ComObject* make_environment() {
    static const Vtable<environment_iface> table = [] {
        Vtable<environment_iface> t;
        t.set("QueryInterface", &query_plain).set("AddRef", &add_ref).set("Release", &release);
        t.set("CreateCoreWebView2Controller", &environment_create_controller);
        return t;
    }();
    return new ComObject(table.get(), "Environment");
}

}  // namespace

// ---- the loader's exports ---------------------------------------------------------------------

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR browser_folder, LPWSTR* version) {
    record("GetAvailableCoreWebView2BrowserVersionString folder=" + utf8(browser_folder));
    if (version == nullptr) return E_POINTER;
    *version = nullptr;
    if (const HRESULT hr = failure_at("version"); FAILED(hr)) return hr;
    // White space around the number, which the program trims; only white space when told.
    const std::wstring text = told("version-blank") ? L" \t " : L" 131.0.2903.99\r\n";
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *version = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    std::memcpy(*version, text.c_str(), bytes);
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, void* options, void* handler) {
    record("CreateCoreWebView2EnvironmentWithOptions folder=" + utf8(browser_folder) +
           " user_data=" + utf8(user_data_folder) + " options=" + (options == nullptr ? "null" : "set"));
    if (handler == nullptr) {
        fault("CreateCoreWebView2EnvironmentWithOptions without a handler");
        return E_POINTER;
    }
    if (const HRESULT hr = failure_at("create-environment"); FAILED(hr)) return hr;
    main_thread = ::GetCurrentThreadId();
    WNDCLASSW cls{};
    cls.lpfnWndProc = &queue_procedure;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = L"QuillonWebView2DoubleQueue";
    ::RegisterClassW(&cls);
    queue_window = ::CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     cls.hInstance, nullptr);
    take_handler(handler, k_iid_environment_completed, "the environment handler");
    later([handler] {
        const HRESULT hr = failure_at("environment-completed");
        ComObject* environment = SUCCEEDED(hr) && !told("environment-null") ? make_environment() : nullptr;
        invoke(handler, hr, environment != nullptr ? environment->iface() : nullptr);
        if (environment != nullptr) release(environment->iface());
        drop_handler(handler);
    });
    return S_OK;
}

// At the end of the process: how many of the double's objects the program never released.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) record("detach live=" + std::to_string(live_objects.load()));
    return TRUE;
}
