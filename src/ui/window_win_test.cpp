// The Windows window host against the stand-in WebView2 loader
// (tools/webview2_standin), built as WebView2Loader.dll beside this test.
// The stand-in answers from the UI thread's message queue, so the tests run
// the window's messages until what they wait for has happened.
#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/known_folders.h"
#include "platform/utf16_win.h"
#include "ui/instance_lock.h"
#include "ui/window.h"
#include "webview2_standin/standin_control.h"

namespace velquora::ui {
namespace {

using nlohmann::json;
using webview2_standin::Control;

// Runs the thread's messages until pred holds; false after a (real-time,
// fail-safe) limit that only a broken host reaches.
bool PumpUntil(const std::function<bool()>& pred) {
  // The limit is on the steady clock, so a change of the system time can neither cut the wait
  // short nor stretch it.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Waits on no handles, just for queue input or 10 ms, so pred is tested again even when its
    // condition changes without a message, such as a process ending. The inner loop then empties
    // the queue. A WM_QUIT drained here is not acted on, so a test that looks for one must read
    // the queue itself.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

std::vector<json> EventsOf(const Control& standin, const std::string& call) {
  std::vector<json> out;
  for (const auto& e : standin.Events()) {
    if (e.value("call", "") == call) out.push_back(e);
  }
  return out;
}

// The suite and test name make each test's title its own, so FindWindowW by title finds this
// test's window and not one of another test.
std::string UniqueTitle() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("Velquora test ") + info->test_suite_name() + "." + info->name();
}

class WinHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Control pre; pre.valid()) pre.Reset();
    auto w = NewWindow({.Title = title_});
    ASSERT_TRUE(w) << w.error().text();
    window_ = std::move(*w);
    standin_ = Control();
    ASSERT_TRUE(standin_.valid()) << "the stand-in WebView2Loader.dll was not loaded";
    // Copying char by char into a wide string works because the title is plain ASCII.
    hwnd_ = FindWindowW(L"webview", std::wstring(title_.begin(), title_.end()).c_str());
    ASSERT_NE(hwnd_, nullptr);
  }
  // Also runs after tests that destroyed or closed the window themselves, so Destroy has to accept
  // a window that is already gone.
  void TearDown() override {
    if (window_) window_->Destroy();
    window_.reset();
  }

  // Loads a page and waits for its goReady call. As the bridge does, a
  // ready page is pushed the current state, when the test set one.
  void Load() {
    ASSERT_TRUE(window_->Bind("goReady", [this](const json&, ReplyPtr reply) {
      ++ready_;
      if (!state_.empty()) window_->PushState(state_);
      reply->Resolve("null");
    }));
    window_->SetHTML("<p>page</p>");
    ASSERT_TRUE(PumpUntil([this] { return ready_ > 0; }));
  }

  // A page call with the document's own token; returns what the page got.
  json Call(int id, const std::string& name, const json& args) {
    // The answer is matched by id among all replies recorded so far, so each Call in a test needs
    // an id of its own, or it would pick up an older reply. If none arrives in time the result
    // stays null and the caller's comparison fails.
    standin_.PostFromPage(json{{"t", standin_.Token()}, {"id", id}, {"n", name}, {"a", args}}.dump());
    json got;
    PumpUntil([&] {
      for (const auto& e : EventsOf(standin_, "PostWebMessageAsJson")) {
        if (e["json"].value("id", -1) == id) got = e["json"];
      }
      return !got.is_null();
    });
    return got;
  }

  // The state scripts evaluated in document n (0: any).
  std::vector<std::string> StatesIn(int64_t document = 0) {
    std::vector<std::string> out;
    for (const auto& e : EventsOf(standin_, "ExecuteScript")) {
      if (e.value("form", "") == "state" && (document == 0 || e.value("document", 0) == document)) {
        out.push_back(e.value("state", ""));
      }
    }
    return out;
  }
  int64_t LatestDocument() {
    auto docs = EventsOf(standin_, "Document");
    return docs.empty() ? 0 : docs.back().value("document", int64_t{0});
  }
  // Runs the window's messages until everything queued before now has run.
  void Settle() {
    bool ran = false;
    window_->Dispatch([&ran] { ran = true; });
    ASSERT_TRUE(PumpUntil([&ran] { return ran; }));
  }

  const std::string title_ = UniqueTitle();
  std::unique_ptr<Window> window_;
  Control standin_;
  HWND hwnd_ = nullptr;
  int ready_ = 0;
  std::string state_;
};

// The text of a creation failure that is not a missing runtime.
std::string SetUpFailure(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
  return std::string("ui: 无法创建窗口：WebView2 初始化失败（错误码 ") + code + "）";
}

// Only a missing loader or runtime is reported as a missing runtime; any
// other failure has its own text with the code, and the log has the code in
// the form the SDK documents it.
TEST(WinHostCreateTest, FailuresNameTheRuntimeOnlyWhenItIsMissing) {
  auto dir = platform::ExecutablePath();
  ASSERT_TRUE(dir);
  const std::string missing = "ui: 无法创建窗口，可能缺少 Microsoft Edge WebView2 运行时";
  struct Case {
    const char* name;
    std::string loader;
    HRESULT env_result;
    const char* refused_call;  // a call of the set-up the runtime refuses
    std::string want;
    const char* logged;  // in the log line, or nullptr
  };
  const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  const std::vector<Case> cases = {
      {"no loader library", dir->substr(0, dir->find_last_of("\\/") + 1) + "missing\\WebView2Loader.dll", S_OK,
       nullptr, missing, nullptr},
      {"no runtime", "", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr, missing, "0x80070002"},
      {"data folder refused", "", denied, nullptr, SetUpFailure(denied), "0x80070005"},
      {"message handler refused", "", S_OK, "add_WebMessageReceived", SetUpFailure(E_FAIL), "0x80004005"},
      {"navigation handler refused", "", S_OK, "add_NavigationStarting", SetUpFailure(E_FAIL), "0x80004005"},
      {"crash handler refused", "", S_OK, "add_ProcessFailed", SetUpFailure(E_FAIL), "0x80004005"},
  };
  for (const Case& c : cases) {
    // Loads the stand-in for the planned failures.
    auto loaded = NewWindow({.Title = "Velquora preload"});
    ASSERT_TRUE(loaded) << loaded.error().text();
    (*loaded)->Destroy();
    Control standin;
    standin.Reset();
    standin.FailEnvironment(c.env_result);
    if (c.refused_call != nullptr) standin.FailCall(c.refused_call, E_FAIL);
    logging::CaptureForTest log;
    auto w = NewWindow({.Title = "Velquora failing", .LoaderPath = c.loader});
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().text(), c.want) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    }
    EXPECT_EQ(FindWindowW(L"webview", L"Velquora failing"), nullptr) << c.name << ": window left behind";
    standin.Reset();
  }
}

// The runtime needs a single-threaded apartment on the window's thread: the
// host makes one on a thread that has none, and reports a thread that is in
// a multithreaded one with its own text, not as a missing runtime.
TEST(WinHostCreateTest, TheWindowThreadGetsASingleThreadedApartment) {
  struct Case {
    const char* name;
    bool mta_first;
    bool want_window;
  } cases[] = {{"no apartment yet", false, true}, {"already multithreaded", true, false}};
  for (const auto& c : cases) {
    std::string error;
    bool made = false;
    std::thread([&] {
      if (c.mta_first) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      auto w = NewWindow({.Title = "Velquora apartment"});
      made = w.has_value();
      if (w) {
        (*w)->Destroy();
      } else {
        error = w.error().text();
      }
      if (c.mta_first) CoUninitialize();
    }).join();
    EXPECT_EQ(made, c.want_window) << c.name << ": " << error;
    if (!c.want_window) {
      EXPECT_EQ(error, SetUpFailure(RPC_E_CHANGED_MODE)) << c.name;
    }
  }
  if (Control standin; standin.valid()) standin.Reset();
}

// A controller that arrives after the host gave up is closed at once: an
// open one would keep a browser process running for nothing.
TEST(WinHostCreateTest, AControllerArrivingAfterTheTimeLimitIsClosed) {
  auto loaded = NewWindow({.Title = "Velquora preload"});
  ASSERT_TRUE(loaded);
  (*loaded)->Destroy();
  Control standin;
  standin.Reset();
  standin.HoldControllers(true);
  // The time limit's timer, fired early from outside once creation waits.
  std::thread timer([&standin] {
    PumpUntil([&] {
      HWND hwnd = FindWindowW(L"webview", L"Velquora slow");
      if (hwnd == nullptr || EventsOf(standin, "CreateController").empty()) return false;
      PostMessageW(hwnd, WM_TIMER, 1, 0);
      return true;
    });
  });
  auto w = NewWindow({.Title = "Velquora slow"});
  timer.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), SetUpFailure(HRESULT_FROM_WIN32(ERROR_TIMEOUT)));
  standin.ReleaseControllers();
  ASSERT_TRUE(PumpUntil([&] { return !EventsOf(standin, "ControllerCreated").empty(); }));
  EXPECT_TRUE(PumpUntil([&] { return EventsOf(standin, "Close").size() == 1; }))
      << "the late controller was left open";
  standin.Reset();
}

TEST_F(WinHostTest, SettingsKeepThePageInPlace) {
  // Yields the last value set, or -1 when the setting was never written, so a forgotten call
  // cannot pass for an expected 0.
  auto setting = [this](const std::string& call) {
    auto events = EventsOf(standin_, call);
    return events.empty() ? -1 : events.back().value("v", -1);
  };
  EXPECT_EQ(setting("put_AllowExternalDrop"), 0);
  EXPECT_EQ(setting("put_AreBrowserAcceleratorKeysEnabled"), 0);
  EXPECT_EQ(setting("put_AreDevToolsEnabled"), 0);
  EXPECT_EQ(setting("put_AreDefaultContextMenusEnabled"), 0);
  EXPECT_EQ(setting("put_IsWebMessageEnabled"), 1);

  // The first window goes and the record is cleared, so the checks below see only what the debug
  // window set. Dropping files stays off there too, while the keys, tools and menus come on.
  window_->Destroy();
  standin_.Reset();
  auto debug = NewWindow({.Title = "Velquora debug", .Debug = true});
  ASSERT_TRUE(debug);
  EXPECT_EQ(setting("put_AllowExternalDrop"), 0);
  EXPECT_EQ(setting("put_AreBrowserAcceleratorKeysEnabled"), 1);
  EXPECT_EQ(setting("put_AreDevToolsEnabled"), 1);
  EXPECT_EQ(setting("put_AreDefaultContextMenusEnabled"), 1);
  (*debug)->Destroy();
}

TEST_F(WinHostTest, ClientAreaIsTheLogicalSizeAtThisDpiAndTheViewFillsIt) {
  // At 144 dpi the factor is 1.5, so 400 x 680 becomes 600 x 1020; fractions are cut off. A dpi of
  // 0 means the query failed and counts as a factor of 1.
  UINT dpi = GetDpiForWindow(hwnd_);
  int want_w = static_cast<int>(400 * (dpi ? dpi / 96.0 : 1.0));
  int want_h = static_cast<int>(680 * (dpi ? dpi / 96.0 : 1.0));
  RECT client{};
  GetClientRect(hwnd_, &client);
  EXPECT_EQ(client.right, want_w);
  EXPECT_EQ(client.bottom, want_h);
  // The view may be sized several times while the window is set up; the last bounds are the ones
  // that must match the client area.
  auto bounds = EventsOf(standin_, "put_Bounds");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back()["w"], want_w);
  EXPECT_EQ(bounds.back()["h"], want_h);
  LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0) << "the window must not be resizable";
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  // This test carries the executable's icon resource.
  EXPECT_NE(SendMessageW(hwnd_, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_NE(SendMessageW(hwnd_, WM_GETICON, ICON_BIG, 0), 0);
}

TEST_F(WinHostTest, BoundFunctionsResolveAndRejectThroughWebMessages) {
  std::thread::id ui = std::this_thread::get_id();
  bool on_ui = true;
  // on_ui can only go from true to false, so one call on a wrong thread is still seen at the end
  // of the test.
  ASSERT_TRUE(window_->Bind("goEcho", [&](const json& args, ReplyPtr reply) {
    on_ui = on_ui && std::this_thread::get_id() == ui;
    reply->Resolve(args.dump());
  }));
  ASSERT_TRUE(window_->Bind("goFail", [](const json&, ReplyPtr reply) {
    // Settled later from another thread, as a function waiting on the
    // network does.
    std::thread([reply] { reply->Reject("账号\"已\"被锁定\n</script>"); }).detach();
  }));
  // Drops its reply without settling it. The check for id 7 expects an error answer even so, since
  // the page would otherwise wait for ever.
  ASSERT_TRUE(window_->Bind("goForget", [](const json&, ReplyPtr) {}));
  // A name with a hyphen must be refused by Bind.
  EXPECT_FALSE(window_->Bind("go-bad", [](const json&, ReplyPtr) {}));
  Load();
  EXPECT_EQ(ready_, 1);

  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this shows that large integers
  // pass both ways without going through floating point.
  EXPECT_EQ(Call(5, "goEcho", {1, "x", nullptr, 9007199254740993LL}),
            (json{{"id", 5}, {"ok", true}, {"v", {1, "x", nullptr, 9007199254740993LL}}}));
  EXPECT_EQ(Call(6, "goFail", json::array()),
            (json{{"id", 6}, {"ok", false}, {"e", "账号\"已\"被锁定\n</script>"}}));
  EXPECT_EQ(Call(7, "goForget", json::array()),
            (json{{"id", 7}, {"ok", false}, {"e", "调用没有返回结果"}}));
  EXPECT_EQ(Call(8, "goMissing", json::array()), (json{{"id", 8}, {"ok", false}, {"e", "ui: 未知的调用"}}));
  // Arguments that are not an array get the same answer as an unknown name, and the bound function
  // does not run.
  EXPECT_EQ(Call(9, "goEcho", "not a list"), (json{{"id", 9}, {"ok", false}, {"e", "ui: 未知的调用"}}));
  EXPECT_TRUE(on_ui);

  // The binding script carries the token; the page's first call came with it.
  auto scripts = EventsOf(standin_, "AddScript");
  ASSERT_FALSE(scripts.empty());
  EXPECT_NE(scripts[0]["script"].get<std::string>().find(standin_.Token()), std::string::npos);
}

TEST_F(WinHostTest, CallsFromAnythingButTheLoadedDocumentAreIgnored) {
  int calls = 0;
  ASSERT_TRUE(window_->Bind("goEcho", [&](const json&, ReplyPtr reply) {
    ++calls;
    reply->Resolve("1");
  }));
  Load();
  struct Case {
    const char* name;
    std::string message, source;
  };
  std::string token = standin_.Token();
  const std::vector<Case> cases = {
      {"another page", json{{"t", token}, {"id", 1}, {"n", "goEcho"}, {"a", json::array()}}.dump(),
       "https://evil.example/"},
      {"a data: document", json{{"t", token}, {"id", 4}, {"n", "goEcho"}, {"a", json::array()}}.dump(),
       "data:text/html;charset=utf-8;base64,PHA+cGFnZTwvcD4="},
      {"wrong token", json{{"t", "guess"}, {"id", 2}, {"n", "goEcho"}, {"a", json::array()}}.dump(), ""},
      {"no token", json{{"id", 3}, {"n", "goEcho"}, {"a", json::array()}}.dump(), ""},
      {"not JSON", "goEcho()", ""},
      {"no call id", json{{"t", token}, {"n", "goEcho"}, {"a", json::array()}}.dump(), ""},
  };
  for (const Case& c : cases) {
    size_t before = EventsOf(standin_, "WebMessage").size();
    standin_.PostFromPage(c.message, c.source);
    ASSERT_TRUE(PumpUntil([&] { return EventsOf(standin_, "WebMessage").size() > before; })) << c.name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(EventsOf(standin_, "PostWebMessageAsJson").size(), 1u) << "only goReady was answered";
}

TEST_F(WinHostTest, OnlyTheInitialDocumentLoads) {
  std::vector<std::string> opened;
  window_->SetOpenURL([&](const std::string& url) {
    opened.push_back(url);
    return base::Ok();
  });
  Load();
  auto navigations = EventsOf(standin_, "Navigation");
  ASSERT_EQ(navigations.size(), 1u);
  EXPECT_FALSE(navigations[0]["canceled"].get<bool>()) << "the page itself must load";

  standin_.Navigate("https://example.test/help", true);
  standin_.Navigate("https://example.test/auto", false);
  standin_.Navigate("file:///C:/Users/x/Desktop/dropped.html", true);
  standin_.NewWindow("https://example.test/pay", true);
  standin_.NewWindow("javascript:alert(1)", true);
  ASSERT_TRUE(PumpUntil([&] { return EventsOf(standin_, "NewWindow").size() == 2; }));
  navigations = EventsOf(standin_, "Navigation");
  ASSERT_EQ(navigations.size(), 4u);
  for (size_t i = 1; i < navigations.size(); ++i) {
    EXPECT_TRUE(navigations[i]["canceled"].get<bool>()) << navigations[i].dump();
  }
  for (const auto& e : EventsOf(standin_, "NewWindow")) EXPECT_TRUE(e["handled"].get<bool>()) << e.dump();
  // Links the user clicked go to the browser; nothing else does.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/help", "https://example.test/pay"}));
}

TEST_F(WinHostTest, StateAndToastTextsArriveIntact) {
  Load();
  // Mixes what breaks naive script building: quotes, backslashes, a line break, U+2028 as UTF-8
  // bytes, closing script tags and non-ASCII text. The space after \xA8 also ends the hex escape.
  const std::string hostile = "q\"uote \\back\\ line\nbreak \xE2\x80\xA8 sep </script><script>x()</script> 中文";
  const std::string state = json{{"text", hostile}, {"n", 1}}.dump();
  window_->PushState(state);
  window_->Toast(hostile);
  ASSERT_TRUE(PumpUntil([&] { return EventsOf(standin_, "ExecuteScript").size() == 2; }));
  auto scripts = EventsOf(standin_, "ExecuteScript");
  EXPECT_EQ(scripts[0]["form"], "state") << scripts[0].dump();
  EXPECT_EQ(scripts[0].value("state", ""), state);
  EXPECT_EQ(scripts[1]["form"], "toast") << scripts[1].dump();
  EXPECT_EQ(scripts[1].value("toast", ""), hostile);
}

TEST_F(WinHostTest, DispatchFromTenThreadsRunsEachOnceOnTheUIThreadInOrder) {
  const DWORD ui = GetCurrentThreadId();
  constexpr int kThreads = 10, kEach = 200;
  std::atomic<int> ran{0}, off_thread{0};
  // Each inner vector is filled by dispatched functions only, which must all run on the UI thread,
  // so no lock is used. t and i are captured by value, as the loops move on before a function
  // runs.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        window_->Dispatch([&, t, i] {
          if (GetCurrentThreadId() != ui) ++off_thread;
          seen[t].push_back(i);
          // The last of the 10 * 200 = 2000 functions ends the loop, whichever thread it came
          // from. If one were lost, Run below would not return.
          if (++ran == kThreads * kEach) window_->Quit();
        });
      }
    });
  }
  window_->Run();
  for (auto& th : threads) th.join();
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_EQ(off_thread, 0);
  // Order is promised per sending thread only; calls from different threads may mix. The size
  // check catches lost or repeated calls, which sorting alone would not.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
  }
}

TEST_F(WinHostTest, CloseAndMinimiseHideTheWindow) {
  // Returning false refuses the close, so the window must be hidden but still exist.
  window_->SetOnClose([] { return false; });
  SendMessageW(hwnd_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd_));
  EXPECT_FALSE(IsWindowVisible(hwnd_));

  ShowWindow(hwnd_, SW_SHOW);
  SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_FALSE(IsWindowVisible(hwnd_));

  // Without a tray icon the window only minimises, so it can be reached.
  window_->SetHideToTray(false);
  ShowWindow(hwnd_, SW_SHOW);
  SendMessageW(hwnd_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(hwnd_));
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  EXPECT_TRUE(IsIconic(hwnd_));

  window_->Show();
  // Show has to undo the minimised state as well as make the window visible, and it may do so
  // through the queue, hence the wait.
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd_) && !IsIconic(hwnd_); }));
}

// With no close callback the close box really closes: the window goes and
// the loop is told to end, instead of running on with no window.
TEST_F(WinHostTest, CloseWithoutCallbackEndsTheLoop) {
  // Removes any WM_QUIT left on this thread earlier, since the final check would otherwise pass on
  // a stale one.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  SendMessageW(hwnd_, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(WinHostTest, SessionEndRunsTheCleanUpOnceAndOnlyWhenTheSessionEnds) {
  int cleanups = 0;
  window_->OnShutdown([&] { ++cleanups; });
  // The steps run in order against one window, and want_cleanups is the running total, not the
  // change. The fourth step takes it from 0 to 1 and the repeated message must leave it at 1.
  struct Step {
    UINT msg;
    WPARAM wp;
    LRESULT want_result;
    int want_cleanups;
  };
  const std::vector<Step> steps = {
      {WM_QUERYENDSESSION, 0, TRUE, 0},  // asked: the log-off may still be cancelled
      {WM_ENDSESSION, FALSE, 0, 0},      // cancelled by another program
      {WM_QUERYENDSESSION, 0, TRUE, 0},
      {WM_ENDSESSION, TRUE, 0, 1},  // the session ends
      {WM_ENDSESSION, TRUE, 0, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(SendMessageW(hwnd_, steps[i].msg, steps[i].wp, 0), steps[i].want_result) << "step " << i;
    EXPECT_EQ(cleanups, steps[i].want_cleanups) << "step " << i;
  }
}

TEST_F(WinHostTest, SecondInstanceBringsTheHiddenWindowForward) {
  InstanceOptions opts{.name = "Velquora_Test_" + std::to_string(GetCurrentProcessId()), .title = title_};
  auto first = AcquireInstanceLock(opts);
  ASSERT_TRUE(first) << first.error().text();
  ShowWindow(hwnd_, SW_HIDE);
  auto second = AcquireInstanceLock(opts);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning()));
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  // Released: the next launch starts normally.
  (*first)->Release();
  (*first)->Release();
  auto third = AcquireInstanceLock(opts);
  EXPECT_TRUE(third) << third.error().text();
}

// A real second process: it finds the hidden window, shows it and exits 0.
TEST_F(WinHostTest, SecondLaunchShowsTheWindowAndExitsZero) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  std::string name = "Velquora_Probe_" + std::to_string(GetCurrentProcessId());
  auto lock = AcquireInstanceLock({.name = name, .title = title_});
  ASSERT_TRUE(lock) << lock.error().text();
  ShowWindow(hwnd_, SW_HIDE);

  std::string probe = exe->substr(0, exe->find_last_of("\\/") + 1) + "ui_instance_probe.exe";
  std::wstring cmd = platform::Widen("\"" + probe + "\" " + name + " \"" + title_ + "\"");
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  // Our thread answers the probe's calls on the window while it waits.
  bool ended = PumpUntil([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; });
  if (!ended) TerminateProcess(pi.hProcess, 9);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(IsWindowVisible(hwnd_));
}

TEST_F(WinHostTest, DestroyTwiceAndWorkAfterDestroyAreHarmless) {
  Load();
  // The count is taken after Load, so any later script run would come from the PushState made
  // after Destroy.
  size_t before = EventsOf(standin_, "ExecuteScript").size();
  window_->Destroy();
  window_->Destroy();
  window_->PushState("{}");
  window_->Dispatch([] { ADD_FAILURE() << "ran after Destroy"; });
  window_->Run();  // returns at once
  PumpUntil([] { return true; });
  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_EQ(EventsOf(standin_, "ExecuteScript").size(), before);
  // Two Destroy calls must close the view exactly once.
  EXPECT_EQ(EventsOf(standin_, "Close").size(), 1u);
}

// The start-up scripts count for a document only once the runtime has
// confirmed them; a page loaded earlier would have no bound functions and
// never get past its start.
TEST_F(WinHostTest, TheFirstDocumentHasEveryStartUpScript) {
  window_->AddInitScript("window.__vqInit = 1;");
  Load();
  auto docs = EventsOf(standin_, "Document");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["scripts"], 2) << "the binding script and the init script";
  EXPECT_TRUE(docs[0]["bound"].get<bool>());
}

// A page too large for NavigateToString is reported, not waited for.
TEST_F(WinHostTest, APageTheRuntimeRefusesIsLogged) {
  logging::CaptureForTest log;
  window_->SetHTML(std::string(2 * 1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return log.Contains("加载页面失败"); }));
  EXPECT_TRUE(log.Contains("0x80070057")) << "E_INVALIDARG in the form the SDK documents";
}

// What the window does that the web view must hear of: showing and
// activation move the keyboard focus into it (the sign-in form takes typing
// after Alt-Tab or the tray's "显示主窗口"), hiding and minimising stop its
// rendering, and a move of the window tells it where its pop-ups go.
TEST_F(WinHostTest, TheWebViewFollowsFocusVisibilityAndMoves) {
  Load();
  window_->SetHideToTray(false);
  auto last = [this](const char* call) {
    auto events = EventsOf(standin_, call);
    return events.empty() ? json() : events.back();
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    int want_visible;  // the last put_IsVisible
    bool want_focus;   // a MoveFocus since the step began
  };
  const std::vector<Step> steps = {
      {"hide", [this] { window_->Hide(); }, 0, false},
      {"show", [this] { window_->Show(); }, 1, true},
      {"minimise", [this] { SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MINIMIZE, 0); }, 0, false},
      {"restore", [this] { ShowWindow(hwnd_, SW_RESTORE); }, 1, false},
      {"activation", [this] { SendMessageW(hwnd_, WM_ACTIVATE, WA_ACTIVE, 0); }, 1, true},
  };
  for (const Step& step : steps) {
    size_t focus_before = EventsOf(standin_, "MoveFocus").size();
    step.act();
    Settle();
    EXPECT_EQ(last("put_IsVisible").value("v", -1), step.want_visible) << step.name;
    if (step.want_focus) {
      EXPECT_GT(EventsOf(standin_, "MoveFocus").size(), focus_before) << step.name;
    }
  }
  size_t moves = EventsOf(standin_, "NotifyParentWindowPositionChanged").size();
  RECT r{};
  GetWindowRect(hwnd_, &r);
  SetWindowPos(hwnd_, nullptr, r.left + 30, r.top + 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_GT(EventsOf(standin_, "NotifyParentWindowPositionChanged").size(), moves);
}

// After a crash of the runtime the page comes back by itself, with the
// state it showed: the renderer's end needs the page loaded again, the
// browser's end a new web view.
TEST_F(WinHostTest, AfterACrashThePageComesBackWithItsState) {
  state_ = json{{"connected", true}, {"node", "东京 01"}}.dump();
  Load();
  ASSERT_TRUE(PumpUntil([&] { return StatesIn(LatestDocument()) == std::vector<std::string>{state_}; }));
  struct Case {
    const char* name;
    int kind;  // COREWEBVIEW2_PROCESS_FAILED_KIND
    size_t want_controllers;
  } cases[] = {{"renderer ended", 1, 1}, {"browser ended", 0, 2}};
  for (const auto& c : cases) {
    int64_t before = LatestDocument();
    int ready_before = ready_;
    standin_.FailProcess(c.kind);
    ASSERT_TRUE(PumpUntil([&] { return ready_ > ready_before && !StatesIn(LatestDocument()).empty(); }))
        << c.name << ": the page did not come back";
    EXPECT_GT(LatestDocument(), before) << c.name;
    EXPECT_EQ(StatesIn(LatestDocument()), std::vector<std::string>{state_}) << c.name;
    EXPECT_EQ(EventsOf(standin_, "ControllerCreated").size(), c.want_controllers) << c.name;
    // The page that came back works as the first did.
    EXPECT_EQ(Call(40 + c.kind, "goMissing", json::array())["ok"], false) << c.name;
  }
  // Pushes and calls use the new web view; the window still fits it.
  for (const auto& e : standin_.Events()) {
    if (e.contains("refused")) ADD_FAILURE() << "a call the runtime refused: " << e.dump();
  }
}

// A burst of pushes while the page is busy with one costs one more
// evaluation, of the newest text, after the busy one completed; a push of
// what the page holds costs none; an evaluation that failed is retried by
// the next push of the same text.
TEST_F(WinHostTest, StatePushesKeepOneEvaluationInFlight) {
  Load();
  standin_.HoldScripts(true);
  window_->PushState(R"({"n":0})");
  ASSERT_TRUE(PumpUntil([&] { return StatesIn().size() == 1; }));
  for (int i = 1; i <= 50; ++i) window_->PushState("{\"n\":" + std::to_string(i) + "}");
  Settle();
  EXPECT_EQ(StatesIn().size(), 1u) << "evaluations started while one was in flight";
  standin_.HoldScripts(false);
  standin_.ReleaseScripts();
  ASSERT_TRUE(PumpUntil([&] { return StatesIn().size() >= 2; }));
  Settle();
  EXPECT_EQ(StatesIn(), (std::vector<std::string>{R"({"n":0})", R"({"n":50})"}));
  for (const auto& e : EventsOf(standin_, "ExecuteScript")) EXPECT_EQ(e["in_flight"], 1) << e.dump();

  window_->PushState(R"({"n":50})");
  Settle();
  Settle();
  EXPECT_EQ(StatesIn().size(), 2u) << "the page already held that state";

  logging::CaptureForTest log;
  standin_.FailCall("ExecuteScript", E_FAIL);
  window_->PushState(R"({"n":51})");
  ASSERT_TRUE(PumpUntil([&] { return log.Contains("0x80004005"); }));
  standin_.FailCall("ExecuteScript", S_OK);
  window_->PushState(R"({"n":51})");
  EXPECT_TRUE(PumpUntil([&] { return StatesIn().size() == 3 && StatesIn().back() == R"({"n":51})"; }))
      << "the failed push was not delivered again";
}

}  // namespace
}  // namespace velquora::ui
