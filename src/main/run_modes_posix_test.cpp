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

TEST(RunTest, PrintsVersionAndLayoutAndLogsTheStart) {
  TempDir tmp;
  EnvScope xdg("XDG_DATA_HOME", tmp.str());
  std::ostringstream out, err;
  ASSERT_EQ(main::Run({}, out, err), 0) << err.str();

  const fs::path data = tmp / "Velquora";
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Velquora " + std::string(buildinfo::Version) + "\n")) << text;
  for (const std::string& row :
       {"DataDir       " + data.string() + "\n", "CoreHomeDir   " + (data / "core").string() + "\n",
        "LogDir        " + (data / "logs").string() + "\n",
        "CoreExe       " + (data / "core" / "mihomo").string() + "\n",
        "CoreConfig    " + (data / "core" / "config.yaml").string() + "\n",
        "GeoIP         " + (data / "core" / "geoip.metadb").string() + "\n",
        "SysProxyState " + (data / "sysproxy.json").string() + "\n"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row << " in\n" << text;
  }
  EXPECT_NE(text.find("InstallDir    /"), std::string::npos) << text;

  std::string name =
      "app-" + base::FormatDateCompact(base::ToLocal(std::chrono::system_clock::now())) + ".log";
  std::string log = ReadFileOrEmpty(data / "logs" / name);
  EXPECT_NE(log.find(" level=INFO msg=启动 version=" + std::string(buildinfo::Version) +
                     " data_dir=" + data.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST(RunTest, UnresolvableLayoutIsFatal) {
  EnvScope xdg("XDG_DATA_HOME", std::nullopt);
  EnvScope home("HOME", std::nullopt);
  std::ostringstream out, err;
  EXPECT_EQ(main::Run({}, out, err), 1);
  EXPECT_EQ(err.str(),
            "无法确定数据目录\n\n"
            "paths: 定位本地数据目录失败: neither $XDG_DATA_HOME nor $HOME are defined\n");
  EXPECT_TRUE(out.str().empty());
}

TEST(RunTest, ExecutableExitStatus) {
  TempDir tmp;
  struct Case {
    std::string env;
    int status;
  } cases[] = {
      {"XDG_DATA_HOME='" + tmp.str() + "'", 0},
      {"-u HOME -u XDG_DATA_HOME", 1},
  };
  for (const auto& tc : cases) {
    std::string cmd = "env " + tc.env + " '" VQ_VELQUORA_EXE "' > '" + (tmp / "out").string() +
                      "' 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
    EXPECT_EQ(WEXITSTATUS(rc), tc.status) << ReadFileOrEmpty(tmp / "out");
  }
  EXPECT_TRUE(fs::is_directory(tmp / "Velquora" / "logs"));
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
