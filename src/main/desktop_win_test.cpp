// The folder opener hands the shell only a folder that exists: given a file,
// the same shell call would open or run it. (A real folder would open an
// Explorer window, which a test cannot close again, so only the refusals run.)
#include <gtest/gtest.h>

#include <string>

#include "main/desktop.h"
#include "support/temp_dir.h"

namespace velquora::main {
namespace {

TEST(OpenFolderTest, RefusesAnythingButAnExistingFolder) {
  testing::TempDir dir;
  testing::WriteFileRaw(dir / "report.txt", "x");
  testing::WriteFileRaw(dir / "run.bat", "@echo off\r\n");
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"empty", ""},
      {"missing", (dir / "gone").string()},
      {"a document", (dir / "report.txt").string()},
      {"a program", (dir / "run.bat").string()},
  };
  for (const auto& c : cases) {
    auto st = OpenFolder(c.path);
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().text().find("不是文件夹"), std::string::npos) << c.what << ": " << st.error().text();
  }
}

}  // namespace
}  // namespace velquora::main
