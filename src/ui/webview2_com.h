// Our own declarations of the WebView2 COM interfaces the window host calls,
// written from Microsoft's documented WebView2 Win32 reference (the
// interface pages and their "Vtbl" structure listings of webview2.h). No SDK
// header is used: only the interfaces and methods we call are declared, with
// their documented interface IDs, in their documented vtable order.
//
// Slots we never call keep their place in the vtable as "reserved" methods
// with a body that answers E_NOTIMPL: the layout stays exact, and a test
// double (tools/webview2_standin) only has to implement what the host uses.
// Interfaces are declared only as far as the last slot we call; later slots
// are never reached through these declarations.
//
// Windows only. Everything is in the global namespace under the documented
// names, as COM code expects.
#pragma once

#include <windows.h>

#include <unknwn.h>

// Reserved slot: keeps the vtable position of a documented method we do not
// call.
#define VQ_WV2_RESERVED(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

// Filled in by the add_ methods below as the receipt for one event subscription. The matching
// remove_ slots are reserved without parameters, so a subscription cannot be undone through these
// declarations until such a slot gets its real signature.
struct EventRegistrationToken {
  __int64 value;
};

// The completion and event handlers below name these types before their definitions appear.
// Pointers to incomplete types are enough for those signatures, which lets handlers and interfaces
// refer to each other in either order.
class ICoreWebView2;
class ICoreWebView2Controller;
class ICoreWebView2Environment;
class ICoreWebView2Settings;
class ICoreWebView2NavigationStartingEventArgs;
class ICoreWebView2WebMessageReceivedEventArgs;
class ICoreWebView2NewWindowRequestedEventArgs;
class ICoreWebView2ProcessFailedEventArgs;

// COREWEBVIEW2_MOVE_FOCUS_REASON: why focus moves into the web view.
enum COREWEBVIEW2_MOVE_FOCUS_REASON {
  // The numbers cross the COM boundary as plain integers, so they are fixed by the interface and
  // must not be renumbered.
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

// COREWEBVIEW2_PROCESS_FAILED_KIND: the kinds the host acts on; the
// documented list goes on (GPU, utility and other processes), and those
// recover by themselves or do not touch our page.
enum COREWEBVIEW2_PROCESS_FAILED_KIND {
  // get_ProcessFailedKind can store a number that has no name here, since the documented list is
  // longer. Code that switches on the kind needs a path for values from 3 upwards.
  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler: the callback of
// CreateCoreWebView2EnvironmentWithOptions.
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// Handler interfaces run in the opposite direction to the others: our side implements them and the
// runtime calls them. Slots 0 to 2 come from IUnknown, so Invoke is slot 3. A virtual destructor
// declared here would take a slot of its own and the runtime would call the wrong function.
class ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
 public:
  // The result arrives here rather than from the function that started the creation. Check error
  // before using env. By COM's rule for input pointers env is only lent for the call, so keeping
  // it longer takes an AddRef.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* env) = 0;
};

// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler: the callback of
// ICoreWebView2Environment::CreateCoreWebView2Controller.
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
class ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
 public:
  // The controller is lent for the duration of the call in the same way as env above. It has to be
  // AddRef'd here if it is to outlive Invoke, and get_CoreWebView2 on it then leads to the web
  // view.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

// ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler.
inline constexpr GUID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
class ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
 public:
  // The id names the registered script for a later removal. That removal is a reserved slot in
  // ICoreWebView2, so with these declarations a registered script stays registered.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

// ICoreWebView2ExecuteScriptCompletedHandler.
inline constexpr GUID IID_ICoreWebView2ExecuteScriptCompletedHandler = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
class ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
 public:
  // The script's value comes as JSON text, not as the bare value: a script that yields the string
  // ok is reported with its quotation marks, four characters in all, while a boolean true is the
  // bare word. Comparisons must be made against the JSON form.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_json) = 0;
};

// ICoreWebView2NavigationStartingEventHandler.
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventHandler = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
class ICoreWebView2NavigationStartingEventHandler : public IUnknown {
 public:
  // The decision about the navigation is made through args during this call: read the address,
  // then call put_Cancel to stop it. Both pointers are borrowed.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// ICoreWebView2WebMessageReceivedEventHandler.
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventHandler = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
class ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// ICoreWebView2NewWindowRequestedEventHandler.
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventHandler = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
class ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// ICoreWebView2ProcessFailedEventHandler.
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventHandler = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
class ICoreWebView2ProcessFailedEventHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// ICoreWebView2Environment: slot 3 creates the controller.
inline constexpr GUID IID_ICoreWebView2Environment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
class ICoreWebView2Environment
    : public IUnknown {
 public:
  // Returns before the controller exists. The HRESULT only says whether the request was accepted,
  // and the outcome of the creation itself goes to the handler.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// ICoreWebView2Controller, extended by ICoreWebView2Controller2..4 (one
// chain of single inheritance, so one vtable): bounds, visibility, close,
// focus, the parent's moves, the web view, and (Controller4)
// AllowExternalDrop.
inline constexpr GUID IID_ICoreWebView2Controller = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// Counting from IUnknown's 0 to 2, get_IsVisible is slot 3, put_IsVisible 4, put_Bounds 6,
// MoveFocus 12 and get_CoreWebView2 25. Removing or moving one reserved line shifts whatever
// follows it, and calls would still compile but land in a neighbouring method.
class ICoreWebView2Controller
    : public IUnknown {
 public:
  // A reserved method has no parameters, unlike the documented one. To start using a slot, replace
  // its line in place with the full signature; calling it as it stands would pass the wrong
  // arguments to the real object.
  VQ_WV2_RESERVED(get_IsVisible)
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  VQ_WV2_RESERVED(get_Bounds)
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  VQ_WV2_RESERVED(get_ZoomFactor)
  VQ_WV2_RESERVED(put_ZoomFactor)
  VQ_WV2_RESERVED(add_ZoomFactorChanged)
  VQ_WV2_RESERVED(remove_ZoomFactorChanged)
  VQ_WV2_RESERVED(SetBoundsAndZoomFactor)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
  VQ_WV2_RESERVED(add_MoveFocusRequested)
  VQ_WV2_RESERVED(remove_MoveFocusRequested)
  VQ_WV2_RESERVED(add_GotFocus)
  VQ_WV2_RESERVED(remove_GotFocus)
  VQ_WV2_RESERVED(add_LostFocus)
  VQ_WV2_RESERVED(remove_LostFocus)
  VQ_WV2_RESERVED(add_AcceleratorKeyPressed)
  VQ_WV2_RESERVED(remove_AcceleratorKeyPressed)
  VQ_WV2_RESERVED(get_ParentWindow)
  VQ_WV2_RESERVED(put_ParentWindow)
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the web view down explicitly. Releasing the last pointer to the controller is not a
  // substitute for this call.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The returned pointer carries a reference that the caller must release, as usual for COM output
  // parameters.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

inline constexpr GUID IID_ICoreWebView2Controller4 = {0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
// Obtain this through QueryInterface with the IID above, not by casting a controller pointer: an
// older runtime may not offer it, and the cast would then call past the end of its vtable. The
// base ends at slot 25, so the first reserved method here is 26 and put_AllowExternalDrop is 37.
class ICoreWebView2Controller4
    : public ICoreWebView2Controller {
 public:
  // ICoreWebView2Controller2
  VQ_WV2_RESERVED(get_DefaultBackgroundColor)
  VQ_WV2_RESERVED(put_DefaultBackgroundColor)
  // ICoreWebView2Controller3
  VQ_WV2_RESERVED(get_RasterizationScale)
  VQ_WV2_RESERVED(put_RasterizationScale)
  VQ_WV2_RESERVED(get_ShouldDetectMonitorScaleChanges)
  VQ_WV2_RESERVED(put_ShouldDetectMonitorScaleChanges)
  VQ_WV2_RESERVED(add_RasterizationScaleChanged)
  VQ_WV2_RESERVED(remove_RasterizationScaleChanged)
  VQ_WV2_RESERVED(get_BoundsMode)
  VQ_WV2_RESERVED(put_BoundsMode)
  // ICoreWebView2Controller4
  VQ_WV2_RESERVED(get_AllowExternalDrop)
  virtual HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) = 0;
};

// ICoreWebView2Settings, extended by ICoreWebView2Settings2 and 3.
inline constexpr GUID IID_ICoreWebView2Settings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Getter and setter each take a slot, getter first, so put_IsWebMessageEnabled is 6,
// put_AreDevToolsEnabled 12 and put_AreDefaultContextMenusEnabled 14. The declaration stops at
// slot 18, before the documented end of the interface, and ICoreWebView2Settings3 continues from
// there.
class ICoreWebView2Settings
    : public IUnknown {
 public:
  VQ_WV2_RESERVED(get_IsScriptEnabled)
  VQ_WV2_RESERVED(put_IsScriptEnabled)
  VQ_WV2_RESERVED(get_IsWebMessageEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) = 0;
  VQ_WV2_RESERVED(get_AreDefaultScriptDialogsEnabled)
  VQ_WV2_RESERVED(put_AreDefaultScriptDialogsEnabled)
  VQ_WV2_RESERVED(get_IsStatusBarEnabled)
  VQ_WV2_RESERVED(put_IsStatusBarEnabled)
  VQ_WV2_RESERVED(get_AreDevToolsEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) = 0;
  VQ_WV2_RESERVED(get_AreDefaultContextMenusEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) = 0;
  VQ_WV2_RESERVED(get_AreHostObjectsAllowed)
  VQ_WV2_RESERVED(put_AreHostObjectsAllowed)
  VQ_WV2_RESERVED(get_IsZoomControlEnabled)
  VQ_WV2_RESERVED(put_IsZoomControlEnabled)
};

inline constexpr GUID IID_ICoreWebView2Settings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
// The error-page pair fills slots 19 and 20, which belong to the base interface but are left out
// of it above. If they are ever added to the base they must go from here, or
// put_AreBrowserAcceleratorKeysEnabled moves from slot 24 to 26.
class ICoreWebView2Settings3
    : public ICoreWebView2Settings {
 public:
  // ICoreWebView2Settings (continued)
  VQ_WV2_RESERVED(get_IsBuiltInErrorPageEnabled)
  VQ_WV2_RESERVED(put_IsBuiltInErrorPageEnabled)
  // ICoreWebView2Settings2
  VQ_WV2_RESERVED(get_UserAgent)
  VQ_WV2_RESERVED(put_UserAgent)
  // ICoreWebView2Settings3
  VQ_WV2_RESERVED(get_AreBrowserAcceleratorKeysEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL on) = 0;
};

// ICoreWebView2: the web view itself, declared up to add_NewWindowRequested.
inline constexpr GUID IID_ICoreWebView2 = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// The longest table, and the one where a miscounted slot is hardest to spot. Useful checkpoints
// are NavigateToString at 6, add_ProcessFailed at 25, ExecuteScript at 29, PostWebMessageAsJson at
// 32, add_WebMessageReceived at 34 and add_NewWindowRequested at 44.
class ICoreWebView2 : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  VQ_WV2_RESERVED(get_Source)
  VQ_WV2_RESERVED(Navigate)
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // The web view holds a reference to the handler while it is subscribed. A handler that in turn
  // owns the web view forms a cycle that reference counting alone does not break.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  VQ_WV2_RESERVED(remove_NavigationStarting)
  VQ_WV2_RESERVED(add_ContentLoading)
  VQ_WV2_RESERVED(remove_ContentLoading)
  VQ_WV2_RESERVED(add_SourceChanged)
  VQ_WV2_RESERVED(remove_SourceChanged)
  VQ_WV2_RESERVED(add_HistoryChanged)
  VQ_WV2_RESERVED(remove_HistoryChanged)
  VQ_WV2_RESERVED(add_NavigationCompleted)
  VQ_WV2_RESERVED(remove_NavigationCompleted)
  VQ_WV2_RESERVED(add_FrameNavigationStarting)
  VQ_WV2_RESERVED(remove_FrameNavigationStarting)
  VQ_WV2_RESERVED(add_FrameNavigationCompleted)
  VQ_WV2_RESERVED(remove_FrameNavigationCompleted)
  VQ_WV2_RESERVED(add_ScriptDialogOpening)
  VQ_WV2_RESERVED(remove_ScriptDialogOpening)
  VQ_WV2_RESERVED(add_PermissionRequested)
  VQ_WV2_RESERVED(remove_PermissionRequested)
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  VQ_WV2_RESERVED(remove_ProcessFailed)
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  VQ_WV2_RESERVED(RemoveScriptToExecuteOnDocumentCreated)
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(
      LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  VQ_WV2_RESERVED(CapturePreview)
  VQ_WV2_RESERVED(Reload)
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  VQ_WV2_RESERVED(PostWebMessageAsString)
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) = 0;
  VQ_WV2_RESERVED(remove_WebMessageReceived)
  VQ_WV2_RESERVED(CallDevToolsProtocolMethod)
  VQ_WV2_RESERVED(get_BrowserProcessId)
  VQ_WV2_RESERVED(get_CanGoBack)
  VQ_WV2_RESERVED(get_CanGoForward)
  VQ_WV2_RESERVED(GoBack)
  VQ_WV2_RESERVED(GoForward)
  VQ_WV2_RESERVED(GetDevToolsProtocolEventReceiver)
  VQ_WV2_RESERVED(Stop)
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
};

// ICoreWebView2NavigationStartingEventArgs.
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventArgs = {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
class ICoreWebView2NavigationStartingEventArgs : public IUnknown {
 public:
  // The string is allocated for the caller, who frees it with CoTaskMemFree. The same holds for
  // the other LPWSTR output parameters below.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;
  VQ_WV2_RESERVED(get_IsRedirected)
  VQ_WV2_RESERVED(get_RequestHeaders)
  VQ_WV2_RESERVED(get_Cancel)
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// ICoreWebView2WebMessageReceivedEventArgs.
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventArgs = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
class ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  VQ_WV2_RESERVED(get_WebMessageAsJson)
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// ICoreWebView2NewWindowRequestedEventArgs.
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventArgs = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
class ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  VQ_WV2_RESERVED(put_NewWindow)
  VQ_WV2_RESERVED(get_NewWindow)
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  VQ_WV2_RESERVED(get_Handled)
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;
};

// ICoreWebView2ProcessFailedEventArgs.
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventArgs = {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
class ICoreWebView2ProcessFailedEventArgs : public IUnknown {
 public:
  // Slot 3, the first after IUnknown. The kind is written through the pointer, so it is meaningful
  // only when the call succeeded.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) = 0;
};

// The loader library's documented entry point (WebView2Loader.dll).
using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
