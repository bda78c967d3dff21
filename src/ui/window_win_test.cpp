// The Windows window host against the stand-in WebView2 loader
// (tools/webview2_standin), built as WebView2Loader.dll beside this test.
// The stand-in answers from the UI thread's message queue, so the tests run
// the window's messages until what they wait for has happened.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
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
    hwnd_ = FindWindowW(L"webview", std::wstring(title_.begin(), title_.end()).c_str());
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    if (window_) window_->Destroy();
    window_.reset();
  }

  // Loads a page and waits for its goReady call.
  void Load() {
    ASSERT_TRUE(window_->Bind("goReady", [this](const json&, ReplyPtr reply) {
      ++ready_;
      reply->Resolve("null");
    }));
    window_->SetHTML("<p>page</p>");
    ASSERT_TRUE(PumpUntil([this] { return ready_ > 0; }));
  }

  // A page call with the document's own token; returns what the page got.
  json Call(int id, const std::string& name, const json& args) {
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

  const std::string title_ = UniqueTitle();
  std::unique_ptr<Window> window_;
  Control standin_;
  HWND hwnd_ = nullptr;
  int ready_ = 0;
};

TEST(WinHostCreateTest, FailsWithTheRuntimeMessageWithoutLoaderOrRuntime) {
  auto dir = platform::ExecutablePath();
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    std::string loader;
    HRESULT env_result;
  };
  const std::vector<Case> cases = {
      {"no loader library", dir->substr(0, dir->find_last_of("\\/") + 1) + "missing\\WebView2Loader.dll", S_OK},
      {"no runtime", "", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    // Loads the stand-in for the second case's planned failure.
    auto loaded = NewWindow({.Title = "Velquora preload"});
    ASSERT_TRUE(loaded);
    (*loaded)->Destroy();
    Control standin;
    standin.Reset();
    standin.FailEnvironment(c.env_result);
    auto w = NewWindow({.Title = "Velquora failing", .LoaderPath = c.loader});
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().text(), "ui: 无法创建窗口，可能缺少 Microsoft Edge WebView2 运行时") << c.name;
    EXPECT_EQ(FindWindowW(L"webview", L"Velquora failing"), nullptr) << c.name << ": window left behind";
    standin.Reset();
  }
}

TEST_F(WinHostTest, SettingsKeepThePageInPlace) {
  auto setting = [this](const std::string& call) {
    auto events = EventsOf(standin_, call);
    return events.empty() ? -1 : events.back().value("v", -1);
  };
  EXPECT_EQ(setting("put_AllowExternalDrop"), 0);
  EXPECT_EQ(setting("put_AreBrowserAcceleratorKeysEnabled"), 0);
  EXPECT_EQ(setting("put_AreDevToolsEnabled"), 0);
  EXPECT_EQ(setting("put_AreDefaultContextMenusEnabled"), 0);
  EXPECT_EQ(setting("put_IsWebMessageEnabled"), 1);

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
  UINT dpi = GetDpiForWindow(hwnd_);
  int want_w = static_cast<int>(400 * (dpi ? dpi / 96.0 : 1.0));
  int want_h = static_cast<int>(680 * (dpi ? dpi / 96.0 : 1.0));
  RECT client{};
  GetClientRect(hwnd_, &client);
  EXPECT_EQ(client.right, want_w);
  EXPECT_EQ(client.bottom, want_h);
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
  ASSERT_TRUE(window_->Bind("goEcho", [&](const json& args, ReplyPtr reply) {
    on_ui = on_ui && std::this_thread::get_id() == ui;
    reply->Resolve(args.dump());
  }));
  ASSERT_TRUE(window_->Bind("goFail", [](const json&, ReplyPtr reply) {
    // Settled later from another thread, as a function waiting on the
    // network does.
    std::thread([reply] { reply->Reject("账号\"已\"被锁定\n</script>"); }).detach();
  }));
  ASSERT_TRUE(window_->Bind("goForget", [](const json&, ReplyPtr) {}));
  EXPECT_FALSE(window_->Bind("go-bad", [](const json&, ReplyPtr) {}));
  Load();
  EXPECT_EQ(ready_, 1);

  EXPECT_EQ(Call(5, "goEcho", {1, "x", nullptr, 9007199254740993LL}),
            (json{{"id", 5}, {"ok", true}, {"v", {1, "x", nullptr, 9007199254740993LL}}}));
  EXPECT_EQ(Call(6, "goFail", json::array()),
            (json{{"id", 6}, {"ok", false}, {"e", "账号\"已\"被锁定\n</script>"}}));
  EXPECT_EQ(Call(7, "goForget", json::array()),
            (json{{"id", 7}, {"ok", false}, {"e", "调用没有返回结果"}}));
  EXPECT_EQ(Call(8, "goMissing", json::array()), (json{{"id", 8}, {"ok", false}, {"e", "ui: 未知的调用"}}));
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
  EXPECT_FALSE(navigations[0]["cancelled"].get<bool>()) << "the page itself must load";

  standin_.Navigate("https://example.test/help", true);
  standin_.Navigate("https://example.test/auto", false);
  standin_.Navigate("file:///C:/Users/x/Desktop/dropped.html", true);
  standin_.NewWindow("https://example.test/pay", true);
  standin_.NewWindow("javascript:alert(1)", true);
  ASSERT_TRUE(PumpUntil([&] { return EventsOf(standin_, "NewWindow").size() == 2; }));
  navigations = EventsOf(standin_, "Navigation");
  ASSERT_EQ(navigations.size(), 4u);
  for (size_t i = 1; i < navigations.size(); ++i) {
    EXPECT_TRUE(navigations[i]["cancelled"].get<bool>()) << navigations[i].dump();
  }
  for (const auto& e : EventsOf(standin_, "NewWindow")) EXPECT_TRUE(e["handled"].get<bool>()) << e.dump();
  // Links the user clicked go to the browser; nothing else does.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/help", "https://example.test/pay"}));
}

TEST_F(WinHostTest, StateAndToastTextsArriveIntact) {
  Load();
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
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        window_->Dispatch([&, t, i] {
          if (GetCurrentThreadId() != ui) ++off_thread;
          seen[t].push_back(i);
          if (++ran == kThreads * kEach) window_->Quit();
        });
      }
    });
  }
  window_->Run();
  for (auto& th : threads) th.join();
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_EQ(off_thread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
  }
}

TEST_F(WinHostTest, CloseAndMinimiseHideTheWindow) {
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
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd_) && !IsIconic(hwnd_); }));
}

// With no close callback the close box really closes: the window goes and
// the loop is told to end, instead of running on with no window.
TEST_F(WinHostTest, CloseWithoutCallbackEndsTheLoop) {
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
  size_t before = EventsOf(standin_, "ExecuteScript").size();
  window_->Destroy();
  window_->Destroy();
  window_->PushState("{}");
  window_->Dispatch([] { ADD_FAILURE() << "ran after Destroy"; });
  window_->Run();  // returns at once
  PumpUntil([] { return true; });
  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_EQ(EventsOf(standin_, "ExecuteScript").size(), before);
  EXPECT_EQ(EventsOf(standin_, "Close").size(), 1u);
}

}  // namespace
}  // namespace velquora::ui
