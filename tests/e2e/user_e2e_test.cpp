// What a user expects of the real client, end to end (rig.h): a sign-out
// that forgets the last user, a way to quit on a desktop without a tray
// area, and a "connected" that says so when the chosen node dies. Checked
// from the outside - the page's document and state, the exit status, the
// desktop's proxy settings, the processes left running, the log.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "e2e/rig.h"
#include "sandbox/panel.h"
#include "support/cannot_run.h"

// Last: Xlib's macros (None, Bool, Status) would rename what the others declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace velquora::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kUsersOwn = "'manual' '10.0.0.1':3128";

// Asks the client's top-level window to close, the way a window manager
// passes on a click on the close box: WM_DELETE_WINDOW in a WM_PROTOCOLS
// message. The window is the one named "Velquora" that the process owns.
bool CloseClientWindow(pid_t pid) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  Atom net_pid = XInternAtom(dpy, "_NET_WM_PID", True);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  bool sent = false;
  if (net_pid != 0 && XQueryTree(dpy, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !sent; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      bool ours = XGetWindowProperty(dpy, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                                     &items, &after, &data) == Success &&
                  data != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid;
      if (data != nullptr) XFree(data);
      char* name = nullptr;
      bool named = XFetchName(dpy, children[i], &name) && name != nullptr && std::string(name) == "Velquora";
      if (name != nullptr) XFree(name);
      if (!ours || !named) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = children[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(del);
      ev.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(dpy, children[i], False, NoEventMask, &ev) != 0;
    }
  }
  if (children != nullptr) XFree(children);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

class UserE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.Unusable().empty()) VQ_CANNOT_RUN() << rig_.Unusable();
  }

  bool PageUp() { return rig_.WaitPageUp(); }
  std::string Field(const std::string& key) {
    auto s = rig_.PageState();
    return s ? s->value(key, "") : "";
  }
  std::string Ask(const std::string& expr) { return rig_.Ask(expr).value_or("<no answer>"); }
  void SignIn(const std::string& email, const std::string& password) {
    rig_.Eval(fmt::format(
        "document.getElementById('email').value = '{}';"
        "document.getElementById('password').value = '{}';"
        "document.getElementById('btn-submit').click()",
        email, password));
  }

  Rig rig_;
};

TEST_F(UserE2ETest, SignOutLeavesNothingOfTheFirstUserForTheNext) {
  // The first user signs in, wanders to the bottom of 我的 and signs out; the
  // form the next user finds is empty and in the sign-in mode, and once the
  // second account is in, neither its page nor its form shows anything of
  // the first one - and it starts on the first tab.
  ASSERT_TRUE(rig_.StartSandbox());
  const auto accounts = sandbox::DemoAccounts();
  ASSERT_GE(accounts.size(), 2u);
  const auto& first = accounts[0];
  const auto& second = accounts[1];
  pid_t pid = rig_.Launch();
  ASSERT_TRUE(PageUp()) << rig_.Stacks(pid);
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "need_login"; })) << Field("phase");

  SignIn(first.email, first.password);
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "ready"; })) << rig_.LogText();
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto s = rig_.PageState();
    return s && s->contains("subscription") && !(*s)["subscription"].value("plan_name", "").empty();
  })) << rig_.PageState().value_or(nlohmann::json()).dump();
  const std::string first_plan = (*rig_.PageState())["subscription"].value("plan_name", "");
  EXPECT_EQ(Ask("document.getElementById('mine-email').textContent"), first.email);
  rig_.Eval("document.getElementById('tab-mine').click();"
            "document.getElementById('main-content').scrollTop = 10000;");

  rig_.Eval("document.querySelector('[data-act=doLogout]').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "need_login"; })) << Field("phase");
  EXPECT_EQ(Ask("['email','password','code','invite'].map((i) => document.getElementById(i).value).join('|')"),
            "|||");
  EXPECT_EQ(Ask("document.getElementById('login-title').textContent"), "登录");

  SignIn(second.email, second.password);
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "ready"; })) << rig_.LogText();
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto s = rig_.PageState();
    return s && s->contains("account") && (*s)["account"].value("email", "") == second.email;
  }));
  EXPECT_TRUE(Rig::WaitFor([&] { return Ask("document.getElementById('mine-email').textContent") == second.email; }, 10s));
  EXPECT_EQ(Ask("[...document.querySelectorAll('.pane.active, .tab.active')].map((e) => e.id).join(' ')"),
            "pane-home tab-home");
  EXPECT_EQ(Ask("String(document.getElementById('main-content').scrollTop)"), "0");
  const std::string everything =
      Ask("document.body.innerText + '|' + [...document.querySelectorAll('input')].map((i) => i.value).join('|')");
  EXPECT_EQ(everything.find(first.email), std::string::npos) << everything;
  EXPECT_EQ(everything.find(first.password), std::string::npos);
  EXPECT_EQ(everything.find(first_plan), std::string::npos) << first_plan;

  rig_.Eval("goQuit()");
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
}

TEST_F(UserE2ETest, WithoutATrayClosingTheWindowQuitsAndRestoresTheProxy) {
  // The rig's session bus has no tray host, like a desktop without a tray
  // area: closing the window is the way to quit, with the clean-up a quit
  // does - the core stopped and the user's own proxy back.
  ASSERT_TRUE(rig_.StartSandbox());
  ASSERT_TRUE(rig_.SeedSession());
  rig_.SetUsersOwnProxy();
  ASSERT_EQ(rig_.ProxySummary(), kUsersOwn);
  pid_t pid = rig_.Launch();
  ASSERT_TRUE(PageUp()) << rig_.Stacks(pid);
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "ready"; })) << Field("phase");
  rig_.Eval("goConnect()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("conn") == "connected"; })) << rig_.LogText();
  ASSERT_TRUE(rig_.ProxySummary().starts_with("'manual' '127.0.0.1':")) << rig_.ProxySummary();
  ASSERT_TRUE(Rig::WaitFor([&] { return rig_.LogText().find("系统没有托盘区域") != std::string::npos; }, 30s))
      << rig_.LogText();
  // 我的 offers the way out as well.
  EXPECT_EQ(Ask("document.getElementById('btn-quit').textContent"), "退出");

  ASSERT_TRUE(CloseClientWindow(pid));
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
  EXPECT_TRUE(Rig::WaitFor([&] { return rig_.Ours().empty(); }, 10s));
  const std::string log = rig_.LogText();
  EXPECT_NE(log.find("msg=正在清理"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=已退出"), std::string::npos) << log;
  // Said once, however many ways the missing tray was noticed.
  const std::string line = "系统没有托盘区域";
  size_t first = log.find(line);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(UserE2ETest, ADeadSelectedNodeTurnsHomeToAWarningWhoseActionClearsIt) {
  // Connected through a node the user picked, that node's relay stops (the
  // sandbox's way of killing a node: its port refuses from then on). What
  // the client already does notices it - the exit-address refresh, a delay
  // test of the node - and home says so instead of a green "connected",
  // offering the automatic group; using it clears the warning, traffic
  // flows again and the proxy still points at the core. Each row kills a
  // node of its own in the same session; the last step kills the automatic
  // group's own pick, where the offer is 重新连接.
  struct Case {
    std::string trigger;  // what the user clicks once the node is dead
    std::string script;   // {0}: the node's name
    std::string warning;  // {0}: the node's name
  };
  const std::vector<Case> cases = {
      {"exit-address refresh", "document.getElementById('exit-ip').click()",
       "出口 IP 检测未通过，当前节点可能上不了网。可换个节点再试"},
      {"delay test of the node",
       "document.getElementById('tab-nodes').click();"
       "document.querySelector('#nodes-list .node[data-name=\"{0}\"] .delay').click()",
       "当前节点「{0}」测速失败，可能上不了网。可换个节点再试"},
  };

  ASSERT_TRUE(rig_.StartSandbox());
  rig_.SetUsersOwnProxy();
  auto& sb = rig_.Sandbox();
  auto group = [&] {
    auto s = rig_.PageState();
    return s && s->contains("group") ? (*s)["group"] : nlohmann::json::object();
  };
  auto exit_of = [&](const std::string& name) {
    for (const auto& n : sb.nodes()) {
      if (n.name == name && !n.exit_address.empty()) return sandbox::IdentityFor(n.exit_address).ip;
    }
    return std::string();
  };
  auto shown_exit = [&] { return Ask("document.getElementById('exit-ip').textContent"); };
  auto status = [&] { return Ask("document.getElementById('status-text').textContent"); };
  // Which of the warning's parts are on screen: the status line's warning
  // look, the actions row, 改用自动选择, 重新连接.
  auto warning_parts = [&] {
    return Ask("['status-line.warn', 'warning-actions', 'btn-use-auto', 'btn-warn-reconnect']"
               ".map((k) => { const [id, cls] = k.split('.'); const e = document.getElementById(id);"
               " return cls ? e.classList.contains(cls) : !e.hidden; }).join(' ')");
  };
  auto checking = [&] {
    auto s = rig_.PageState();
    return !s || s->value("exit_ip_checking", false);
  };
  auto consistent = [&] {
    return Field("conn") == "connected" && rig_.ProxySummary().starts_with("'manual' '127.0.0.1':") &&
           !rig_.Cores().empty();
  };

  pid_t pid = rig_.Launch();
  ASSERT_TRUE(PageUp()) << rig_.Stacks(pid);
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "need_login"; })) << Field("phase");
  SignIn(sandbox::kDemoEmail, sandbox::kDemoPassword);
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("phase") == "ready"; })) << rig_.LogText();
  rig_.Eval("document.getElementById('connect-btn').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Field("conn") == "connected"; })) << rig_.LogText();
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto g = group();
    return !g.value("offline", false) && !g.value("auto_now", "").empty();
  })) << group().dump();

  std::vector<std::string> killed;
  auto kill = [&](const std::string& name) {
    auto info = std::ranges::find(sb.nodes(), name, &sandbox::NodeInfo::name);
    if (info == sb.nodes().end()) return false;
    auto relay = std::ranges::find_if(sb.relays(), [&](const auto& r) { return r->port() == info->port; });
    if (relay == sb.relays().end()) return false;
    (*relay)->Stop();
    killed.push_back(name);
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    // A live node that the automatic group is not using, picked in the list.
    const auto listed = group();
    const std::string auto_name = [&] {
      for (const auto& n : listed["nodes"]) {
        if (base::EqualFoldASCII(n.value("type", ""), "URLTest")) return n.value("name", "");
      }
      return std::string();
    }();
    ASSERT_FALSE(auto_name.empty()) << listed.dump();
    std::string node;
    for (const auto& n : listed["nodes"]) {
      std::string name = n.value("name", "");
      if (!exit_of(name).empty() && name != listed.value("auto_now", "") &&
          std::ranges::find(killed, name) == killed.end()) {
        node = name;
        break;
      }
    }
    ASSERT_FALSE(node.empty()) << listed.dump();
    rig_.Eval(fmt::format(
        "document.getElementById('tab-nodes').click();"
        "document.querySelector('#nodes-list .node[data-name=\"{}\"] .node-name').click()",
        node));
    ASSERT_TRUE(Rig::WaitFor([&] { return shown_exit().starts_with("出口 " + exit_of(node) + " "); }, 30s))
        << node << ": " << shown_exit();
    rig_.Eval("document.getElementById('tab-home').click()");
    EXPECT_EQ(status(), "已连接 · 系统代理");
    EXPECT_EQ(warning_parts(), "false false false false");

    ASSERT_TRUE(kill(node));

    rig_.Eval(fmt::format(fmt::runtime(c.script), node));
    const std::string want = fmt::format(fmt::runtime(c.warning), node);
    ASSERT_TRUE(Rig::WaitFor([&] { return Field("warning") == want; }, 30s))
        << "warning: " << Field("warning") << "\n" << rig_.LogText();
    rig_.Eval("document.getElementById('tab-home').click()");
    EXPECT_TRUE(Rig::WaitFor([&] { return status() == want; }, 10s)) << status();
    EXPECT_EQ(warning_parts(), "true true true false");
    EXPECT_EQ(Ask("document.getElementById('btn-use-auto').textContent"), "改用自动选择");
    // Warned, still connected: the proxy stays at the core.
    EXPECT_TRUE(consistent()) << rig_.ProxySummary();

    rig_.Eval("document.getElementById('btn-use-auto').click()");
    ASSERT_TRUE(Rig::WaitFor([&] { return group().value("now", "") == auto_name; }, 30s)) << group().dump();
    // The automatic group's pick carries the traffic: the exit refresh that
    // follows the change answers with a live node's address, and nothing
    // sets the warning again.
    ASSERT_TRUE(Rig::WaitFor([&] {
      std::string t = shown_exit();
      return t.starts_with("出口 ") && !t.starts_with("出口 " + exit_of(node) + " ") && !checking();
    }, 30s)) << shown_exit();
    EXPECT_EQ(Field("warning"), "");
    EXPECT_EQ(status(), "已连接 · 系统代理");
    EXPECT_EQ(warning_parts(), "false false false false");
    EXPECT_TRUE(consistent()) << rig_.ProxySummary();
  }

  // On the automatic group there is nothing to switch to: when the node it
  // picked dies, the warning offers 重新连接, and the new session starts
  // without it and on a live node.
  {
    SCOPED_TRACE("automatic group's pick");
    const std::string picked = group().value("auto_now", "");
    ASSERT_FALSE(exit_of(picked).empty()) << group().dump();
    ASSERT_TRUE(kill(picked));
    rig_.Eval("document.getElementById('exit-ip').click()");
    const std::string want = "出口 IP 检测未通过，当前节点可能上不了网。可换个节点再试";
    ASSERT_TRUE(Rig::WaitFor([&] { return Field("warning") == want; }, 30s))
        << "warning: " << Field("warning") << "\n" << rig_.LogText();
    EXPECT_TRUE(Rig::WaitFor([&] { return status() == want; }, 10s)) << status();
    EXPECT_EQ(warning_parts(), "true true false true");
    EXPECT_EQ(Ask("document.getElementById('btn-warn-reconnect').textContent"), "重新连接");

    rig_.Eval("document.getElementById('btn-warn-reconnect').click()");
    ASSERT_TRUE(Rig::WaitFor([&] {
      std::string t = shown_exit();
      return Field("conn") == "connected" && t.starts_with("出口 ") && !checking() &&
             std::ranges::none_of(killed,
                                  [&](const std::string& k) { return t.starts_with("出口 " + exit_of(k) + " "); });
    }, 30s)) << shown_exit() << "\n" << rig_.LogText();
    EXPECT_EQ(Field("warning"), "");
    EXPECT_EQ(status(), "已连接 · 系统代理");
    EXPECT_EQ(warning_parts(), "false false false false");
    EXPECT_TRUE(consistent()) << rig_.ProxySummary();
  }

  rig_.Eval("goQuit()");
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
}

}  // namespace
}  // namespace velquora::e2e
