// The test side of the stand-in WebView2 loader: the functions it exports
// besides the loader's entry point, found in the loaded DLL by name.
//
// Everything the stand-in does happens on the thread that created the
// environment (the window's UI thread), from its message queue: a test that
// asks for a page message or a navigation must let the window's loop run to
// see the effect.
//
// Events are recorded as JSON objects, one per call the host made:
//   {"call":"NavigateToString","html":...}
//   {"call":"AddScript","script":...}
//   {"call":"ExecuteScript","form":"state","state":<text>}   (window.__onState)
//   {"call":"ExecuteScript","form":"toast","toast":<text>}   (window.__onToast)
//   {"call":"ExecuteScript","form":"bad","script":...}       (neither, or a
//        literal that is not a JSON string a script may carry as it stands)
//   {"call":"PostWebMessageAsJson","json":<value>}
//   {"call":"put_Bounds","w":..,"h":..}, {"call":"put_<setting>","v":0|1}
//   {"call":"Navigation","uri":..,"cancelled":bool}
//   {"call":"NewWindow","uri":..,"handled":bool}
//   {"call":"WebMessage","delivered":bool}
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
  // Posts a web message as the page would; source empty means the loaded
  // document's own.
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
