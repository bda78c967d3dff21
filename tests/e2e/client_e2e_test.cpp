// The real client, end to end: the velquora binary against the sandbox on a
// private X server and a private network (see rig.h). What the user and the
// computer see is checked from the outside - exit status, the desktop's
// proxy settings, the processes left running, the log, the page's state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/rig.h"
#include "support/cannot_run.h"

namespace velquora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUsersOwn = "'manual' '10.0.0.1':3128";

class ClientE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.Unusable().empty()) VQ_CANNOT_RUN() << rig_.Unusable();
  }

  bool PageUp() { return rig_.WaitPageUp(); }
  std::string Conn() {
    auto s = rig_.PageState();
    return s ? s->value("conn", "") : "";
  }
  std::string Phase() {
    auto s = rig_.PageState();
    return s ? s->value("phase", "") : "";
  }

  // Signed in with a cached profile, the user's own proxy set, then a
  // client started and connected from its page.
  pid_t StartConnected() {
    pid_t pid = rig_.Launch();
    if (!PageUp()) ADD_FAILURE() << "the page never came up\n" << Outputs() << rig_.Stacks(pid);
    EXPECT_TRUE(Rig::WaitFor([&] { return Phase() == "ready"; })) << Phase();
    rig_.Eval("goConnect()");
    EXPECT_TRUE(Rig::WaitFor([&] { return Conn() == "connected"; })) << rig_.LogText();
    return pid;
  }
  void SeedConnectable() {
    ASSERT_TRUE(rig_.StartSandbox());
    ASSERT_TRUE(rig_.SeedSession());
    rig_.SetUsersOwnProxy();
    ASSERT_EQ(rig_.ProxySummary(), kUsersOwn);
  }
  // What the clients printed.
  std::string Outputs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(rig_.Home())) {
      if (e.path().extension() == ".out") {
        std::ifstream in(e.path());
        all += e.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return all;
  }
  // The address the IP-echo service reports for a request sent the way a
  // desktop program sends it: to the HTTP proxy the desktop settings name.
  std::string ExitViaDesktopProxy() {
    int port = std::atoi(rig_.GSettings("get org.gnome.system.proxy.http port").c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};  // a fail-safe, not a protocol wait
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string target = fmt::format("127.0.0.1:{}", rig_.Sandbox().echo().port());
      std::string req = fmt::format("GET http://{0}/ip HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", target);
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    auto j = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
    return j.is_object() ? j.value("ip", "") : "";
  }
  bool ProxyAtCore() { return rig_.ProxySummary().starts_with("'manual' '127.0.0.1':"); }

  Rig rig_;
};

TEST_F(ClientE2ETest, SignInConnectSwitchTestDisconnectQuit) {
  // A user's whole session, every step through the page: sign in, connect,
  // change node, test the nodes, disconnect and quit. The exit address the
  // page shows is the one the IP-echo service saw, so it proves which path
  // the traffic took; the desktop's proxy store and the process table show
  // what the client did to the computer.
  ASSERT_TRUE(rig_.StartSandbox());
  rig_.SetUsersOwnProxy();
  auto shown_exit = [&] { return rig_.Ask("document.getElementById('exit-ip').textContent").value_or(""); };
  auto group = [&] {
    auto s = rig_.PageState();
    return s && s->contains("group") ? (*s)["group"] : nlohmann::json::object();
  };
  // The exit identity of a profile node, by the name the page lists.
  auto exit_of = [&](const std::string& name) {
    for (const auto& n : rig_.Sandbox().nodes()) {
      if (n.name == name && !n.exit_address.empty()) return sandbox::IdentityFor(n.exit_address).ip;
    }
    return std::string();
  };
  const std::string direct = sandbox::IdentityFor("127.0.0.1").ip;

  pid_t pid = rig_.Launch();
  ASSERT_TRUE(PageUp()) << Outputs() << rig_.Stacks(pid);
  ASSERT_TRUE(Rig::WaitFor([&] { return Phase() == "need_login"; })) << Phase();

  // Sign in through the form, as typed.
  rig_.Eval(fmt::format(
      "document.getElementById('email').value = '{}';"
      "document.getElementById('password').value = '{}';"
      "document.getElementById('btn-submit').click()",
      sandbox::kDemoEmail, sandbox::kDemoPassword));
  ASSERT_TRUE(Rig::WaitFor([&] { return Phase() == "ready"; })) << Phase() << rig_.LogText();
  auto signed_in = rig_.PageState();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ((*signed_in)["account"].value("email", ""), sandbox::kDemoEmail);
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn) << "signing in touched the proxy";
  // Disconnected, the page names the direct path's address.
  EXPECT_TRUE(Rig::WaitFor([&] { return shown_exit().find(direct) != std::string::npos; }, 30s))
      << shown_exit();

  // Connect: the proxy store points at the core, and the exit address is
  // the selected node's.
  rig_.Eval("document.getElementById('connect-btn').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Conn() == "connected"; })) << Conn() << rig_.LogText();
  ASSERT_TRUE(ProxyAtCore()) << rig_.ProxySummary();
  ASSERT_FALSE(rig_.Cores().empty());
  ASSERT_TRUE(Rig::WaitFor([&] { return group().value("now", "") != "" && !group().value("offline", false); }))
      << group().dump();
  const std::string first = group().value("now", "");
  std::string first_exit = exit_of(first);
  if (first_exit.empty()) {
    // An automatic group is selected: its pick is one of the live nodes.
    EXPECT_TRUE(Rig::WaitFor([&] {
      std::string t = shown_exit();
      return t.starts_with("出口 ") && t.find(direct) == std::string::npos;
    }, 30s)) << shown_exit();
  } else {
    EXPECT_TRUE(Rig::WaitFor([&] { return shown_exit().find(first_exit) != std::string::npos; }, 30s))
        << first << " -> " << first_exit << ", shown: " << shown_exit();
  }
  EXPECT_EQ(shown_exit().find(direct), std::string::npos) << shown_exit();
  // What the desktop's settings send leaves through the core and that node.
  std::string via = ExitViaDesktopProxy();
  ASSERT_FALSE(via.empty()) << "nothing answered at " << rig_.ProxySummary();
  EXPECT_NE(via, direct);
  // The page shows where the traffic leaves now. The automatic group may
  // move to a faster node after the connect's check, when the core's own
  // first test round lands: the client then looks the address up again by
  // itself.
  EXPECT_TRUE(Rig::WaitFor([&] {
    via = ExitViaDesktopProxy();
    return !via.empty() && shown_exit().find(via) != std::string::npos;
  }, 30s)) << via << " vs " << shown_exit();

  // Select another live node from the list: the exit address follows.
  rig_.Eval("document.getElementById('tab-nodes').click()");
  std::string second;
  const auto listed = group();
  for (const auto& n : listed["nodes"]) {
    std::string name = n.value("name", "");
    std::string ip = exit_of(name);
    if (name != first && !ip.empty() && ip != first_exit && shown_exit().find(ip) == std::string::npos) {
      second = name;
      break;
    }
  }
  ASSERT_FALSE(second.empty()) << listed.dump();
  const std::string before_switch = shown_exit();
  rig_.Eval(fmt::format("document.querySelector('#nodes-list .node[data-name=\"{}\"] .node-name').click()",
                        second));
  EXPECT_TRUE(Rig::WaitFor([&] { return group().value("now", "") == second; }, 30s)) << group().dump();
  EXPECT_TRUE(Rig::WaitFor([&] { return shown_exit().find(exit_of(second)) != std::string::npos; }, 30s))
      << second << " -> " << exit_of(second) << ", shown: " << shown_exit();
  EXPECT_NE(shown_exit(), before_switch);
  EXPECT_TRUE(ProxyAtCore()) << "a node change touched the proxy";
  EXPECT_EQ(ExitViaDesktopProxy(), exit_of(second));

  // Test all: every live node gets a delay, the dead one is marked unusable.
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto s = rig_.PageState();
    return s && s->value("test_cooldown", 0) == 0 && !s->value("testing", false);
  })) << rig_.PageState().value_or(nlohmann::json()).dump();
  rig_.Eval("document.getElementById('btn-test-all').click()");
  EXPECT_TRUE(Rig::WaitFor([&] {
    auto s = rig_.PageState();
    return s && (s->value("testing", false) || s->value("test_cooldown", 0) > 0);
  }, 10s));
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto s = rig_.PageState();
    return s && !s->value("testing", false);
  }));
  const auto tested = group();
  for (const auto& n : tested["nodes"]) {
    std::string name = n.value("name", "");
    bool live = !exit_of(name).empty();
    bool known = std::ranges::any_of(rig_.Sandbox().nodes(), [&](const auto& x) { return x.name == name; });
    if (!known) continue;  // the group's own entries
    SCOPED_TRACE(name);
    EXPECT_EQ(n.value("usable", !live), live) << n.dump();
    if (live) {
      EXPECT_GT(n.value("delay_ms", 0), 0) << n.dump();
    }
  }
  EXPECT_EQ(group().value("now", ""), second) << "testing changed the selection";

  // Disconnect: the user's own proxy is back exactly and the core is gone.
  rig_.Eval("document.getElementById('tab-home').click(); document.getElementById('connect-btn').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return Conn() == "disconnected"; })) << Conn();
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
  EXPECT_TRUE(Rig::WaitFor([&] { return rig_.Cores().empty(); }, 10s));

  // Quit: the client ends cleanly and nothing of ours runs on.
  rig_.Eval("goQuit()");
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0) << Outputs();
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
  EXPECT_TRUE(Rig::WaitFor([&] { return rig_.Ours().empty(); }, 10s));
  std::string log = rig_.LogText();
  EXPECT_NE(log.find("msg=已退出"), std::string::npos) << log;
}

TEST_F(ClientE2ETest, TerminationSignalsWhileConnectedRestoreTheProxyBeforeExit) {
  // kill, Ctrl-C in a terminal, and the session's end (SIGHUP): each runs the
  // clean-up on the main loop and exits 0.
  SeedConnectable();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = StartConnected();
    ASSERT_TRUE(ProxyAtCore()) << rig_.ProxySummary();
    ASSERT_FALSE(rig_.Cores().empty());
    kill(pid, sig);
    EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
    EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
    EXPECT_TRUE(rig_.Cores().empty());
    std::string log = rig_.LogText();
    EXPECT_NE(log.find("msg=正在清理"), std::string::npos);
    EXPECT_NE(log.find("msg=已退出"), std::string::npos);
  }
}

TEST_F(ClientE2ETest, KeyfileSettingsFollowEveryConnectAndDisconnect) {
  // GLib's keyfile backend reloads its file on the client's main loop while
  // the connect and disconnect tasks write it; each switch must still land
  // and read back.
  rig_.UseKeyfileSettings();
  SeedConnectable();
  pid_t pid = StartConnected();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ProxyAtCore()) << rig_.ProxySummary() << rig_.LogText();
    rig_.Eval("goDisconnect()");
    ASSERT_TRUE(Rig::WaitFor([&] { return Conn() == "disconnected"; })) << Conn();
    EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
    rig_.Eval("goConnect()");
    ASSERT_TRUE(Rig::WaitFor([&] { return Conn() == "connected"; })) << rig_.LogText();
  }
  rig_.Eval("goQuit()");
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0) << Outputs();
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
  EXPECT_EQ(rig_.LogText().find("读回"), std::string::npos) << rig_.LogText();
}

TEST_F(ClientE2ETest, AKilledClientLeavesNoCoreAndTheProxyIsRepaired) {
  // kill -9 gives the client no chance to clean up: the core must die with
  // it, and the stale proxy is repaired by a cleanup run or by the next
  // start, which says so in its log.
  SeedConnectable();
  struct Repair {
    std::string name;
    std::vector<std::string> args;
    std::string logged;
  } repairs[] = {
      {"cleanup run", {"cleanup"}, ""},
      {"next start", {}, "msg=已恢复上次未正常退出留下的系统代理设置"},
  };
  for (const auto& r : repairs) {
    SCOPED_TRACE(r.name);
    pid_t pid = StartConnected();
    ASSERT_TRUE(ProxyAtCore());
    kill(pid, SIGKILL);
    ASSERT_EQ(rig_.WaitExit(pid, 10s), 128 + SIGKILL);
    EXPECT_TRUE(Rig::WaitFor([&] { return rig_.Cores().empty(); }, 10s));
    ASSERT_TRUE(ProxyAtCore()) << "the killed client left nothing to repair";

    pid_t fix = rig_.Launch(r.args);
    if (r.args.empty()) {
      EXPECT_TRUE(Rig::WaitFor([&] { return rig_.ProxySummary() == kUsersOwn; }, 30s));
      EXPECT_TRUE(Rig::WaitFor(
          [&] { return rig_.LogText().find(r.logged) != std::string::npos; }, 10s));
      kill(fix, SIGTERM);
    }
    EXPECT_EQ(rig_.WaitExit(fix, 30s), 0);
    EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
  }
}

TEST_F(ClientE2ETest, DiagnosticReportLeavesTheSecretsOut) {
  // Exported from the page of a connected client: the report is written
  // (to the Desktop folder when there is one) and holds none of the account's
  // e-mail, the panel's address, the subscription token or the relay's
  // password, though the state, the logs and the profile carried them.
  SeedConnectable();
  fs::create_directories(rig_.Home() / "Desktop");
  pid_t pid = StartConnected();
  // The page is told the path, to keep on screen.
  auto answer = rig_.Ask("goExportDiagnostics().then((r) => r.path)");
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(rig_.Home() / "Desktop")) {
    if (e.path().filename().string().starts_with("velquora-diag-")) reports.push_back(e.path());
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(answer, reports[0].string());
  std::ifstream in(reports[0]);
  std::string report((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(report.find("0.6.4"), std::string::npos) << report;
  EXPECT_NE(report.find("connected"), std::string::npos) << report;
  auto panel = rig_.Sandbox().PanelURL();
  for (const std::string& secret :
       {std::string("demo@velquora.test"), panel.substr(panel.find("//") + 2),
        rig_.SubscriptionToken(), rig_.Sandbox().DNSRelayPassword()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in\n" << report;
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
}

TEST_F(ClientE2ETest, CleanupRunWithNothingToRepairChangesNothing) {
  rig_.SetUsersOwnProxy();
  pid_t pid = rig_.Launch({"/Cleanup"});
  EXPECT_EQ(rig_.WaitExit(pid, 20s), 0);
  EXPECT_EQ(rig_.ProxySummary(), kUsersOwn);
  EXPECT_FALSE(fs::exists(rig_.DataDir() / "sysproxy.json"));
}

TEST_F(ClientE2ETest, SecondLaunchHandsOverAndExitsZero) {
  pid_t first = rig_.Launch({"--minimized"});
  ASSERT_TRUE(PageUp());
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"tray"}}) {
    pid_t second = rig_.Launch(args, {"XDG_ACTIVATION_TOKEN=e2e-token"});
    EXPECT_EQ(rig_.WaitExit(second, 20s), 0);
  }
  EXPECT_FALSE(rig_.WaitExit(first, 0ms).has_value()) << "the first copy went away";
  // Only the first copy started (a second start would log it again).
  std::string log = rig_.LogText();
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("msg=启动 ", at)) != std::string::npos; ++at) starts++;
  EXPECT_EQ(starts, 1u) << log;
  kill(first, SIGTERM);
  EXPECT_EQ(rig_.WaitExit(first, 30s), 0);
}

TEST_F(ClientE2ETest, BadStartsEndWithTheirMessage) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::vector<std::string> env;
    int status;
    std::string says;  // on standard error, first line of the box
  } cases[] = {
      // With a display the error box waits for the user; without one the
      // text is still on standard error and the process ends at once.
      {"dead display", nullptr, {"DISPLAY=:64999"}, 1, "无法创建窗口\n\nui: "},
      {"data directory is a file",
       [](Rig& r) {
         fs::remove_all(r.DataDir());
         std::ofstream(r.DataDir()) << "x";
       },
       {"DISPLAY"}, 1, "无法确定数据目录\n\npaths: 创建目录 "},
      {"core folder cannot take the payload",
       [](Rig& r) {
         fs::remove_all(r.DataDir());
         fs::create_directories(r.DataDir() / "core" / "mihomo" / "x");
       },
       {"DISPLAY"}, 1, "无法释放程序组件\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(rig_);
    pid_t pid = rig_.Launch({}, c.env);
    auto status = rig_.WaitExit(pid, 30s);
    EXPECT_EQ(status, c.status);
    if (status != c.status) rig_.Reap(pid);
    std::string all = Outputs();
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    for (const auto& e : fs::directory_iterator(rig_.Home())) {
      if (e.path().extension() == ".out") fs::remove(e.path());
    }
    fs::remove_all(rig_.DataDir());
  }
}

TEST_F(ClientE2ETest, DamagedStateFilesAreTreatedAsAbsent) {
  // A settings file and a credentials file that cannot be read: the client
  // starts, logs the damage and asks for a sign-in.
  ASSERT_TRUE(rig_.StartSandbox());
  fs::create_directories(rig_.DataDir());
  std::ofstream(rig_.DataDir() / "settings.json") << "{\"mode\": \"tun\", ";
  std::ofstream(rig_.DataDir() / "credentials.dat") << "\x01\x02 not protected data";
  pid_t pid = rig_.Launch();
  ASSERT_TRUE(PageUp());
  EXPECT_TRUE(Rig::WaitFor([&] { return Phase() == "need_login"; })) << Phase();
  auto s = rig_.PageState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value("mode", ""), "proxy");
  kill(pid, SIGTERM);
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
}

}  // namespace
}  // namespace velquora::e2e
