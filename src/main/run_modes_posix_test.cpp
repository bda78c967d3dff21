#include "main/run_modes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "base/local_time.h"
#include "buildinfo/buildinfo.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace velquora::main {
namespace {

namespace fs = std::filesystem;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;

using velquora::testing::EnvScope;

TEST(RunTest, CommandLineWords) {
  // Whole words after any run of leading "-" and "/", in any case; anything
  // else is ignored.
  struct Case {
    std::vector<std::string> args;
    bool cleanup, hidden;
  } cases[] = {
      {{}, false, false},
      {{"cleanup"}, true, false},
      {{"--cleanup"}, true, false},
      {{"/Cleanup"}, true, false},
      {{"-/-CLEANUP"}, true, false},
      {{"cleanupnow"}, false, false},
      {{"clean-up"}, false, false},
      {{"-TRAY"}, false, true},
      {{"/MINIMIZED"}, false, true},
      {{"--silent"}, false, true},
      {{"minimised"}, false, false},
      {{"x", "--tray", "/cleanup"}, true, true},
      {{"tray cleanup"}, false, false},
  };
  for (const auto& c : cases) {
    RunOptions o = ParseWords(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.cleanup, c.cleanup) << shown;
    EXPECT_EQ(o.start_hidden, c.hidden) << shown;
  }
}

TEST(RunTest, UnresolvableLayoutIsFatal) {
  EnvScope display("DISPLAY", std::nullopt);  // no box to wait for
  EnvScope wayland("WAYLAND_DISPLAY", std::nullopt);
  EnvScope xdg("XDG_DATA_HOME", std::nullopt);
  EnvScope home("HOME", std::nullopt);
  std::ostringstream out, err;
  EXPECT_EQ(main::Run({}, out, err), 1);
  EXPECT_EQ(err.str(),
            "无法确定数据目录\n\n"
            "paths: 定位本地数据目录失败: 没有设置 $XDG_DATA_HOME，也没有设置 $HOME\n");
  EXPECT_TRUE(out.str().empty());
}

TEST(RunTest, ExecutableExitStatus) {
  TempDir tmp;
  struct Case {
    std::string env;
    int status;
  } cases[] = {
      {"-u DISPLAY -u WAYLAND_DISPLAY -u HOME -u XDG_DATA_HOME", 1},
      {"-u DISPLAY -u WAYLAND_DISPLAY GSETTINGS_BACKEND=memory XDG_DATA_HOME='" + tmp.str() +
           "' XDG_CONFIG_HOME='" + tmp.str() + "' cleanup",
       0},
  };
  for (const auto& tc : cases) {
    std::string args;
    std::string env = tc.env;
    if (env.ends_with(" cleanup")) {
      env.resize(env.size() - 8);
      args = " cleanup";
    }
    std::string cmd = "env " + env + " '" VQ_VELQUORA_EXE "'" + args + " > '" + (tmp / "out").string() +
                      "' 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
    EXPECT_EQ(WEXITSTATUS(rc), tc.status) << ReadFileOrEmpty(tmp / "out");
    // A person ran it: one sentence on the terminal, no log records.
    if (!args.empty()) {
      EXPECT_EQ(ReadFileOrEmpty(tmp / "out"), "系统代理设置正常，没有需要清理的内容。\n");
    }
  }
  // The cleanup run resolved the layout (and so made its folders) but set up
  // no log file.
  EXPECT_TRUE(fs::is_directory(tmp / "Velquora" / "logs"));
  EXPECT_TRUE(fs::is_empty(tmp / "Velquora" / "logs"));
}

TEST(RunTest, HostModeRunsOnlyTheHost) {
  // Recognised anywhere on the command line; no layout, no log directory,
  // nothing on standard output but the host's own ready line; a refusal is
  // status 1 with the reason as the last line on standard error.
  TempDir tmp;
  EnvScope xdg("XDG_DATA_HOME", tmp.str());
  std::string dir = (tmp / "core").string();
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--core-host"}, "core-host: 缺少父进程 PID"},
      {{"x", "/CORE-HOST", "--parent-pid=1", "--core=" + dir + "/mihomo", "--dir=" + dir,
        "--config=" + dir + "/config.yaml"},
       "core-host: 父进程已退出，不启动内核"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(main::Run(c.args, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind(c.reason, 0), 0u) << err.str();
  }
  EXPECT_FALSE(fs::exists(tmp / "Velquora"));
}

}  // namespace
}  // namespace velquora::main
