// The diagnostic report of a real session, end to end: a user signs in
// through the form, connects, turns on remote DNS through the relay, and
// exports the report from the page. The report is what a user pastes into a
// public ticket, so it is searched for every secret the session handled:
// the account's e-mail and password, its subscription token, the
// subscription URL's path and query, the session value, the relay's and the
// nodes' user names and passwords, the panel's address, the exit addresses
// the nodes left from and the home folder. It must still read as a report: the
// version, the connection, the node names and the log's own messages stay.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/url.h"
#include "e2e/rig.h"
#include "store/store.h"
#include "support/cannot_run.h"

namespace velquora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExportE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.Unusable().empty()) VQ_CANNOT_RUN() << rig_.Unusable();
  }
  std::string StateValue(const char* key) {
    auto s = rig_.PageState();
    return s && s->contains(key) && (*s)[key].is_string() ? (*s)[key].get<std::string>() : "";
  }
  Rig rig_;
};

TEST_F(ExportE2ETest, ReportOfASignedInConnectedSessionHoldsNoSecret) {
  ASSERT_TRUE(rig_.StartSandbox());
  const std::string panel = rig_.Sandbox().PanelURL();
  const std::string panel_host = panel.substr(panel.find("//") + 2);
  fs::create_directories(rig_.Home() / "Desktop");
  pid_t pid = rig_.Launch();
  ASSERT_TRUE(rig_.WaitPageUp()) << rig_.Stacks(pid);
  ASSERT_TRUE(Rig::WaitFor([&] { return StateValue("phase") == "need_login"; }));

  // A mistyped password first (a failed sign-in is logged), then the right
  // one as typed; connect, and use the relay for DNS.
  const std::string wrong_password = "Wr0ng-Passw0rd!";
  auto refused = rig_.Ask(fmt::format("goLogin('{}', '{}')", sandbox::kDemoEmail, wrong_password));
  ASSERT_TRUE(refused && refused->starts_with("rejected: ")) << refused.value_or("(no answer)");
  rig_.Eval(fmt::format(
      "document.getElementById('email').value = '{}';"
      "document.getElementById('password').value = '{}';"
      "document.getElementById('btn-submit').click()",
      sandbox::kDemoEmail, sandbox::kDemoPassword));
  ASSERT_TRUE(Rig::WaitFor([&] { return StateValue("phase") == "ready"; })) << rig_.LogText();
  rig_.Eval("document.getElementById('connect-btn').click()");
  ASSERT_TRUE(Rig::WaitFor([&] { return StateValue("conn") == "connected"; })) << rig_.LogText();
  EXPECT_EQ(rig_.Ask("goSetRemoteDNS(true)", 60s), "null") << rig_.LogText();
  // A delay test of every node, so the core's log carries its dials.
  rig_.Eval("goTestAll()");
  ASSERT_TRUE(Rig::WaitFor([&] {
    auto s = rig_.PageState();
    return s && !s->value("testing", false);
  }));

  // A refresh the panel refuses (expired plan, as the panel says it): the
  // failure is logged with its details.
  const std::string panel2 = rig_.Sandbox().PanelURL2();
  rig_.Sandbox().panel().RefuseSubscriptionHost(panel_host, true);
  rig_.Sandbox().panel().RefuseSubscriptionHost(panel2.substr(panel2.find("//") + 2), true);
  auto refresh = rig_.Ask("goRefreshSubscription()", 60s);
  EXPECT_TRUE(refresh && refresh->starts_with("rejected: ")) << refresh.value_or("(no answer)");
  rig_.Sandbox().panel().RefuseSubscriptionHost("", false);

  // The export answers with where it wrote the report.
  auto exported = rig_.Ask("goExportDiagnostics().then((r) => r.path)");
  ASSERT_TRUE(exported) << rig_.LogText();
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(rig_.Home() / "Desktop")) {
    if (e.path().filename().string().starts_with("velquora-diag-")) reports.push_back(e.path());
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(fs::path(*exported), reports[0]);
  std::ifstream in(reports[0]);
  const std::string report((std::istreambuf_iterator<char>(in)), {});

  // What the session handled, from the client's own store and the sandbox.
  store::Store st(rig_.DataDir().string());
  auto creds = st.LoadCredentials();
  ASSERT_TRUE(creds && creds->Valid());
  auto cached = st.LoadSubscription();
  ASSERT_TRUE(cached);
  auto sub_url = base::ParseURL(cached->Meta.SourceURL);
  ASSERT_TRUE(sub_url) << cached->Meta.SourceURL;
  struct Secret {
    std::string what, value;
  };
  std::vector<Secret> secrets = {
      {"e-mail", sandbox::kDemoEmail},
      {"password", sandbox::kDemoPassword},
      {"mistyped password", wrong_password},
      {"subscription token", creds->SubscribeToken},
      {"session value", creds->AuthHeader},
      {"subscription URL path and query", sub_url->Path + "?" + sub_url->RawQuery},
      {"DNS relay user", rig_.Sandbox().DNSRelayUser()},
      {"DNS relay password", rig_.Sandbox().DNSRelayPassword()},
      {"panel address", panel_host},
      // The home folder names the user's login (here the rig's private home).
      {"home folder", rig_.Home().string()},
  };
  for (const auto& n : rig_.Sandbox().nodes()) {
    if (!n.user.empty()) secrets.push_back({"node user of " + n.name, n.user});
    if (!n.password.empty()) secrets.push_back({"node password of " + n.name, n.password});
    if (!n.exit_address.empty())
      secrets.push_back({"exit address of " + n.name, sandbox::IdentityFor(n.exit_address).ip});
  }
  secrets.push_back({"direct exit address", sandbox::IdentityFor("127.0.0.1").ip});
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.value.empty()) << s.what;
    EXPECT_EQ(report.find(s.value), std::string::npos) << s.what << " (" << s.value << ") in\n" << report;
  }

  // Still a report a support engineer can read.
  for (std::string_view kept : {"客户端版本 : 0.6.4", "连接状态   : connected", "远程 DNS    : 开启",
                                "应用日志", "内核日志", "<IP1>", "脱敏统计"}) {
    EXPECT_NE(report.find(kept), std::string::npos) << kept << " missing in\n" << report;
  }
  for (const auto& n : rig_.Sandbox().nodes()) {
    EXPECT_NE(report.find(n.name), std::string::npos) << n.name << " missing in\n" << report;
  }

  kill(pid, SIGTERM);
  EXPECT_EQ(rig_.WaitExit(pid, 30s), 0);
}

}  // namespace
}  // namespace velquora::e2e
