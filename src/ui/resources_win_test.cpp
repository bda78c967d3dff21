// The executable's resources (res/), built into this test the way the
// velquora executable carries them, read back as Windows reads them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/known_folders.h"
#include "platform/utf16_win.h"

namespace velquora::ui {
namespace {

// Reads from the running test executable, which is what the null module means. Resource data has
// no terminator, so the length comes from SizeofResource. A missing resource gives an empty
// string.
std::string ResourceText(LPCWSTR type, int id) {
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (res == nullptr) return {};
  HGLOBAL data = LoadResource(nullptr, res);
  const char* bytes = static_cast<const char*>(LockResource(data));
  return bytes == nullptr ? std::string() : std::string(bytes, SizeofResource(nullptr, res));
}

TEST(ResourcesTest, IconGroupOneLoadsAtTheSizesWindowsAsksFor) {
  ASSERT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */),
            nullptr);
  // LoadImageW scales the nearest image when a size is absent, so the width check proves that a
  // usable icon loads, not that the group holds that exact size.
  for (int size : {16, 32, 48, 256}) {
    auto* icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info)) << size;
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmBitsPixel, 32) << size;
    // GetIconInfo makes new bitmaps for the caller, so both are deleted apart from the icon.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST(ResourcesTest, ManifestDeclaresDpiLongPathsLevelControlsAndWindows10) {
  std::string manifest = ResourceText(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
  ASSERT_FALSE(manifest.empty());
  // Each text starts at the closing ">" of an opening tag or at an attribute, so namespace
  // declarations inside the tag do not affect the match.
  for (const char* want : {">permonitorv2,system</dpiAwareness>", ">true</dpiAware>",
                           ">true</longPathAware>", R"(level="asInvoker")",
                           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
}

TEST(ResourcesTest, VersionResourceNamesTheProduct) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  std::wstring path = platform::Widen(*exe);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  // VerQueryValueW returns pointers into this block, so it must outlive the lookups below.
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  // Looks up one string by name. A missing entry gives an empty string, so the comparison fails
  // with a readable message instead of reading through a null pointer.
  auto value = [&](const wchar_t* name) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
    wchar_t* text = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &len) || text == nullptr) {
      return std::string();
    }
    return platform::Narrow(text);
  };
  std::string version = VQ_TEST_VERSION;
  while (std::count(version.begin(), version.end(), '.') < 3) version += ".0";
  EXPECT_EQ(value(L"ProductName"), "Velquora");
  EXPECT_EQ(value(L"FileDescription"), "Velquora Windows 客户端");
  EXPECT_EQ(value(L"OriginalFilename"), "velquora.exe");
  EXPECT_EQ(value(L"FileVersion"), version);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  std::string numeric = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numeric, version);
}

}  // namespace
}  // namespace velquora::ui
