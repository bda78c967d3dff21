/*
 * Runs EnsureGeoIP on real files in a temporary directory, covering the equal-path check and the
 * copy decision. The second test builds up state step by step, from no source to a first install
 * to a same-sized target, so its order matters.
 */
#include "core/geoip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velquora::core {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrEmpty;
using testing::WriteFileRaw;

TEST(EnsureGeoIP, SamePathNeedsANonEmptyFile) {
  testing::TempDir dir;
  std::string db = (dir / "geoip.metadb").string();
  auto st = EnsureGeoIP(db, db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "core: GeoIP 库不可用 (" + db + ")");
  WriteFileRaw(db, "");
  EXPECT_FALSE(EnsureGeoIP(db, db));
  WriteFileRaw(db, "db");
  EXPECT_TRUE(EnsureGeoIP(db, db));
}

TEST(EnsureGeoIP, CopiesWhenSizesDifferOnly) {
  testing::TempDir dir;
  std::string src = (dir / "bundled.metadb").string();
  std::string dst = (dir / "core" / "geoip.metadb").string();
  auto missing = EnsureGeoIP(src, dst);
  ASSERT_FALSE(missing);
  // Only the prefix is compared, since the text after it comes from the operating system.
  EXPECT_EQ(missing.error().text().rfind("core: 随包的 GeoIP 库不可用 (" + src + "): ", 0), 0u);

  WriteFileRaw(src, "new-database");
  {
    logging::CaptureForTest cap;
    ASSERT_TRUE(EnsureGeoIP(src, dst));
    EXPECT_TRUE(cap.Contains("已安装随包 GeoIP 库"));
  }
  EXPECT_EQ(ReadFileOrEmpty(dst), "new-database");
#ifndef _WIN32
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms(0644));
#endif
  // Same size: left alone, even with other bytes.
  WriteFileRaw(dst, "old-database");
  // Both strings are 12 bytes long, so the size check returns before the copy and its log line.
  logging::CaptureForTest cap;
  ASSERT_TRUE(EnsureGeoIP(src, dst));
  EXPECT_FALSE(cap.Contains("已安装随包 GeoIP 库"));
  EXPECT_EQ(ReadFileOrEmpty(dst), "old-database");
}

}  // namespace
}  // namespace velquora::core
