// The test side of the stand-in WebView2 loader: the functions it exports
// besides the loader's entry point, found in the loaded DLL by name.
//
// Everything the stand-in does happens on the thread that created the
// environment (the window's UI thread), from its message queue: a test that
// asks for a page message or a navigation must let the window's loop run to
// see the effect.
//
// Events are recorded as JSON objects, one per call the host made or thing
// the runtime did:
//   {"call":<method>,"refused":"0x........"}  (a call the runtime refused:
//        wrong thread, closed web view, planned failure, too large a page)
//   {"call":"CreateEnvironment"}, {"call":"CreateController"},
//   {"call":"ControllerCreated","controller":n}
//   {"call":"add_<event>"}                     (a handler was registered)
//   {"call":"NavigateToString","html":...}
//   {"call":"AddScript","script":...}, {"call":"AddScriptCompleted","id":n}
//   {"call":"Document","document":n,"scripts":n,"bound":bool}  (a page
//        loaded with that many start-up scripts; bound: it got the token)
//   {"call":"ExecuteScript","form":"state","state":<text>,"checked":bool,
//        "in_flight":n,"document":n}          (window.__onState; checked:
//        the form that reports whether the page had a handler)
//   {"call":"ExecuteScript","form":"toast","toast":<text>,...}
//   {"call":"ExecuteScript","form":"bad","script":...}       (neither, or a
//        literal that is not a JSON string a script may carry as it stands)
//   {"call":"PostWebMessageAsJson","json":<value>,"document":n}
//   {"call":"put_Bounds","w":..,"h":..}, {"call":"put_<setting>","v":0|1}
//   {"call":"put_IsVisible","v":0|1}, {"call":"MoveFocus","reason":n},
//   {"call":"NotifyParentWindowPositionChanged"}, {"call":"Close"}
//   {"call":"Navigation","uri":..,"canceled":bool}
//   {"call":"NewWindow","uri":..,"handled":bool}
//   {"call":"WebMessage","delivered":bool}
//   {"call":"ProcessFailed","kind":n}
#pragma once

#include <windows.h>

#include <string>

#include <nlohmann/json.hpp>

namespace velquora::webview2_standin {

class Control {
 public:
  // Finds the loaded stand-in; valid() is false when it is not loaded.
  Control() : dll_(GetModuleHandleW(L"WebView2Loader.dll")) {}
  bool valid() const { return dll_ != nullptr && Fn<void (*)()>("VqStandinReset") != nullptr; }

  // Forgets the recorded events and any planned failure.
  void Reset() const { Fn<void (*)()>("VqStandinReset")(); }
  // The next environment creation answers hr.
  void FailEnvironment(HRESULT hr) const { Fn<void (*)(HRESULT)>("VqStandinFailEnvironment")(hr); }
  // The next call of method (as the event names it, e.g.
  // "add_WebMessageReceived") and every later one answers hr; S_OK clears.
  void FailCall(const std::string& method, HRESULT hr) const {
    Fn<void (*)(const char*, HRESULT)>("VqStandinFailCall")(method.c_str(), hr);
  }
  // Raises ProcessFailed with a COREWEBVIEW2_PROCESS_FAILED_KIND.
  void FailProcess(int kind) const { Fn<void (*)(int)>("VqStandinFailProcess")(kind); }
  // While on, controller creations wait; Release answers the waiting ones.
  void HoldControllers(bool on) const { Fn<void (*)(int)>("VqStandinHoldControllers")(on ? 1 : 0); }
  void ReleaseControllers() const { Fn<void (*)()>("VqStandinReleaseControllers")(); }
  // While on, ExecuteScript completions wait; Release completes them.
  void HoldScripts(bool on) const { Fn<void (*)(int)>("VqStandinHoldScripts")(on ? 1 : 0); }
  void ReleaseScripts() const { Fn<void (*)()>("VqStandinReleaseScripts")(); }
  // Posts a web message as the page would; source empty means the page's own
  // origin as the runtime reports it.
  void PostFromPage(const std::string& message, const std::string& source = {}) const {
    Fn<void (*)(const char*, const char*)>("VqStandinPostFromPage")(
        source.empty() ? nullptr : source.c_str(), message.c_str());
  }
  // Starts a navigation of the page, or a request for a new window.
  void Navigate(const std::string& uri, bool user) const {
    Fn<void (*)(const char*, int)>("VqStandinNavigate")(uri.c_str(), user ? 1 : 0);
  }
  void NewWindow(const std::string& uri, bool user) const {
    Fn<void (*)(const char*, int)>("VqStandinNewWindow")(uri.c_str(), user ? 1 : 0);
  }
  // The token the binding script carries, once the page was loaded.
  std::string Token() const { return Text("VqStandinToken"); }

  nlohmann::json Events() const {
    auto parsed = nlohmann::json::parse(Text("VqStandinEvents"), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::array() : parsed;
  }

 private:
  template <class F>
  F Fn(const char* name) const {
    return dll_ == nullptr ? nullptr
                           : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }
  std::string Text(const char* name) const {
    auto fn = Fn<int (*)(char*, int)>(name);
    int n = fn(nullptr, 0);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) fn(out.data(), n);
    return out;
  }

  HMODULE dll_;
};

}  // namespace velquora::webview2_standin
