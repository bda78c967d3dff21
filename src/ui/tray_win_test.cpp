// The notification-area backend under Wine: the icon is added, changed and
// removed through Shell_NotifyIconW, comes back after Explorer restarts, and
// its window routes clicks to the tray.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "ui/tray.h"

namespace velquora::ui {
namespace {

// Whether the shell still has our icon: a change to a removed icon fails.
bool IconPresent(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = 1;
  nid.uFlags = NIF_TIP;
  wcscpy(nid.szTip, L"probe");
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

TEST(ShellTrayTest, IconIsAddedChangedRemovedAndComesBackAfterExplorerRestarts) {
  std::mutex mu;
  std::vector<TrayItem> clicks;
  std::vector<bool> available;
  auto backend = NewShellBackend("Velquora tray test", logging::Default());
  ASSERT_TRUE(backend->Start(
      [&](TrayItem item) {
        std::lock_guard lock(mu);
        clicks.push_back(item);
      },
      [&](bool on) {
        std::lock_guard lock(mu);
        available.push_back(on);
      }));
  HWND hwnd = FindWindowW(L"VelquoraTrayWindow", L"Velquora tray test");
  ASSERT_NE(hwnd, nullptr);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(available, std::vector<bool>{true}) << "the shell refused the icon";
  }
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_TRUE(IconPresent(hwnd));

  backend->Paint({"已连接 · 203.0.113.9", "断开", false}, "Velquora · 已连接 · 203.0.113.9",
                 app::ConnState::Connected);
  // A job posted after the paint runs after it on the tray's thread.
  std::promise<void> painted;
  backend->Post([&] { painted.set_value(); });
  painted.get_future().wait();
  EXPECT_TRUE(IconPresent(hwnd));

  // Explorer restarting drops every icon, then broadcasts TaskbarCreated.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(IconPresent(hwnd));
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(IconPresent(hwnd));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(available, (std::vector<bool>{true, true}));
  }

  // Left click on the icon, then the menu's items.
  SendMessageW(hwnd, WM_APP + 0x61, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  for (WPARAM cmd : {101, 102, 103, 100}) SendMessageW(hwnd, WM_COMMAND, cmd, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clicks, (std::vector<TrayItem>{TrayItem::Show, TrayItem::Connect, TrayItem::Show,
                                             TrayItem::Quit}));
  }

  backend->Stop();
  backend->Stop();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(IconPresent(hwnd));
}

}  // namespace
}  // namespace velquora::ui
