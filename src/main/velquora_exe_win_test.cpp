// The whole velquora.exe under Wine: each test copies the executable into a
// folder of its own (with the stand-in WebView2 loader beside it, or without
// it) and runs it with LOCALAPPDATA pointing into that folder. The stand-in
// writes what the window host asked of it to an event file (one JSON object
// a line, VQ_STANDIN_EVENTS); the message box goes to a file
// (VELQUORA_MESSAGEBOX_FILE), since under Wine nobody could click it away.
//
// The program's window and tray are found the way a second launch finds
// them: FindWindowW with the class and the title "Velquora". Waits have a
// real-time limit that only a broken program reaches.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/utf8_path.h"
#include "core/host.h"
#include "platform/process.h"
#include "platform/proxy_settings.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "sysproxy/manager.h"

namespace velquora::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WaitUntil;

constexpr auto kLimit = std::chrono::seconds(60);
// The tray menu's "退出" item, as its menu sends it to the tray's window.
constexpr WPARAM kTrayQuitCommand = 103;

// The build's paths are Linux paths; Wine shows the root as drive Z:.
fs::path FromBuildPath(std::string p) {
  if (p.starts_with("/")) p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return base::UTF8Path(p);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

HWND MainWindow() { return FindWindowW(L"webview", L"Velquora"); }
HWND TrayWindow() { return FindWindowW(L"VelquoraTrayWindow", L"Velquora"); }

class VelquoraExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MainWindow(), nullptr) << "a velquora.exe from elsewhere is running";
    fs::copy_file(FromBuildPath(VQ_VELQUORA_EXE), exe_);
    fs::create_directories(appdata_);
    auto group = platform::NewKillOnCloseGroup();
    ASSERT_TRUE(group) << group.error().text();
    group_ = std::move(*group);
  }
  void TearDown() override {
    // A failed test must not leave the program running.
    if (group_) group_->Close();
    WaitUntil([] { return MainWindow() == nullptr; }, kLimit);
  }

  void AddLoader() { fs::copy_file(FromBuildPath(VQ_WEBVIEW2_STANDIN), dir_ / "WebView2Loader.dll"); }

  std::unique_ptr<platform::Process> Start(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.exe = base::PathUTF8(exe_);
    o.args = std::move(args);
    o.output = platform::ProcessOptions::Output::Null;
    o.hide_window = false;  // SW_HIDE would also hide the program's window
    o.env = {{"LOCALAPPDATA", base::PathUTF8(appdata_)},
             {"VQ_STANDIN_EVENTS", base::PathUTF8(events_)},
             {"VELQUORA_MESSAGEBOX_FILE", base::PathUTF8(box_)}};
    auto p = platform::StartProcess(o);
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return nullptr;
    }
    if (auto st = group_->Add(**p); !st) ADD_FAILURE() << st.error().text();
    return std::move(*p);
  }

  // Runs the program to its end; -1 when it did not end in time.
  int Run(std::vector<std::string> args) {
    auto p = Start(std::move(args));
    if (!p) return -1;
    return p->WaitFor(kLimit).value_or(-1);
  }

  std::vector<json> Events() const {
    std::vector<json> out;
    std::istringstream lines(ReadFileOrEmpty(events_));
    for (std::string line; std::getline(lines, line);) {
      auto e = json::parse(line, nullptr, false);
      if (!e.is_discarded()) out.push_back(std::move(e));
    }
    return out;
  }

  // The page's goReady (call 0 of the stand-in's document) was answered, and
  // a state reached window.__onState as a well-formed literal.
  bool PageReadyWithState() const {
    bool answered = false, state = false;
    for (const auto& e : Events()) {
      std::string call = e.value("call", "");
      if (call == "PostWebMessageAsJson" && e["json"].value("id", -1) == 0) {
        answered = e["json"].value("ok", false);
      }
      if (call == "ExecuteScript" && e.value("form", "") == "state") {
        state = json::parse(e.value("state", ""), nullptr, false).is_object();
      }
    }
    return answered && state;
  }

  std::string AppLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(appdata_ / "Velquora" / "logs", ec)) {
      all += ReadFileOrEmpty(f.path());
    }
    return all;
  }

  // Chooses 退出 in the tray menu and waits for the program's end.
  int QuitFromTray(platform::Process& p) {
    HWND tray = TrayWindow();
    EXPECT_NE(tray, nullptr) << "no tray window";
    PostMessageW(tray, WM_COMMAND, kTrayQuitCommand, 0);
    return p.WaitFor(kLimit).value_or(-1);
  }

  TempDir dir_;
  const fs::path exe_ = dir_ / "velquora.exe";
  const fs::path appdata_ = dir_ / "appdata";
  const fs::path events_ = dir_ / "events.jsonl";
  const fs::path box_ = dir_ / "box.txt";
  std::unique_ptr<platform::KillOnCloseGroup> group_;
};

TEST_F(VelquoraExeTest, HiddenStartReachesThePageASecondLaunchShowsItAndTheTrayQuits) {
  AddLoader();
  auto first = Start({"/TRAY"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([this] { return PageReadyWithState(); }, kLimit))
      << "the page never got ready with a state; events:\n" << ReadFileOrEmpty(events_);
  HWND hwnd = MainWindow();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(WaitUntil([hwnd] { return !IsWindowVisible(hwnd); }, kLimit))
      << "a start with \"tray\" left the window shown";
  ASSERT_TRUE(WaitUntil([] { return TrayWindow() != nullptr; }, kLimit));

  // A second launch hands over to the running copy: it shows its window and
  // ends with status 0 without a window of its own.
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(WaitUntil([hwnd] { return IsWindowVisible(hwnd) != FALSE; }, kLimit))
      << "the second launch did not bring the first window forward";
  EXPECT_FALSE(first->Exited());

  EXPECT_EQ(QuitFromTray(*first), 0);
  EXPECT_EQ(MainWindow(), nullptr);
  std::string log = AppLog();
  EXPECT_EQ(Count(log, "msg=正在清理"), 1) << log;
  EXPECT_EQ(Count(log, "msg=已退出"), 1) << log;
  EXPECT_FALSE(fs::exists(box_)) << ReadFileOrEmpty(box_);
}

TEST_F(VelquoraExeTest, SessionEndCleansUpAndACanceledLogoffKeepsTheExitCleanUp) {
  AddLoader();
  auto p = Start({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitUntil([this] { return PageReadyWithState(); }, kLimit)) << ReadFileOrEmpty(events_);
  HWND hwnd = MainWindow();
  ASSERT_NE(hwnd, nullptr);
  auto send = [hwnd](UINT msg, WPARAM wp) {
    DWORD_PTR result = 0;
    EXPECT_NE(SendMessageTimeoutW(hwnd, msg, wp, 0, SMTO_NORMAL, 60'000, &result), 0);
    return result;
  };

  // The log-off is asked about, then canceled by another program: nothing
  // is undone, the user stays connected.
  EXPECT_NE(send(WM_QUERYENDSESSION, 0), 0u) << "the log-off must be allowed";
  send(WM_ENDSESSION, FALSE);
  EXPECT_EQ(Count(AppLog(), "msg=正在清理"), 0);

  // The session really ends: the clean-up runs before the handler returns.
  send(WM_QUERYENDSESSION, 0);
  send(WM_ENDSESSION, TRUE);
  EXPECT_EQ(Count(AppLog(), "msg=正在清理"), 1);

  // Still running (here the system did not end it): the quit cleans up again.
  EXPECT_EQ(QuitFromTray(*p), 0);
  EXPECT_EQ(Count(AppLog(), "msg=正在清理"), 2) << AppLog();
}

TEST_F(VelquoraExeTest, WithoutTheWebViewLoaderTheBoxNamesTheRuntimeAndTheStatusIs1) {
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(ReadFileOrEmpty(box_),
            "Velquora\n无法创建窗口\n\nui: 无法创建窗口，可能缺少 Microsoft Edge WebView2 运行时\n");
  EXPECT_EQ(MainWindow(), nullptr);
  EXPECT_EQ(TrayWindow(), nullptr);
}

TEST_F(VelquoraExeTest, CleanupRestoresAProxyLeftOnADeadCore) {
  auto store = platform::NewSystemProxySettingsStore();
  const platform::ProxySettings user{false, "http=proxy.corp:80;https=proxy.corp:443", "*.corp;<local>"};
  const fs::path backup = appdata_ / "Velquora" / "sysproxy.json";
  fs::create_directories(backup.parent_path());

  struct Case {
    const char* name;
    const char* word;
    bool left_switched;  // a client was killed while connected
  } cases[] = {
      {"stale proxy", "--cleanup", true},
      {"nothing to restore", "/CLEANUP", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->Write(user).has_value()) << c.name;
    if (c.left_switched) {
      auto killed = sysproxy::Manager::New(base::PathUTF8(backup));
      ASSERT_TRUE(killed->Enable(17890).has_value()) << c.name;
      ASSERT_TRUE(store->Read().value().Enabled) << c.name;
    }
    EXPECT_EQ(Run({c.word}), 0) << c.name;
    auto now = store->Read();
    ASSERT_TRUE(now.has_value()) << c.name;
    EXPECT_EQ(*now, user) << c.name;
    EXPECT_FALSE(fs::exists(backup)) << c.name;
    EXPECT_EQ(MainWindow(), nullptr) << c.name << ": a cleanup run opened the window";
  }
}

TEST_F(VelquoraExeTest, HostModeReadsItsArgumentsAsUnicode) {
  // A profile folder under a Chinese user name: in the ANSI code page the
  // name would arrive as question marks. The host refuses a core outside
  // its folder and names the path it was given, as it arrived.
  const std::string dir = "C:\\Users\\张三\\AppData\\Local\\Velquora\\core";
  const std::string elsewhere = "C:\\Users\\张三\\mihomo.exe";
  platform::ProcessOptions o;
  o.exe = base::PathUTF8(exe_);
  o.args = core::HostArgs(static_cast<int>(GetCurrentProcessId()), elsewhere, dir,
                          dir + "\\config.yaml", dir + "\\core.log", "Local\\VelquoraTestStop");
  auto limit = base::Context::WithTimeout(base::Context::Background(), kLimit);
  auto ran = platform::RunProcess(*limit, o);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_NE(ran->output.find("core-host: 拒绝执行工作目录之外的程序: " + elsewhere), std::string::npos)
      << ran->output;
}

TEST_F(VelquoraExeTest, CarriesItsIconManifestAndVersion) {
  HMODULE exe = LoadLibraryExW(exe_.wstring().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  struct Case {
    const char* name;
    LPCWSTR type;
  } cases[] = {{"icon group 1", RT_GROUP_ICON}, {"manifest", RT_MANIFEST}, {"version", RT_VERSION}};
  for (const auto& c : cases) {
    EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(1), c.type), nullptr) << c.name;
  }
  FreeLibrary(exe);
}

}  // namespace
}  // namespace velquora::main
