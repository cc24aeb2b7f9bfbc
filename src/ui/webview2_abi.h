/*
 * Lets C++ code call the WebView2 runtime, and be called back by it, through plain structs of
 * function pointers. An object is a struct holding a pointer to its method table, so a call reads
 * object->vtbl->Method(object, ...) with the object passed by hand. Control runs from the
 * environment to a controller, from there to the view and its settings; the environment and the
 * controller arrive through completion handlers that the program implements. Reference counting is
 * left to the caller, since nothing here releases an object.
 */
#pragma once
// The few WebView2 COM interfaces the window host calls, declared from their documented
// interface identifiers and method order, so the program builds without Microsoft's SDK.
// Each interface is laid out the way COM lays out a C vtable: IUnknown's three methods,
// then the interface's methods in declaration order, one pointer each. Methods we never call
// keep their slots as placeholders; the static_asserts below pin every slot we do call.
//
// Windows only; include after <windows.h>.

#include <objbase.h>

#include <cstddef>
#include <cstdint>

namespace quillon::webview2 {

// Declared ahead because the tables name each other's types in their signatures; pointers to
// incomplete types are enough there.
struct Environment;
struct Controller;
struct Controller4;
struct WebView;
struct Settings;
struct NavigationStartingArgs;
struct EnvironmentCompletedHandler;
struct ControllerCompletedHandler;
struct AddScriptCompletedHandler;
struct NavigationStartingHandler;

using Slot = void*;  // a method this program never calls

// EventRegistrationToken: names an added event handler for its removal.
struct EventToken {
    // The add call writes all 64 bits through the pointer it is given, so a narrower field would
    // be overrun.
    std::int64_t value;
};

// Self gives each table its own typed object pointer, which lets a template such as the host's Ref
// call AddRef and Release without a cast. The last entry has no semicolon; the line that uses the
// macro supplies it.
#define QUILLON_IUNKNOWN_SLOTS(Self)                                              \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);            \
    ULONG(STDMETHODCALLTYPE* AddRef)(Self*);                                      \
    ULONG(STDMETHODCALLTYPE* Release)(Self*)

// ICoreWebView2Environment
struct EnvironmentVtbl {
    QUILLON_IUNKNOWN_SLOTS(Environment);
    // Success here means only that creation has started. The controller, or the failure, comes
    // later through the handler, so the calling thread must keep dispatching messages until then.
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment*, HWND, ControllerCompletedHandler*);
    Slot CreateWebResourceResponse;
    Slot get_BrowserVersionString;
    Slot add_NewBrowserVersionAvailable;
    Slot remove_NewBrowserVersionAvailable;
};
struct Environment {
    // Must stay the first member: COM finds the table through the pointer at the object's own
    // address.
    const EnvironmentVtbl* vtbl;
};

// ICoreWebView2Controller
struct ControllerVtbl {
    QUILLON_IUNKNOWN_SLOTS(Controller);
    Slot get_IsVisible;
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller*, BOOL);
    Slot get_Bounds;
    // The rectangle goes by value, as the interface declares it; a pointer here would compile but
    // pass the wrong argument.
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller*, RECT);
    Slot get_ZoomFactor;
    Slot put_ZoomFactor;
    Slot add_ZoomFactorChanged;
    Slot remove_ZoomFactorChanged;
    Slot SetBoundsAndZoomFactor;
    Slot MoveFocus;
    Slot add_MoveFocusRequested;
    Slot remove_MoveFocusRequested;
    Slot add_GotFocus;
    Slot remove_GotFocus;
    Slot add_LostFocus;
    Slot remove_LostFocus;
    Slot add_AcceleratorKeyPressed;
    Slot remove_AcceleratorKeyPressed;
    Slot get_ParentWindow;
    Slot put_ParentWindow;
    Slot NotifyParentWindowPositionChanged;
    // Ends the browser control but does not give up the caller's reference; Release is still due
    // afterwards.
    HRESULT(STDMETHODCALLTYPE* Close)(Controller*);
    // Hands out a reference the caller owns and must release.
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller*, WebView**);
};
struct Controller {
    const ControllerVtbl* vtbl;
};

// ICoreWebView2Controller4, which follows ICoreWebView2Controller2 and 3 (runtimes from
// 1.0.1185 on); asked for with QueryInterface.
struct Controller4Vtbl {
    QUILLON_IUNKNOWN_SLOTS(Controller4);
    // Slots 3 to 25 of ControllerVtbl, so 25 - 3 + 1 = 23 entries.
    Slot controller_methods[23];   // ICoreWebView2Controller's, as in ControllerVtbl
    Slot controller2_methods[2];   // DefaultBackgroundColor
    // Three get and put pairs make six; the add and remove pair of the RasterizationScaleChanged
    // event makes eight.
    Slot controller3_methods[8];   // RasterizationScale, ShouldDetectMonitorScaleChanges, BoundsMode
    Slot get_AllowExternalDrop;
    HRESULT(STDMETHODCALLTYPE* put_AllowExternalDrop)(Controller4*, BOOL);
};
// Unrelated to Controller as far as C++ knows: a cast between the two is no substitute for
// QueryInterface, and the pointer that returns carries its own reference.
struct Controller4 {
    const Controller4Vtbl* vtbl;
};

// ICoreWebView2 (only the slots up to the last one called)
struct WebViewVtbl {
    QUILLON_IUNKNOWN_SLOTS(WebView);
    HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView*, Settings**);
    Slot get_Source;
    // Returns before the page has loaded. The navigation it starts also passes through the
    // NavigationStarting handler, so the host's guard must accept the page's own address.
    HRESULT(STDMETHODCALLTYPE* Navigate)(WebView*, LPCWSTR);
    Slot NavigateToString;
    // The view takes its own reference to the handler, so the caller may drop its own afterwards.
    // Added before the first Navigate, or that navigation would go unjudged.
    HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(WebView*, NavigationStartingHandler*, EventToken*);
    Slot remove_NavigationStarting;
    Slot add_ContentLoading;
    Slot remove_ContentLoading;
    Slot add_SourceChanged;
    Slot remove_SourceChanged;
    Slot add_HistoryChanged;
    Slot remove_HistoryChanged;
    Slot add_NavigationCompleted;
    Slot remove_NavigationCompleted;
    // Takes the same handler type as the top-level event, which lets one guard object serve both.
    HRESULT(STDMETHODCALLTYPE* add_FrameNavigationStarting)(WebView*, NavigationStartingHandler*, EventToken*);
    Slot remove_FrameNavigationStarting;
    Slot add_FrameNavigationCompleted;
    Slot remove_FrameNavigationCompleted;
    Slot add_ScriptDialogOpening;
    Slot remove_ScriptDialogOpening;
    Slot add_PermissionRequested;
    Slot remove_PermissionRequested;
    Slot add_ProcessFailed;
    Slot remove_ProcessFailed;
    // The script is registered asynchronously and runs in documents created afterwards, before
    // their own scripts. The host waits for the handler before it navigates, so that the first
    // page has it too.
    HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(WebView*, LPCWSTR, AddScriptCompletedHandler*);
};
struct WebView {
    const WebViewVtbl* vtbl;
};

// ICoreWebView2Settings
struct SettingsVtbl {
    QUILLON_IUNKNOWN_SLOTS(Settings);
    Slot get_IsScriptEnabled;
    Slot put_IsScriptEnabled;
    Slot get_IsWebMessageEnabled;
    Slot put_IsWebMessageEnabled;
    Slot get_AreDefaultScriptDialogsEnabled;
    Slot put_AreDefaultScriptDialogsEnabled;
    Slot get_IsStatusBarEnabled;
    // BOOL is a 32-bit int, not C++ bool. Settings changed after a navigation has started may not
    // apply until the next one, so the host sets them before Navigate.
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Settings*, BOOL);
    Slot get_AreDevToolsEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings*, BOOL);
    Slot get_AreDefaultContextMenusEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings*, BOOL);
    Slot get_AreHostObjectsAllowed;
    Slot put_AreHostObjectsAllowed;
    Slot get_IsZoomControlEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(Settings*, BOOL);
    Slot get_IsBuiltInErrorPageEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(Settings*, BOOL);
};
struct Settings {
    const SettingsVtbl* vtbl;
};

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingArgsVtbl {
    QUILLON_IUNKNOWN_SLOTS(NavigationStartingArgs);
    // On success the string belongs to the caller, which copies it before freeing it.
    HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs*, LPWSTR*);  // freed with CoTaskMemFree
    HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)(NavigationStartingArgs*, BOOL*);
    Slot get_IsRedirected;
    Slot get_RequestHeaders;
    Slot get_Cancel;
    // Counts only while the handler is running: the decision has to be made before Invoke returns.
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs*, BOOL);
    Slot get_NavigationId;
};
struct NavigationStartingArgs {
    const NavigationStartingArgsVtbl* vtbl;
};

// The completion handlers are ours: WebView2 calls Invoke, the fourth slot of each.
struct EnvironmentCompletedHandlerVtbl {
    QUILLON_IUNKNOWN_SLOTS(EnvironmentCompletedHandler);
    // The environment is only lent for the call; a handler that keeps it must AddRef it, as the
    // host's does. On failure the HRESULT says why and there is no object to use.
    HRESULT(STDMETHODCALLTYPE* Invoke)(EnvironmentCompletedHandler*, HRESULT, Environment*);
};
// The host places this struct first in its own handler object, so the pointer WebView2 passes back
// can be cast to the whole object.
struct EnvironmentCompletedHandler {
    const EnvironmentCompletedHandlerVtbl* vtbl;
};
struct ControllerCompletedHandlerVtbl {
    QUILLON_IUNKNOWN_SLOTS(ControllerCompletedHandler);
    HRESULT(STDMETHODCALLTYPE* Invoke)(ControllerCompletedHandler*, HRESULT, Controller*);
};
struct ControllerCompletedHandler {
    const ControllerCompletedHandlerVtbl* vtbl;
};
struct AddScriptCompletedHandlerVtbl {
    QUILLON_IUNKNOWN_SLOTS(AddScriptCompletedHandler);
    // The text identifies the added script for a later removal and is valid only during the call.
    HRESULT(STDMETHODCALLTYPE* Invoke)(AddScriptCompletedHandler*, HRESULT, LPCWSTR);
};
struct AddScriptCompletedHandler {
    const AddScriptCompletedHandlerVtbl* vtbl;
};
// So is the navigation handler, called for every navigation of the view (or of a frame).
struct NavigationStartingHandlerVtbl {
    QUILLON_IUNKNOWN_SLOTS(NavigationStartingHandler);
    // Returning S_OK without put_Cancel lets the navigation go ahead; the return value is not the
    // way to refuse one.
    HRESULT(STDMETHODCALLTYPE* Invoke)(NavigationStartingHandler*, WebView* sender, NavigationStartingArgs*);
};
struct NavigationStartingHandler {
    const NavigationStartingHandlerVtbl* vtbl;
};

#undef QUILLON_IUNKNOWN_SLOTS

// The slot numbers of the documented method order (IUnknown's are 0 to 2).
template <typename Vtbl>
constexpr std::size_t slot(std::size_t offset) {
    // Dividing by the pointer size gives the same number on 32-bit and 64-bit builds:
    // put_IsVisible lies at byte 16 or 32, and 16 / 4 = 32 / 8 = 4.
    return offset / sizeof(void*);
}
#define QUILLON_SLOT(Vtbl, method) slot<Vtbl>(offsetof(Vtbl, method))
// Checks the shared macro once for all tables: QueryInterface 0, AddRef 1, Release 2.
static_assert(QUILLON_SLOT(EnvironmentVtbl, Release) == 2);
static_assert(QUILLON_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller) == 3);
static_assert(QUILLON_SLOT(ControllerVtbl, put_IsVisible) == 4);
static_assert(QUILLON_SLOT(ControllerVtbl, put_Bounds) == 6);
static_assert(QUILLON_SLOT(ControllerVtbl, Close) == 24);
static_assert(QUILLON_SLOT(ControllerVtbl, get_CoreWebView2) == 25);
// Ties the array length to ControllerVtbl: 3 + 23 = 26, one past get_CoreWebView2 at 25. A method
// added to or dropped from either side stops the build.
static_assert(QUILLON_SLOT(Controller4Vtbl, controller2_methods) == QUILLON_SLOT(ControllerVtbl, get_CoreWebView2) + 1);
// 26 + 2 + 8 = 36, which checks the other two array lengths.
static_assert(QUILLON_SLOT(Controller4Vtbl, get_AllowExternalDrop) == 36);
static_assert(QUILLON_SLOT(Controller4Vtbl, put_AllowExternalDrop) == 37);
static_assert(QUILLON_SLOT(WebViewVtbl, get_Settings) == 3);
static_assert(QUILLON_SLOT(WebViewVtbl, Navigate) == 5);
static_assert(QUILLON_SLOT(WebViewVtbl, add_NavigationStarting) == 7);
static_assert(QUILLON_SLOT(WebViewVtbl, add_FrameNavigationStarting) == 17);
// The highest slot called on the view, so it also catches a placeholder lost anywhere between the
// earlier checks and here.
static_assert(QUILLON_SLOT(WebViewVtbl, AddScriptToExecuteOnDocumentCreated) == 27);
static_assert(QUILLON_SLOT(SettingsVtbl, put_IsStatusBarEnabled) == 10);
static_assert(QUILLON_SLOT(SettingsVtbl, put_AreDevToolsEnabled) == 12);
static_assert(QUILLON_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled) == 14);
static_assert(QUILLON_SLOT(SettingsVtbl, put_IsZoomControlEnabled) == 18);
static_assert(QUILLON_SLOT(SettingsVtbl, put_IsBuiltInErrorPageEnabled) == 20);
static_assert(QUILLON_SLOT(EnvironmentCompletedHandlerVtbl, Invoke) == 3);
static_assert(QUILLON_SLOT(ControllerCompletedHandlerVtbl, Invoke) == 3);
static_assert(QUILLON_SLOT(AddScriptCompletedHandlerVtbl, Invoke) == 3);
static_assert(QUILLON_SLOT(NavigationStartingArgsVtbl, get_Uri) == 3);
static_assert(QUILLON_SLOT(NavigationStartingArgsVtbl, get_IsUserInitiated) == 4);
static_assert(QUILLON_SLOT(NavigationStartingArgsVtbl, put_Cancel) == 8);
static_assert(QUILLON_SLOT(NavigationStartingHandlerVtbl, Invoke) == 3);
#undef QUILLON_SLOT

// Interface identifiers, as documented for each interface.
// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
inline constexpr GUID k_iid_environment_completed = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
inline constexpr GUID k_iid_controller_completed = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler
inline constexpr GUID k_iid_add_script_completed = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// ICoreWebView2NavigationStartingEventHandler
inline constexpr GUID k_iid_navigation_starting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
// ICoreWebView2Controller4
inline constexpr GUID k_iid_controller4 = {
    0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};

// The loader library's two exports this program uses.
using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                     void* options, EnvironmentCompletedHandler* handler);
inline constexpr wchar_t k_loader_library[] = L"WebView2Loader.dll";
// Narrow text, unlike the library name, because GetProcAddress takes export names as char strings.
// The name and its function pointer type must change together, since the cast between them hides a
// mismatch.
inline constexpr char k_get_version_export[] = "GetAvailableCoreWebView2BrowserVersionString";
inline constexpr char k_create_environment_export[] = "CreateCoreWebView2EnvironmentWithOptions";

}  // namespace quillon::webview2
