// The elevated host through the unelevated launcher: the same code as under
// pkexec, with the test process as the client.
#include "core/host.h"
#include "core/host_test_home.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/elevation.h"
#include "platform/host_files.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/stop_event.h"
#include "support/proc_posix.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velquora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildrenOf;
using testing::ReadFileOrEmpty;
using testing::WriteFileRaw;

class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareHostHome(home_, files_));
    core_ = files_.core;
    config_ = files_.config;
    log_ = files_.log;
    port_ = files_.port;
    stop_ = (home_ / "stop").string();
  }

  base::Result<std::unique_ptr<platform::ElevatedProcess>> Launch(int parent = getpid()) {
    auto args = HostArgs(parent, core_, home_.str(), config_, log_, stop_);
    return platform::NewUnelevatedLauncher()->Launch(*base::Context::Background(), VQ_CORE_HELPER, args,
                                                     kHostReadyLine);
  }

  // Launches the host and waits until its core reports its controller on
  // port_ (new ports when another program took one first).
  base::Result<std::unique_ptr<platform::ElevatedProcess>> LaunchListening() {
    auto host = core::LaunchListening(files_, [&] { return Launch(); });
    port_ = files_.port;
    return host;
  }

  // Every line of core.log is a note of the host: the core never wrote.
  bool OnlyHostNotes() {
    std::istringstream in(ReadFileOrEmpty(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.find("core-host: ") == std::string::npos) return false;
    }
    return true;
  }

  testing::TempDir home_;
  HostHome files_;
  testing::TempDir elsewhere_;
  std::string core_, config_, log_, stop_;
  int port_ = 0;
};

TEST_F(HostRun, RunsTheSealedCoreWithItsLogUntilStopped) {
  auto host = LaunchListening();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_TRUE(testing::WaitUntil([&] { return platform::ProbeLoopbackPort(port_, 300ms).has_value(); },
                                 10s, 50ms))
      << ReadFileOrEmpty(log_);
  auto cores = ChildrenOf((*host)->pid());
  ASSERT_EQ(cores.size(), 1u);
  // What runs is the checked copy in memory, not the file in the user's
  // directory: changing that file now changes nothing.
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(cores[0]) + "/exe", ec);
  EXPECT_EQ(exe.string().rfind("/memfd:", 0), 0u) << exe;
  // The core's home and configuration are in the host's private directory.
  std::ifstream cmd("/proc/" + std::to_string(cores[0]) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmd)), {});
  EXPECT_EQ(args.find(home_.str()), std::string::npos);

  auto ev = platform::CreateOrOpenStopEvent(stop_);
  ASSERT_TRUE(ev);
  ASSERT_TRUE((*ev)->Set());
  EXPECT_TRUE((*host)->WaitFor(5000ms));
  // The core was asked to stop and shut down by itself.
  EXPECT_NE(ReadFileOrEmpty(log_).find("received signal, shutting down"), std::string::npos)
      << ReadFileOrEmpty(log_);
}

TEST_F(HostRun, RefusesWhatTheUserCouldHaveChanged) {
  std::string marker = (elsewhere_ / "ran").string();
  std::string script = "#!/bin/sh\ntouch '" + marker + "'\nsleep 30\n";
  std::string victim = (elsewhere_ / "victim").string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"swapped core",
       [&] {
         fs::remove(core_);
         WriteFileRaw(core_, script);
         fs::permissions(core_, fs::perms(0755));
       },
       "core-host: 内核校验失败，拒绝执行: " + core_},
      {"symlinked core",
       [&] {
         fs::rename(core_, elsewhere_ / "mihomo");
         fs::create_symlink(elsewhere_ / "mihomo", core_);
       },
       "core-host: 读取内核失败: "},
      {"configuration with a LAN listener",
       [&] {
         std::ofstream(config_, std::ios::app) << "listeners:\n  - {name: lan, type: mixed, port: 1080, listen: 0.0.0.0}\n";
       },
       "core-host: 配置不是仅限本机的，拒绝执行: listeners"},
      {"symlinked configuration",
       [&] {
         fs::rename(config_, elsewhere_ / "config.yaml");
         fs::create_symlink(elsewhere_ / "config.yaml", config_);
       },
       "core-host: 读取配置失败: "},
      {"changed GeoIP database",
       [&] { std::ofstream(home_ / "geoip.metadb", std::ios::app) << "x"; },
       "core-host: GeoIP 库校验失败，拒绝使用: "},
      {"symlinked log",
       [&] {
         WriteFileRaw(victim, "keep me");
         fs::remove(log_);
         fs::create_symlink(victim, log_);
       },
       "core-host: 拒绝使用日志文件: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant();
    auto host = Launch();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().text().rfind(c.want, 0), 0u) << host.error().text();
    EXPECT_FALSE(fs::exists(marker));
    if (fs::is_symlink(log_)) {
      EXPECT_EQ(ReadFileOrEmpty(victim), "keep me");
    } else {
      EXPECT_TRUE(OnlyHostNotes()) << ReadFileOrEmpty(log_);
      // The refusal is on record where the client's tail reads it.
      EXPECT_NE(ReadFileOrEmpty(log_).find(c.want), std::string::npos) << ReadFileOrEmpty(log_);
    }
    EXPECT_FALSE(platform::ProbeLoopbackPort(port_, 100ms));
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    for (auto& e : fs::directory_iterator(elsewhere_.path())) fs::remove_all(e.path());
  }
}

TEST_F(HostRun, ParentThatIsNotOursStartsNoCore) {
  // Process 1 exists but did not start the host: as when the client died
  // and its process ID went to someone else.
  auto host = Launch(1);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text().rfind("core-host: 父进程已退出，不启动内核", 0), 0u) << host.error().text();
  EXPECT_TRUE(OnlyHostNotes());
}

TEST_F(HostRun, InvalidStopEventNameEndsOnlyTheWatch) {
  stop_ = "relative/name";
  auto host = LaunchListening();
  ASSERT_TRUE(host) << host.error().text();
  // Noted once, and the host keeps running (its parent watch still works).
  testing::WaitUntil([&] { return ReadFileOrEmpty(log_).find("停止事件名无效") != std::string::npos; });
  EXPECT_NE(ReadFileOrEmpty(log_).find("core-host: 停止事件名无效: "), std::string::npos);
  EXPECT_TRUE((*host)->Running());
  for (int pid : ChildrenOf((*host)->pid())) kill(pid, SIGKILL);  // the core's exit ends the host
  EXPECT_TRUE((*host)->WaitFor(5000ms));
}

}  // namespace
}  // namespace velquora::core
