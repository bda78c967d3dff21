// Resolve against the real process environment on Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/utf8_path.h"
#include "paths/layout.h"
#include "support/temp_dir.h"

namespace velquora::paths {
namespace {

namespace fs = std::filesystem;

// Swaps LocalAppData for the whole process while in scope and puts the earlier state back on exit,
// so one test's value doesn't reach the next.
class LocalAppDataScope {
 public:
  explicit LocalAppDataScope(const wchar_t* value) {
    // Copied before the write below, because changing the environment can invalidate the pointer
    // _wgetenv returned.
    if (const wchar_t* old = _wgetenv(L"LocalAppData")) old_ = old;
    _wputenv_s(L"LocalAppData", value);  // "" removes the variable
  }
  // With no earlier value, the empty string removes the variable again.
  ~LocalAppDataScope() { _wputenv_s(L"LocalAppData", old_ ? old_->c_str() : L""); }

 private:
  std::optional<std::wstring> old_;
};

TEST(ResolveWinTest, DataDirFromLocalAppData) {
  velquora::testing::TempDir tmp;
  // Characters outside ASCII make the test cover the conversion between wide and UTF-8 paths.
  const fs::path appdata = tmp.path() / L"\u5f20\u4e09";
  fs::create_directories(appdata);
  // Declared after tmp, so the variable is restored before the directory goes away.
  LocalAppDataScope env(appdata.wstring().c_str());
  auto layout = Resolve();
  ASSERT_TRUE(layout.has_value()) << layout.error().text();
  EXPECT_EQ(layout->DataDir, base::PathUTF8(appdata / L"Velquora"));
  EXPECT_TRUE(layout->CoreExe().ends_with("\\Velquora\\core\\mihomo.exe")) << layout->CoreExe();
  EXPECT_TRUE(fs::is_directory(appdata / L"Velquora" / L"logs"));
  EXPECT_TRUE(fs::is_directory(base::UTF8Path(layout->InstallDir)));
}

TEST(ResolveWinTest, MissingLocalAppDataIsAnError) {
  LocalAppDataScope env(L"");
  auto layout = Resolve();
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().text(), "paths: 定位本地数据目录失败: %LocalAppData% is not defined");
}

}  // namespace
}  // namespace velquora::paths
