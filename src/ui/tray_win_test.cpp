// The notification-area backend under Wine: the icon is added, changed and
// removed through Shell_NotifyIconW, comes back after Explorer restarts, and
// its window routes clicks to the tray.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <vector>

#include "base/notification.h"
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
  base::Notification reported;
  auto backend = NewShellBackend("Velquora tray test", logging::Default());
  ASSERT_TRUE(backend->Start(
      [&](TrayItem item) {
        std::lock_guard lock(mu);
        clicks.push_back(item);
      },
      [&](bool on) {
        {
          std::lock_guard lock(mu);
          available.push_back(on);
        }
        reported.Notify();
      }));
  HWND hwnd = FindWindowW(L"VelquoraTrayWindow", L"Velquora tray test");
  ASSERT_NE(hwnd, nullptr);
  // Whether the shell took the icon is reported from the tray's thread, and
  // may come after Start has returned.
  ASSERT_TRUE(reported.WaitFor(std::chrono::seconds(30))) << "the tray never said whether the icon is shown";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(available, std::vector<bool>{true})
        << "the shell refused the icon; its notification area "
        << (FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr ? "is up" : "is not up");
  }
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_TRUE(IconPresent(hwnd));

  backend->Paint({"已连接 · 203.0.113.9", "断开", false}, "Velquora · 已连接 · 203.0.113.9",
                 app::ConnState::Connected);
  // A job posted after the paint runs after it on the tray's thread.
  base::Notification painted;
  backend->Post([&] { painted.Notify(); });
  painted.Wait();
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

  // The menu's items.
  for (WPARAM cmd : {101, 102, 103, 100}) SendMessageW(hwnd, WM_COMMAND, cmd, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clicks, (std::vector<TrayItem>{TrayItem::Connect, TrayItem::Show, TrayItem::Quit}));
  }

  backend->Stop();
  backend->Stop();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(IconPresent(hwnd));
}

// The popup menus the tray's thread has open.
std::vector<HWND> OpenMenus(DWORD thread) {
  std::vector<HWND> out;
  for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
    if (IsWindowVisible(w) && GetWindowThreadProcessId(w, nullptr) == thread) out.push_back(w);
  }
  return out;
}

// With NOTIFYICON_VERSION_4 one click reaches the icon's window as several
// messages: the mouse button's own, then the version-4 one (NIN_SELECT for
// the left button, WM_CONTEXTMENU for the right). One click does one thing.
TEST(ShellTrayTest, OneClickOpensTheWindowOrTheMenuOnce) {
  std::mutex mu;
  std::vector<TrayItem> clicks;
  auto backend = NewShellBackend("Velquora click test", logging::Default());
  ASSERT_TRUE(backend->Start(
      [&](TrayItem item) {
        std::lock_guard lock(mu);
        clicks.push_back(item);
      },
      [](bool) {}));
  HWND hwnd = FindWindowW(L"VelquoraTrayWindow", L"Velquora click test");
  ASSERT_NE(hwnd, nullptr);
  DWORD tray_thread = GetWindowThreadProcessId(hwnd, nullptr);
  constexpr UINT kIconMessage = WM_APP + 0x61;
  // The icon's messages carry the event in lParam's low word, the icon in
  // its high word and the anchor point in wParam.
  auto send = [hwnd](std::initializer_list<UINT> events) {
    for (UINT e : events) SendMessageW(hwnd, kIconMessage, MAKEWPARAM(600, 500), MAKELPARAM(e, 1));
  };

  struct Case {
    const char* name;
    std::vector<UINT> events;
    std::vector<TrayItem> want_clicks;
    int want_menus;
  };
  const std::vector<Case> cases = {
      {"left click", {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}, {TrayItem::Show}, 0},
      {"keyboard select", {NIN_KEYSELECT}, {TrayItem::Show}, 0},
      {"right click", {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, {}, 1},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      clicks.clear();
    }
    // The sender waits while a menu is open; this thread closes each menu
    // it sees, as a user pressing Esc would.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      for (UINT e : c.events) send({e});
      sent = true;
    });
    int menus = 0;
    HWND counted = nullptr;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sent && std::chrono::steady_clock::now() < give_up) {
      auto open = OpenMenus(tray_thread);
      if (!open.empty() && open[0] != counted) {
        ++menus;
        counted = open[0];
        PostMessageW(open[0], WM_KEYDOWN, VK_ESCAPE, 0);
      } else if (open.empty()) {
        counted = nullptr;
      }
      Sleep(5);
    }
    if (!sent) {
      EndMenu();
      for (HWND w : OpenMenus(tray_thread)) PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    }
    sender.join();
    ASSERT_TRUE(sent) << c.name << ": a menu could not be closed";
    EXPECT_EQ(menus, c.want_menus) << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(clicks, c.want_clicks) << c.name;
  }
  backend->Stop();
}

}  // namespace
}  // namespace velquora::ui
