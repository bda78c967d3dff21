#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;

using velquora::testing::EnvScope;

TEST(KnownFoldersTest, LocalAppDataFromXdgThenHome) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt xdg, home;
    std::string want;  // empty: an error is expected
  } cases[] = {
      {"/x/data", "/h", "/x/data"},
      {std::nullopt, "/h", "/h/.local/share"},
      {"", "/h/", "/h/.local/share"},
      {"relative/data", "/h", "/h/.local/share"},
      {"张三/数据", "/home/张三", "/home/张三/.local/share"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {"relative", std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    EnvScope xdg("XDG_DATA_HOME", tc.xdg);
    EnvScope home("HOME", tc.home);
    auto dir = LocalAppDataDir();
    if (tc.want.empty()) {
      ASSERT_FALSE(dir.has_value()) << *dir;
      EXPECT_EQ(dir.error().text(), "没有设置 $XDG_DATA_HOME，也没有设置 $HOME");
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().text();
      EXPECT_EQ(*dir, tc.want);
    }
  }
}

TEST(KnownFoldersTest, HomeDirNeedsHome) {
  {
    // The inner block ends this override before the next one starts.
    EnvScope home("HOME", "/home/u");
    EXPECT_EQ(HomeDir().value_or(""), "/home/u");
  }
  EnvScope home("HOME", std::nullopt);
  ASSERT_FALSE(HomeDir().has_value());
  EXPECT_EQ(HomeDir().error().text(), "$HOME is not defined");
}

TEST(KnownFoldersTest, ResolveSymlinksFollowsChainsAndRelativeLinks) {
  velquora::testing::TempDir dir;
  fs::create_directories(dir / "real" / "bin");
  velquora::testing::WriteFileRaw(dir / "real" / "bin" / "app", "x");
  fs::create_directory_symlink(dir / "real", dir / "dirlink");
  // This link's text is relative, so it is resolved from the directory that holds the link.
  // "chain" therefore passes through "rel" and "dirlink" before reaching real/bin/app.
  fs::create_symlink("dirlink/bin/app", dir / "rel");
  fs::create_symlink(dir / "rel", dir / "chain");

  // The plain joined path is the expected result, which requires that the temporary directory's
  // own path contains no symbolic links.
  const std::string want = (dir / "real" / "bin" / "app").string();
  for (const char* name : {"chain", "rel", "dirlink/bin/app"}) {
    auto got = ResolveSymlinks((dir / name).string());
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
    EXPECT_EQ(*got, want) << name;
  }

  // A link can be created without its target existing; resolving it is what fails, with ENOENT.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto missing = ResolveSymlinks((dir / "dangling").string());
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().As<base::SysError>(), nullptr);
  EXPECT_EQ(missing.error().As<base::SysError>()->code, ENOENT);
}

TEST(KnownFoldersTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  // Compares file identity, not path text, since the second path is itself a link.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(CoreExeName(), "mihomo");
}

}  // namespace
}  // namespace velquora::platform
