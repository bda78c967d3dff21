/*
 * Runs the registry-backed store against a scratch key under HKEY_CURRENT_USER, so the user's real
 * proxy settings stay untouched. The fixture recreates the key for each test and plants or
 * inspects values through its own handle, while the store opens the same key by path. That lets
 * the tests check stored types and error prefixes independently of the store's own reading. The
 * notification test is the exception: it ignores the key and calls WinINet itself.
 */
#include "platform/proxy_settings.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velquora::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both constants must spell the same path: the store receives the narrow one, the fixture's direct
// registry calls the wide one.
constexpr char kKey[] = "Software\\Velquora\\ProxySettingsTest";
constexpr wchar_t kWideKey[] = L"Software\\Velquora\\ProxySettingsTest";

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears whatever an interrupted earlier run left behind; the result is ignored because the
    // key is normally absent.
    RegDeleteTreeW(HKEY_CURRENT_USER, kWideKey);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kWideKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    store_ = NewSystemProxySettingsStore({.registry_key = kKey});
  }
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, kWideKey);
  }
  void SetString(const wchar_t* name, const std::wstring& v) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void SetDword(const wchar_t* name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
  }
  // Returns 0 for a missing value, which differs from both REG_SZ (1) and REG_DWORD (4), so a type
  // check also proves that the value exists.
  DWORD TypeOf(const wchar_t* name) {
    DWORD type = 0;
    RegQueryValueExW(key_, name, nullptr, &type, nullptr, nullptr);
    return type;
  }

  HKEY key_ = nullptr;
  std::unique_ptr<ProxySettingsStore> store_;
};

// The key exists but is empty, so each lookup takes the file-not-found branch and yields a
// default.
TEST_F(RegistryStoreTest, MissingValuesReadAsOffAndEmpty) {
  auto s = store_->Read();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(*s, ProxySettings{});
}

TEST_F(RegistryStoreTest, ReadsWhatWindowsKeeps) {
  SetDword(L"ProxyEnable", 2);  // any non-zero value means on
  SetString(L"ProxyServer", L"http=proxy.corp:80;https=proxy.corp:443");
  // The non-ASCII entry checks the conversion from UTF-16 as well as the lookup.
  SetString(L"ProxyOverride", L"*.corp;<local>;内网");
  auto s = store_->Read();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(*s, (ProxySettings{true, "http=proxy.corp:80;https=proxy.corp:443", "*.corp;<local>;内网"}));
}

TEST_F(RegistryStoreTest, WrongValueTypesFailTheRead) {
  SetString(L"ProxyEnable", L"1");
  auto s = store_->Read();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), StartsWith("读取 ProxyEnable 失败: "));

  // ProxyEnable has to become a valid integer first, since Read stops at the first bad value and
  // would never reach ProxyServer.
  SetDword(L"ProxyEnable", 0);
  SetDword(L"ProxyServer", 7);
  s = store_->Read();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), StartsWith("读取 ProxyServer 失败: "));
}

TEST_F(RegistryStoreTest, WritesTheThreeValuesWithTheirTypesAndNothingElse) {
  // A bystander value that the store does not handle; the last check shows it is still there after
  // both writes.
  SetString(L"AutoConfigURL", L"http://wpad/wpad.dat");
  const ProxySettings want{true, "127.0.0.1:7890", "localhost;127.*;<local>"};
  ASSERT_TRUE(store_->Write(want).has_value());
  EXPECT_EQ(TypeOf(L"ProxyEnable"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(TypeOf(L"ProxyServer"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(TypeOf(L"ProxyOverride"), static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(store_->Read().value(), want);

  // Switching off with empty strings must overwrite the earlier server and bypass list, not just
  // clear the flag.
  ASSERT_TRUE(store_->Write({false, "", ""}).has_value());
  EXPECT_EQ(store_->Read().value(), ProxySettings{});
  EXPECT_EQ(TypeOf(L"AutoConfigURL"), static_cast<DWORD>(REG_SZ));
}

// Unlike a missing value, a missing key is an error, and it appears at Read because building the
// store opens nothing.
TEST_F(RegistryStoreTest, MissingKeyFailsToOpenForReading) {
  auto store = NewSystemProxySettingsStore({.registry_key = "Software\\Velquora\\NoSuchKey"});
  auto s = store->Read();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), StartsWith("打开注册表键失败: "));
}

// Wine's ntdll exports wine_get_version and the Windows one does not, so finding the symbol
// identifies Wine.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(RegistryStoreTest, NotifiesRunningPrograms) {
  auto st = store_->Notify();
  if (st.has_value()) return;
  // Wine's WinINet accepts "settings changed" (39) without a handle but not
  // "refresh" (37); the failure must then name 37, the second call.
  ASSERT_TRUE(UnderWine()) << st.error().text();
  EXPECT_THAT(st.error().text(), StartsWith("InternetSetOptionW(37) 失败: "));
}

}  // namespace
}  // namespace velquora::platform
