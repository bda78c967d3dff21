// Resolve against the real process: the environment and the executable's
// own path, including a start through a symbolic link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "paths/layout.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace velquora::paths {
namespace {

namespace fs = std::filesystem;
using velquora::testing::TempDir;

using velquora::testing::EnvScope;

// With XDG_DATA_HOME unset, the data directory falls back to .local/share below HOME, which points
// into the temporary directory here so that the real one stays untouched.
TEST(ResolveTest, DataDirFromEnvironment) {
  TempDir tmp;
  EnvScope xdg("XDG_DATA_HOME", std::nullopt);
  EnvScope home("HOME", tmp.str());
  auto layout = Resolve();
  ASSERT_TRUE(layout.has_value()) << layout.error().text();
  EXPECT_EQ(layout->DataDir, (tmp / ".local" / "share" / "Velquora").string());
  EXPECT_EQ(layout->InstallDir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_TRUE(fs::is_directory(tmp / ".local" / "share" / "Velquora" / "core"));
}

// The text joins two layers: the prefix added by ResolveFrom and the cause naming both variables.
// The executable lookup comes first, so it must have succeeded for this message to appear.
TEST(ResolveTest, NoDataDirectoryIsAnError) {
  EnvScope xdg("XDG_DATA_HOME", std::nullopt);
  EnvScope home("HOME", std::nullopt);
  auto layout = Resolve();
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().text(),
            "paths: 定位本地数据目录失败: 没有设置 $XDG_DATA_HOME，也没有设置 $HOME");
}

// Runs the probe in a child process, since a start through a link cannot be imitated from inside
// the running test. XDG_DATA_HOME is set for that command only. The output is read as key=value
// lines and split at the first "=", so a value may contain more of them.
std::map<std::string, std::string> RunProbe(const fs::path& exe, const fs::path& data,
                                            const fs::path& out) {
  std::string cmd = "XDG_DATA_HOME='" + data.string() + "' '" + exe.string() + "' > '" +
                    out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::map<std::string, std::string> fields;
  std::istringstream in(velquora::testing::ReadFileOrEmpty(out));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

TEST(ResolveTest, StartedThroughSymlinkInstallDirIsTheTargetsDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directories(tmp / "bin");
  // The program is copied, not linked, so that resolving the links ends in "real" and not in the
  // build directory.
  fs::copy_file(VQ_LAYOUT_PROBE, tmp / "real" / "velquora");
  fs::create_symlink(tmp / "real" / "velquora", tmp / "bin" / "velquora");
  // A link to the link's directory as well: every level is resolved.
  fs::create_directory_symlink(tmp / "bin", tmp / "shortcut");

  // The second start passes through two links: shortcut leads to bin, and bin/velquora leads to
  // real/velquora.
  for (const fs::path& start : {tmp / "bin" / "velquora", tmp / "shortcut" / "velquora"}) {
    auto fields = RunProbe(start, tmp / "data", tmp / "out.txt");
    EXPECT_EQ(fields["InstallDir"], (tmp / "real").string()) << start;
    EXPECT_EQ(fields["DataDir"], (tmp / "data" / "Velquora").string());
    EXPECT_EQ(fields["LogDir"], (tmp / "data" / "Velquora" / "logs").string());
  }
}

}  // namespace
}  // namespace velquora::paths
