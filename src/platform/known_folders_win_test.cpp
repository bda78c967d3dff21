/*
 * Checks the UTF-8 and UTF-16 conversions first, then the Windows lookups that depend on them.
 * Environment tests set a variable for one scope and put the old value back afterwards. Path tests
 * use the running program and files in a temporary directory.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/known_folders.h"
#include "platform/utf16_win.h"
#include "support/temp_dir.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;

// Overrides one variable for the object's lifetime. The name pointer is kept, not copied, so it
// must outlive the object, as string literals do.
class EnvScope {
 public:
  EnvScope(const wchar_t* name, const wchar_t* value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    // A variable that exists but is empty still reports size 1, so it is saved as an empty string
    // and not confused with an unset one.
    if (n > 0) {
      std::wstring buf(n, L'\0');
      buf.resize(GetEnvironmentVariableW(name, buf.data(), n));
      old_ = buf;
    }
    SetEnvironmentVariableW(name, value);
  }
  // Passing null deletes the variable, which restores the unset state.
  ~EnvScope() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Valid text must survive both directions, including a surrogate pair and an embedded null. The
// null case gives explicit lengths, since a plain literal would stop at "a".
TEST(Utf16Test, RoundTripsAndMapsInvalidInputToReplacement) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\Users\\x", L"C:\\Users\\x"},
      {"C:\\Users\\张三\\AppData", L"C:\\Users\\\u5f20\u4e09\\AppData"},
      {"\U0001F600", L"\xD83D\xDE00"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Widen(tc.utf8), tc.utf16) << tc.utf8;
    EXPECT_EQ(Narrow(tc.utf16), tc.utf8) << tc.utf8;
  }
  // Invalid input cannot round-trip, so each direction is checked alone: a bad byte or a lone
  // surrogate becomes one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(Widen("a\xff"), L"a\uFFFD");
  EXPECT_EQ(Narrow(std::wstring(L"a\xD800")), "a\xEF\xBF\xBD");
}

TEST(KnownFoldersWinTest, LocalAppDataFromEnvironment) {
  {
    EnvScope env(L"LocalAppData", L"C:\\Users\\\u5f20\u4e09\\AppData\\Local");
    auto dir = LocalAppDataDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    EXPECT_EQ(*dir, "C:\\Users\\张三\\AppData\\Local");
  }
  // Unset and empty must give the same error. The cast gives both list elements one type, which
  // the loop needs.
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
    EnvScope env(L"LocalAppData", value);
    auto dir = LocalAppDataDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().text(), "%LocalAppData% is not defined");
  }
}

TEST(KnownFoldersWinTest, HomeDirFromUserProfile) {
  {
    EnvScope env(L"USERPROFILE", L"C:\\Users\\u");
    EXPECT_EQ(HomeDir().value_or(""), "C:\\Users\\u");
  }
  EnvScope env(L"USERPROFILE", nullptr);
  EXPECT_FALSE(HomeDir().has_value());
}

TEST(KnownFoldersWinTest, ExecutablePathAndResolution) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  // The path is widened first because fs::path would not read a narrow string as UTF-8 on Windows.
  EXPECT_TRUE(fs::path(Widen(*exe)).is_absolute()) << *exe;
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
  auto resolved = ResolveSymlinks(*exe);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  EXPECT_TRUE(fs::equivalent(fs::path(Widen(*resolved)), fs::path(Widen(*exe))));
  EXPECT_FALSE(resolved->starts_with("\\\\?\\")) << *resolved;
  EXPECT_EQ(CoreExeName(), "mihomo.exe");
}

TEST(KnownFoldersWinTest, ResolveKeepsNonAsciiNamesAndFailsOnMissing) {
  velquora::testing::TempDir dir;
  fs::path file = dir.path() / fs::path(L"\u6587\u4ef6.txt");
  velquora::testing::WriteFileRaw(file, "x");
  auto got = ResolveSymlinks(Narrow(file.wstring()));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Only the tail is compared, as resolving may change how the temporary directory is spelled.
  EXPECT_TRUE(got->ends_with("\\文件.txt")) << *got;

  auto missing = ResolveSymlinks(Narrow((dir.path() / L"missing").wstring()));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().As<base::SysError>(), nullptr);
  EXPECT_TRUE(missing.error().As<base::SysError>()->windows);
}

}  // namespace
}  // namespace velquora::platform
