/*
 * Tests how the directory layout is computed and created, using ResolveFrom with paths inside a
 * temporary directory in place of the operating system's answers. That makes both lookup failures
 * and blocked directories easy to produce. The tests cover path joining, the order in which errors
 * are reported, and the rule that creation stops at the first failure. On POSIX they also check
 * modes: newly created parents may stay readable, while the data folder and its contents are
 * closed to everyone but the owner.
 */
#include "paths/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/utf8_path.h"
#include "support/temp_dir.h"

namespace velquora::paths {
namespace {

namespace fs = std::filesystem;
using velquora::testing::TempDir;
using velquora::testing::WriteFileRaw;

// Layout holds UTF-8 strings, so expected paths go through the same conversion; path::string()
// would use the native narrow encoding on Windows and could differ for non-ASCII names.
std::string U(const fs::path& p) { return base::PathUTF8(p); }

TEST(LayoutTest, ResolvesDirectoriesAndCreatesOnlyDataDirs) {
  TempDir tmp;
  const fs::path appdata = tmp / "Local";
  const fs::path install = tmp / "Programs" / "app";
  // Neither directory exists yet. The app-data directory is made as a missing parent of DataDir,
  // while InstallDir is only derived from the executable's path.
  auto layout = ResolveFrom(U(install / "velquora"), U(appdata));
  ASSERT_TRUE(layout.has_value()) << layout.error().text();

  const fs::path data = appdata / "Velquora";
  EXPECT_EQ(layout->InstallDir, U(install));
  EXPECT_EQ(layout->DataDir, U(data));
  EXPECT_EQ(layout->CoreHomeDir, U(data / "core"));
  EXPECT_EQ(layout->LogDir, U(data / "logs"));
  for (const auto& dir : {data, data / "core", data / "logs"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(install)) << "the install directory is never created";

  const fs::path core = data / "core";
#ifdef _WIN32
  EXPECT_EQ(layout->CoreExe(), U(core / "mihomo.exe"));
#else
  EXPECT_EQ(layout->CoreExe(), U(core / "mihomo"));
#endif
  EXPECT_EQ(layout->CoreConfig(), U(core / "config.yaml"));
  EXPECT_EQ(layout->GeoIP(), U(core / "geoip.metadb"));
  EXPECT_EQ(layout->SysProxyState(), U(data / "sysproxy.json"));

  // A second run finds everything in place.
  auto again = ResolveFrom(U(install / "velquora"), U(appdata));
  // On this run MakeDirAll finds every directory present and records none as created, so it
  // changes no permissions.
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->LogDir, layout->LogDir);
}

// The non-ASCII part must survive the whole way from UTF-8 text to a native path and back, and the
// directory must be created under that same name.
TEST(LayoutTest, NonAsciiDataDirectory) {
  TempDir tmp;
  const fs::path appdata = tmp.path() / base::UTF8Path("张三") / "AppData";
  auto layout = ResolveFrom(U(tmp / "velquora"), U(appdata));
  ASSERT_TRUE(layout.has_value()) << layout.error().text();
  EXPECT_EQ(layout->DataDir, U(appdata / "Velquora"));
  EXPECT_TRUE(fs::is_directory(appdata / "Velquora" / "logs"));
}

// ResolveFrom looks at the executable before the app-data directory, so the row where both fail
// reports the executable. The failures happen before any directory is created.
TEST(LayoutTest, LookupFailuresWrapTheirCause) {
  const base::Error exe_err = base::Error::Sentinel("exe lookup failed");
  const base::Error dir_err = base::Error::Sentinel("%LocalAppData% is not defined");
  struct Case {
    base::Result<std::string> exe;
    base::Result<std::string> appdata;
    std::string want;
    const base::Error* cause;
  } cases[] = {
      {base::Fail(exe_err), std::string("unused"), "paths: 定位程序自身失败: exe lookup failed",
       &exe_err},
      {base::Fail(exe_err), base::Fail(dir_err), "paths: 定位程序自身失败: exe lookup failed",
       &exe_err},
      {std::string("velquora"), base::Fail(dir_err),
       "paths: 定位本地数据目录失败: %LocalAppData% is not defined", &dir_err},
  };
  for (const auto& tc : cases) {
    auto layout = ResolveFrom(tc.exe, tc.appdata);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().text(), tc.want);
    // The text alone would not show that the cause is still attached; Is must find the original
    // error inside the wrapped one, so that callers can test for it.
    EXPECT_TRUE(base::Is(layout.error(), *tc.cause));
  }
}

TEST(LayoutTest, FirstDirectoryThatCannotBeCreatedStopsResolve) {
  TempDir tmp;
  // The data directory's parent is a regular file.
  velquora::testing::WriteFileRaw(tmp / "file", "x");
  const std::string blocked_data = U(tmp / "file" / "Velquora");
  // The app-data path is itself a regular file, so no directory can be made below it and DataDir,
  // the first of the three, fails.
  auto layout = ResolveFrom(U(tmp / "velquora"), U(tmp / "file"));
  ASSERT_FALSE(layout.has_value());
  // Only the beginning is compared, because the rest is the system's own message and varies
  // between platforms.
  EXPECT_TRUE(layout.error().text().starts_with("paths: 创建目录 " + blocked_data + " 失败: mkdir " +
                                                blocked_data + ": "))
      << layout.error().text();

  // "core" is taken by a file: the error names it and logs is not attempted.
  fs::create_directories(tmp / "ok" / "Velquora");
  velquora::testing::WriteFileRaw(tmp / "ok" / "Velquora" / "core", "x");
  // DataDir already exists here and passes, so the failure moves on to CoreHomeDir. An existing
  // path that is not a directory counts as a failure in MakeDirAll.
  layout = ResolveFrom(U(tmp / "velquora"), U(tmp / "ok"));
  ASSERT_FALSE(layout.has_value());
  const std::string core = U(tmp / "ok" / "Velquora" / "core");
  EXPECT_TRUE(layout.error().text().starts_with("paths: 创建目录 " + core + " 失败: "))
      << layout.error().text();
  EXPECT_FALSE(fs::exists(tmp / "ok" / "Velquora" / "logs"));
}

#ifndef _WIN32
TEST(LayoutTest, NewDirectoriesAre0755AndExistingOnesKeepTheirMode) {
  TempDir tmp;
  fs::create_directory(tmp / "private");
  fs::permissions(tmp / "private", fs::perms::owner_all);
  // "share" is missing and gets created as a parent of DataDir, whereas "private" was there before
  // with mode 0700 and must keep it.
  auto layout = ResolveFrom(U(tmp / "velquora"), U(tmp / "private" / "share"));
  ASSERT_TRUE(layout.has_value()) << layout.error().text();

  const auto mode_0755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  for (const auto& dir : {tmp / "private" / "share"}) {
    // The test runner's umask may remove more, never add.
    auto mode = fs::status(dir).permissions() & fs::perms::all;
    // Tests for a subset rather than equality: no bit outside 0755 may be set, but group and other
    // bits may be missing.
    EXPECT_EQ(mode & ~mode_0755, fs::perms::none) << dir;
    EXPECT_EQ(mode & fs::perms::owner_all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(fs::status(tmp / "private").permissions() & fs::perms::all, fs::perms::owner_all);
  // The data folder is stricter than its new parent: MakePrivate replaces its mode with exactly
  // 0700 after creation.
  EXPECT_EQ(fs::status(tmp / "private" / "share" / "Velquora").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

// What we and the web engine wrote before the folder was private (the
// engine's HSTS store was 0644, its folders 0755) is closed on the next
// start; a link inside is not followed out of the folder.
TEST(LayoutTest, AnOpenDataFolderIsClosedWithWhatIsInIt) {
  TempDir tmp;
  const fs::path data = tmp / "share" / "Velquora";
  fs::create_directories(data / "webcache" / "WebsiteData");
  fs::create_directories(data / "core");
  WriteFileRaw(data / "webcache" / "hsts-storage.sqlite", "hsts");
  WriteFileRaw(data / "core" / "geoip.metadb", "geo");
  WriteFileRaw(tmp / "outside.txt", "mine");
  const auto open_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  const auto open_dir = open_file | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // The modes are set explicitly because the umask of the test run could already have removed the
  // group and other bits that this test needs.
  for (const auto& p : {data / "webcache" / "hsts-storage.sqlite", data / "core" / "geoip.metadb",
                        tmp / "outside.txt"})
    fs::permissions(p, open_file);
  // The data folder itself has to be open: MakePrivate returns early when the root has no group or
  // other access, and would then leave the contents as they are.
  for (const auto& p : {data, data / "webcache", data / "webcache" / "WebsiteData", data / "core"})
    fs::permissions(p, open_dir);
  fs::create_symlink(tmp / "outside.txt", data / "link.txt");

  auto layout = ResolveFrom(U(tmp / "velquora"), U(tmp / "share"));
  ASSERT_TRUE(layout.has_value()) << layout.error().text();

  // Reads the entry itself without following links, as MakePrivate does.
  auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  const auto others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(mode(data), fs::perms::owner_all);
  // "logs" did not exist before the call. It is created first and the folder closed afterwards, so
  // the walk covers it too.
  for (const auto& p : {data / "webcache", data / "webcache" / "WebsiteData", data / "core",
                        data / "logs", data / "webcache" / "hsts-storage.sqlite",
                        data / "core" / "geoip.metadb"}) {
    EXPECT_EQ(mode(p) & others, fs::perms::none) << p;
    // Only group and other bits are taken away from the contents; the owner must still be able to
    // read them.
    EXPECT_NE(mode(p) & fs::perms::owner_read, fs::perms::none) << p;
  }
  // Changing the mode through link.txt would have altered this file, so an unchanged 0644 shows
  // the link was skipped.
  EXPECT_EQ(mode(tmp / "outside.txt"), open_file);
}
#endif

}  // namespace
}  // namespace velquora::paths
