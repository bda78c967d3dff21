// The whole sandbox, started on system-picked ports, spoken to by curl over
// HTTPS that trusts the sandbox's own CA.
#include "sandbox/sandbox.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "buildinfo/buildinfo.h"
#include "endpoint/distribution.h"
#include "platform/process.h"
#include "sandbox/test_curl.h"
#include "support/temp_dir.h"

namespace velquora::sandbox {
namespace {

using nlohmann::json;
using testing::Curl;

// A client of the panel at `panel` whose TLS trusts only `ca`.
class PanelClient {
 public:
  // A new client sends no Authorization header; API calls that need an account must come after
  // SignIn.
  PanelClient(std::string panel, std::string pages, std::string ca)
      : panel_(std::move(panel)), pages_(std::move(pages)), ca_(std::move(ca)) {}

  // The HTTP status and body of one API call; form fields as "k=v".
  std::pair<int, std::string> Call(const std::string& method, const std::string& route,
                                   const std::vector<std::string>& form = {}) {
    // The -w text puts the status on a line of its own after the body, so `{"data":1}` with status
    // 200 arrives as `{"data":1}`, a newline and `200`, and is split at that newline below.
    std::vector<std::string> args = {"--cacert", ca_, "-w", "\n%{http_code}", "-X", method};
    if (!auth_.empty()) args.insert(args.end(), {"-H", "Authorization: " + auth_});
    // curl encodes what follows the first "=", so values may hold characters such as "@" or "&",
    // while the key must already be plain.
    for (const auto& f : form) args.insert(args.end(), {"--data-urlencode", f});
    args.push_back(panel_ + "/api/v1/" + route);
    auto [code, out] = Curl(args);
    // curl runs without --fail, so an HTTP 400 or 500 still exits with 0. A non-zero code here
    // means that the transfer itself failed, for example in TLS or by time-out.
    EXPECT_EQ(code, 0) << route << ": " << out;
    // The search runs from the end because the body may contain newlines of its own; the last one
    // is the one -w added.
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  // The "data" of a successful envelope; fails the test otherwise.
  json Data(const std::string& method, const std::string& route, const std::vector<std::string>& form = {}) {
    // Use Call instead where a refusal is expected, because a status other than 200 is recorded as
    // a failure here.
    auto [status, body] = Call(method, route, form);
    EXPECT_EQ(status, 200) << method << " " << route << ": " << body;
    // With exceptions off, text that is not JSON gives a discarded value; it is not an object, so
    // it takes the failure branch below instead of throwing.
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("data")) {
      // ASSERT macros need a function returning void, so the failure is recorded by hand and a
      // null is returned. The caller runs on: comparing a field of that null merely fails, but
      // converting it to a string or number throws.
      ADD_FAILURE() << route << ": " << body;
      return nullptr;
    }
    return j["data"];
  }
  void SignIn(const std::string& email, const std::string& password = kDemoPassword) {
    // The old token is dropped first, so the login request goes out without it and a failed login
    // cannot leave later calls running as the previous account.
    auth_.clear();
    json d = Data("POST", "passport/auth/login", {"email=" + email, "password=" + password});
    auth_ = d.is_object() ? d.value("auth_data", "") : "";
    // This ends SignIn only, not the calling test; the calls after it then run without a token.
    ASSERT_FALSE(auth_.empty());
  }
  // Takes raw curl arguments and adds neither the CA nor the token, as the pages are plain HTTP.
  // curl's exit code is not checked: without an HTTP response, curl writes 000 and the status
  // comes back as 0.
  std::pair<int, std::string> Page(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    auto [code, out] = Curl(all);
    size_t nl = out.rfind('\n');
    return {nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  const std::string& pages() const { return pages_; }
  const std::string& ca() const { return ca_; }
  const std::string& panel() const { return panel_; }

 private:
  // auth_ holds the complete value of the Authorization header as the login returned it.
  std::string panel_, pages_, ca_, auth_;
};

// Every route of the panel and the pages, in the order a user meets them:
// sign-in, account, shop, an order paid on the payment page, gift cards,
// registration with the code from the outbox, password reset.
void AnswersEveryRoute(PanelClient& c) {
  // These two calls come before the first SignIn, so they also show that the guest routes answer
  // without a token.
  EXPECT_EQ(c.Data("GET", "guest/comm/config")["is_email_verify"], 1);
  EXPECT_FALSE(c.Data("GET", "client/app/getVersion")["windows_version"].get<std::string>().empty());

  c.SignIn(kDemoEmail);
  json info = c.Data("GET", "user/info");
  EXPECT_EQ(info["email"], kDemoEmail);
  EXPECT_EQ(info["plan_id"], 1);
  json sub = c.Data("GET", "user/getSubscribe");
  std::string sub_url = sub["subscribe_url"];
  // "-D -" prints the response headers while the body is thrown away. No Authorization header is
  // sent: the subscription URL has to work on its own.
  auto [code, headers] = Curl({"--cacert", c.ca(), "-D", "-", "-o", "/dev/null", sub_url});
  EXPECT_NE(headers.find("subscription-userinfo: upload="), std::string::npos) << headers;
  EXPECT_NE(headers.find("profile-update-interval: 24"), std::string::npos) << headers;

  json plans = c.Data("GET", "user/plan/fetch");
  ASSERT_TRUE(plans.is_array());
  std::set<std::string> cycles;
  for (const auto& p : plans) {
    for (auto& [k, v] : p.items()) {
      // A price that is not a number, such as null, does not count as on sale. The set merges the
      // plans, so a cycle offered by several of them counts once.
      if (k.ends_with("_price") && v.is_number()) cycles.insert(k);
    }
  }
  EXPECT_EQ(cycles.size(), 8u) << "every billing cycle, reset_price included, is on sale";
  EXPECT_EQ(c.Data("GET", "user/plan/fetch?id=2")["name"], "标准版");
  EXPECT_EQ(c.Data("GET", "user/order/getPaymentMethod").size(), 2u);

  std::string trade = c.Data("POST", "user/order/save", {"plan_id=1", "period=month_price"});
  // This must come while the first order is unpaid, as it is the pending order that causes the
  // refusal.
  EXPECT_EQ(c.Call("POST", "user/order/save", {"plan_id=1", "period=year_price"}).first, 400)
      << "a second pending order is refused";
  std::string pay_url = c.Data("POST", "user/order/checkout", {"trade_no=" + trade, "method=1"});
  ASSERT_TRUE(pay_url.starts_with(c.pages() + "/pay?trade_no=")) << pay_url;
  auto [page_status, page] = c.Page({pay_url});
  EXPECT_EQ(page_status, 200);
  EXPECT_NE(page.find("action=\"/pay/confirm\""), std::string::npos) << page;
  // The check route answers 0 while the order is unpaid and 3 once the payment page has confirmed
  // it; the cancelled order further down gives 2.
  EXPECT_EQ(c.Data("GET", "user/order/check?trade_no=" + trade), 0);
  // The -d option makes curl send a POST, as the form on the payment page would.
  auto [paid_status, paid] = c.Page({"-d", "trade_no=" + trade, c.pages() + "/pay/confirm"});
  EXPECT_EQ(paid_status, 200) << paid;
  EXPECT_EQ(c.Data("GET", "user/order/check?trade_no=" + trade), 3);
  EXPECT_EQ(c.Page({"-d", "trade_no=" + trade, c.pages() + "/pay/confirm"}).first, 409)
      << "a paid order cannot be paid again";
  json orders = c.Data("GET", "user/order/fetch");
  ASSERT_FALSE(orders.empty());
  // The order just made has to be the first in the list, whatever older orders the demo account
  // has.
  EXPECT_EQ(orders[0]["trade_no"], trade);

  // Possible only because the first order is paid by now. Cancelling this one leaves the account
  // with no pending order.
  std::string second = c.Data("POST", "user/order/save", {"plan_id=2", "period=reset_price"});
  EXPECT_EQ(c.Data("POST", "user/order/cancel", {"trade_no=" + second}), true);
  EXPECT_EQ(c.Data("GET", "user/order/check?trade_no=" + second), 2);

  EXPECT_EQ(c.Data("POST", "user/gift-card/check", {"code=SANDBOX-BALANCE"})["can_redeem"], true);
  EXPECT_EQ(c.Data("POST", "user/gift-card/check", {"code=SANDBOX-USED"})["can_redeem"], false);
  c.Data("POST", "user/gift-card/redeem", {"code=SANDBOX-BALANCE"});
  // An exact balance, so these steps need a sandbox in which the card has not been redeemed yet;
  // running the function twice against the same state would fail.
  EXPECT_EQ(c.Data("GET", "user/info")["balance"], 2000);
  EXPECT_EQ(c.Call("POST", "user/gift-card/redeem", {"code=SANDBOX-BALANCE"}).first, 400);

  // Registration: the code appears in the outbox and only that code works.
  c.Data("POST", "passport/comm/sendEmailVerify", {"email=new@velquora.test"});
  auto [outbox_status, outbox] = c.Page({c.pages() + "/outbox"});
  EXPECT_EQ(outbox_status, 200);
  size_t at = outbox.find("new@velquora.test");
  ASSERT_NE(at, std::string::npos) << outbox;
  // The search starts at the address, so the code belongs to that mail. size() counts bytes: the
  // label is four characters of three bytes in UTF-8 and a space, 13 in all, and the six digits
  // follow.
  size_t code_at = outbox.find("验证码是 ", at) + std::string("验证码是 ").size();
  std::string email_code = outbox.substr(code_at, 6);
  // The wrong code is tried first: its refusal must not use up the real one, which the next call
  // registers with.
  EXPECT_EQ(c.Call("POST", "passport/auth/register",
                   {"email=new@velquora.test", "password=pw123456", "email_code=000000"})
                .first,
            400);
  c.Data("POST", "passport/auth/register",
         {"email=new@velquora.test", "password=pw123456", "email_code=" + email_code});
  c.SignIn("new@velquora.test", "pw123456");
  EXPECT_TRUE(c.Data("GET", "user/info")["plan_id"].is_null());
  // The second and last mail of this function. The test that counts announcements expects exactly
  // two, so a further mail here changes that number.
  c.Data("POST", "passport/comm/sendEmailVerify", {"email=new@velquora.test"});
  outbox = c.Page({c.pages() + "/outbox"}).second;
  code_at = outbox.find("验证码是 ") + std::string("验证码是 ").size();  // newest first
  c.Data("POST", "passport/auth/forget",
         {"email=new@velquora.test", "password=changed1", "email_code=" + outbox.substr(code_at, 6)});
  // Signing in with the new password proves that the reset took effect, not merely that the route
  // answered.
  c.SignIn("new@velquora.test", "changed1");
}

// One running sandbox with its own temporary directory. dir is declared before sb and so is
// destroyed after it: the sandbox stops while its files still exist.
struct Fixture {
  velquora::testing::TempDir dir;
  std::unique_ptr<Sandbox> sb;
  std::vector<std::string> announced;
  std::mutex mu;

  explicit Fixture(const std::string& state_file = "") { Restart(state_file); }
  // Stops the running sandbox before starting the next on the same state directory. It is separate
  // from the constructor because ASSERT macros cannot be used in one. Lines already announced are
  // kept across a restart.
  void Restart(const std::string& state_file = "") {
    sb.reset();
    SandboxOptions o;
    // The system picks the ports, so they may differ after each start and tests can run side by
    // side.
    o.port_base = 0;
    o.state_dir = dir / "state";
    o.state_file = state_file;
    // The callback captures this, so the fixture must stay where it was built; the mutex member
    // already prevents moving it. The lock is there because lines may be announced from another
    // thread while a test reads them.
    o.announce = [this](const std::string& line) {
      std::lock_guard lock(mu);
      announced.push_back(line);
    };
    auto started = Sandbox::Start(o);
    ASSERT_TRUE(started) << started.error().text();
    sb = std::move(*started);
  }
  // The client copies the addresses of the sandbox running now. After Restart a new client is
  // needed, as the old one may point to ports that are gone.
  PanelClient Client() { return PanelClient(sb->PanelURL(), sb->PagesURL(), sb->tls().ca_file.string()); }
};

TEST(Sandbox, AnswersEveryRouteAndAnnouncesEmailCodes) {
  Fixture f;
  PanelClient c = f.Client();
  AnswersEveryRoute(c);
  std::lock_guard lock(f.mu);
  // One line for the registration code and one for the password reset code.
  ASSERT_EQ(f.announced.size(), 2u);
  EXPECT_NE(f.announced[0].find("new@velquora.test"), std::string::npos);
}

TEST(Sandbox, TheSecondPanelAddressIsTheSamePanel) {
  Fixture f;
  PanelClient second(f.sb->PanelURL2(), f.sb->PagesURL(), f.sb->tls().ca_file.string());
  second.SignIn(kDemoEmail);
  EXPECT_EQ(second.Data("GET", "user/info")["email"], kDemoEmail);
}

TEST(Sandbox, DemoAccountsAreInTheirAccessStates) {
  Fixture f;
  PanelClient c = f.Client();
  int64_t now = std::time(nullptr);
  c.SignIn("noplan@velquora.test");
  EXPECT_TRUE(c.Data("GET", "user/getSubscribe")["plan_id"].is_null());
  c.SignIn("expired@velquora.test");
  EXPECT_LT(c.Data("GET", "user/getSubscribe")["expired_at"].get<int64_t>(), now);
  c.SignIn("nearlyout@velquora.test");
  json s = c.Data("GET", "user/getSubscribe");
  // What is left is the allowance minus upload and download. It must be above zero but below 1 <<
  // 30, which is 1,073,741,824, so the account is nearly out yet not over its limit.
  int64_t left = s["transfer_enable"].get<int64_t>() - s["u"].get<int64_t>() - s["d"].get<int64_t>();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, int64_t{1} << 30);
  // A banned account can still sign in; the ban shows in the account data, not as a refused login.
  c.SignIn("banned@velquora.test");
  EXPECT_EQ(c.Data("GET", "user/info")["banned"], 1);
}

TEST(Sandbox, SignInLockAndFaults) {
  Fixture f;
  PanelClient c = f.Client();
  std::vector<std::string> wrong = {std::string("email=") + kDemoEmail, "password=wrong"};
  // Four wrong tries, i from 1 to 4, get the plain "wrong password" answer. The fifth, after the
  // loop, gets the lock message instead.
  for (int i = 1; i < 5; ++i) {
    auto [status, body] = c.Call("POST", "passport/auth/login", wrong);
    EXPECT_EQ(status, 400);
    EXPECT_NE(body.find("邮箱或密码错误"), std::string::npos) << body;
  }
  auto [status, body] = c.Call("POST", "passport/auth/login", wrong);
  EXPECT_NE(body.find("请 60 分钟后再试"), std::string::npos) << body;
  // Locked: even the right password is refused until the hour is over.
  body = c.Call("POST", "passport/auth/login", {std::string("email=") + kDemoEmail,
                                               std::string("password=") + kDemoPassword})
             .second;
  EXPECT_NE(body.find("分钟后再试"), std::string::npos) << body;

  struct Case {
    const char* fault;
    int status;
    const char* text;
  } cases[] = {{"login500", 500, ""}, {"login-later", 400, "稍后再试"}};
  // Another account is used from here on because the demo account is now locked, which would hide
  // the effect of the faults.
  std::vector<std::string> right = {"email=noplan@velquora.test", std::string("password=") + kDemoPassword};
  for (const auto& k : cases) {
    auto [set, _] = c.Page({"-d", std::string("name=") + k.fault, "-d", "on=1", c.pages() + "/control/fault"});
    ASSERT_EQ(set, 200);
    auto [st, b] = c.Call("POST", "passport/auth/login", right);
    EXPECT_EQ(st, k.status) << k.fault;
    EXPECT_NE(b.find(k.text), std::string::npos) << b;
    c.Page({"-d", std::string("name=") + k.fault, "-d", "on=0", c.pages() + "/control/fault"});
    // The same login has to succeed once the fault is off, which shows that the fault alone caused
    // the refusal.
    EXPECT_EQ(c.Call("POST", "passport/auth/login", right).first, 200) << k.fault << " switched off";
  }
  EXPECT_EQ(c.Page({"-d", "name=nonsense", "-d", "on=1", c.pages() + "/control/fault"}).first, 400);

  // A stalled sign-in: the client's own time-out ends it, the sandbox stops anyway.
  f.sb->panel().SetFault(Fault::LoginStall, true);
  // This --max-time comes after the 20 seconds set in Curl and replaces them. Exit code 28 is
  // curl's time-out. The fault stays on, so the fixture is torn down with it active.
  auto [code, out] = Curl({"--cacert", c.ca(), "--max-time", "1", "-d", "email=a", c.panel() + "/api/v1/passport/auth/login"});
  EXPECT_EQ(code, 28) << out;
}

TEST(Sandbox, SubscriptionHeadersRefusalsAndTrafficThroughTheNodes) {
  Fixture f;
  PanelClient c = f.Client();
  c.SignIn(kDemoEmail);
  std::string url = c.Data("GET", "user/getSubscribe")["subscribe_url"];
  // Returns the header from its name up to the carriage return that ends the line, or nothing when
  // the header is absent. The test compares whole lines, so a change in any figure shows.
  auto userinfo = [&]() {
    auto [code, out] = Curl({"--cacert", c.ca(), "-D", "-", "-o", "/dev/null", url});
    size_t at = out.find("subscription-userinfo: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\r', at) - at);
  };
  std::string before = userinfo();
  ASSERT_FALSE(before.empty());
  auto [code, profile] = Curl({"--cacert", c.ca(), url});
  // The body must equal the sandbox's own profile byte for byte.
  EXPECT_EQ(profile, f.sb->Profile());
  EXPECT_NE(profile.find("type: url-test"), std::string::npos);
  EXPECT_NE(profile.find("失效节点"), std::string::npos);

  // Every live node exits from its own address; the dead one refuses.
  for (const NodeInfo& n : f.sb->nodes()) {
    std::string proxy = (n.type == "http" ? "http://127.0.0.1:" : "socks5://127.0.0.1:") + std::to_string(n.port);
    // With --proxytunnel curl asks an HTTP proxy for a CONNECT tunnel even when the target is
    // plain HTTP, instead of sending it the request to forward.
    std::vector<std::string> args = {"--proxy", proxy, "--proxytunnel"};
    if (!n.user.empty()) args.insert(args.end(), {"--proxy-user", n.user + ":" + n.password});
    args.push_back(f.sb->echo().URL() + "/ip");
    auto [rc, out] = Curl(args);
    // A node without an exit address is the one expected to fail, so there is no answer to parse.
    if (n.exit_address.empty()) {
      EXPECT_NE(rc, 0) << n.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << n.name << ": " << out;
    EXPECT_EQ(json::parse(out)["ip"], IdentityFor(n.exit_address).ip) << n.name;
  }
  // The relays must stop before the figures are read again. The subscription is fetched straight
  // from the panel, so it still works without them.
  for (const auto& r : f.sb->relays()) r->Stop();  // the counts are in
  EXPECT_NE(userinfo(), before) << "traffic through the nodes moves the figures";

  f.sb->panel().RefuseSubscriptionHost("127.0.0.1:" + url.substr(url.rfind(':') + 1, url.find('/', 8) - url.rfind(':') - 1), true);
  auto [rc, refused] = Curl({"--cacert", c.ca(), "-o", "/dev/null", "-w", "%{http_code}", url});
  EXPECT_EQ(refused, "403");
  // The refusal is lifted first, so that the empty result below comes from the missing header and
  // not from a 403.
  f.sb->panel().RefuseSubscriptionHost("", false);
  f.sb->panel().SetFault(Fault::NoUserInfoHeader, true);
  EXPECT_EQ(userinfo(), "");
}

TEST(Sandbox, DistributionFileOpensWithTheClientsKeyFromEitherSource) {
  Fixture f;
  auto sources = f.sb->EndpointSourceURLs();
  ASSERT_EQ(sources.size(), 2u);
  auto key = endpoint::DeriveKey(buildinfo::EndpointKey, buildinfo::SignFingerprint);
  for (const auto& src : sources) {
    auto [code, body] = Curl({"--cacert", f.sb->tls().ca_file.string(), src});
    ASSERT_EQ(code, 0) << body;
    auto e = endpoint::ParseDistribution(body, key.key);
    ASSERT_TRUE(e) << e.error().message;
    // Both sources must list the same two panel addresses in the same order, the main one first.
    EXPECT_EQ(e->APIHosts, (std::vector<std::string>{f.sb->PanelURL(), f.sb->PanelURL2()}));
    EXPECT_FALSE(e->Notice.empty());
  }
  // Index 0 is the first entry of the source list, so sources[0] must now fail while sources[1]
  // stays on for the check below.
  f.sb->SetSourceEnabled(0, false);
  auto [code, status] = Curl({"--cacert", f.sb->tls().ca_file.string(), "-o", "/dev/null", "-w",
                              "%{http_code}", sources[0]});
  EXPECT_EQ(status, "404");
  // Without the CA, the sources are not trusted: nothing switches checks off.
  auto [untrusted, _] = Curl({sources[1]});
  // Exit code 60 is curl's "peer certificate cannot be verified".
  EXPECT_EQ(untrusted, 60);
}

TEST(Sandbox, SecondStartWithStateKeepsAccountsOrdersAndCertificates) {
  velquora::testing::TempDir state;
  std::string file = (state / "sandbox.json").string();
  // The state file lies in a directory of its own, declared before the fixture and so removed
  // after it. The certificates are in the fixture's state directory, which Restart uses again.
  Fixture f(file);
  std::string ca_before = velquora::testing::ReadFileOrEmpty(f.sb->tls().ca_file);
  std::string trade;
  {
    PanelClient c = f.Client();
    c.Data("POST", "passport/comm/sendEmailVerify", {"email=kept@velquora.test"});
    std::string line;
    {
      // The lock covers just the copy. Held across the calls below, it would block the announce
      // callback if one of them announced a line.
      std::lock_guard lock(f.mu);
      line = f.announced.back();
    }
    std::string code = line.substr(line.find("验证码是 ") + std::string("验证码是 ").size(), 6);
    c.Data("POST", "passport/auth/register", {"email=kept@velquora.test", "password=pw", "email_code=" + code});
    c.SignIn("kept@velquora.test", "pw");
    // Left unpaid on purpose for the checks after the restart: the order must come back, and still
    // as pending.
    trade = c.Data("POST", "user/order/save", {"plan_id=3", "period=onetime_price"});
  }
  f.Restart(file);
  PanelClient c = f.Client();
  c.SignIn("kept@velquora.test", "pw");
  json orders = c.Data("GET", "user/order/fetch");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["trade_no"], trade);
  std::string next = c.Call("POST", "user/order/save", {"plan_id=1", "period=month_price"}).second;
  EXPECT_NE(next.find("未付款"), std::string::npos) << "the kept order is still pending";
  EXPECT_EQ(velquora::testing::ReadFileOrEmpty(f.sb->tls().ca_file), ca_before);

  // A state file that is not JSON is reported, not silently replaced.
  f.sb.reset();
  // The sandbox is stopped before this, so none is still using the file when it is overwritten.
  velquora::testing::WriteFileRaw(file, "{broken");
  SandboxOptions o;
  o.port_base = 0;
  o.state_dir = f.dir / "state";
  o.state_file = file;
  auto bad = Sandbox::Start(o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("不是 JSON"), std::string::npos) << bad.error().text();
}

TEST(Sandbox, BadInputIsRefusedAndTheServiceKeepsAnswering) {
  Fixture f;
  PanelClient c = f.Client();
  c.SignIn(kDemoEmail);
  // The cases below call curl directly and not through PanelClient, so they have to bring the
  // header themselves.
  std::string auth = "Authorization: Bearer sandbox-auth-1";
  velquora::testing::TempDir d;
  // 2 << 20 is 2,097,152 bytes, the size the three "huge" cases expect to be refused.
  velquora::testing::WriteFileRaw(d / "huge", std::string(2 << 20, 'x'));
  std::string at_huge = "@" + (d / "huge").string();
  std::string http_panel = f.sb->PanelURL();
  // Replaces the five letters "https" with "http" and keeps host and port, so plain HTTP is spoken
  // to the TLS port.
  http_panel.replace(0, 5, "http");
  // 413, or a connection the server closed before curl read the 413.
  constexpr const char* kRefused = "413|000";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;  // one of these, separated by '|'
  } cases[] = {
      {"huge form to the pages", {"--data-binary", at_huge, f.sb->PagesURL() + "/pay/confirm"}, kRefused},
      {"huge body to the echo", {"--data-binary", at_huge, f.sb->echo().URL() + "/ip"}, kRefused},
      {"huge body to the panel", {"--cacert", c.ca(), "--data-binary", at_huge, c.panel() + "/api/v1/passport/auth/login"}, kRefused},
      {"plain HTTP to the HTTPS panel", {http_panel + "/api/v1/guest/comm/config"}, "000"},
      {"plan id that is not a number", {"--cacert", c.ca(), "-H", auth, c.panel() + "/api/v1/user/plan/fetch?id=1x"}, "400"},
      {"plan id out of range", {"--cacert", c.ca(), "-H", auth, c.panel() + "/api/v1/user/plan/fetch?id=99999999999999999999"}, "400"},
      {"payment page for a script", {f.sb->PagesURL() + "/pay?trade_no=%3Cscript%3E"}, "404"},
      {"confirm without an order", {"-X", "POST", f.sb->PagesURL() + "/pay/confirm"}, "409"},
  };
  for (const auto& k : cases) {
    // No 100-continue: the server judges the whole request as it arrives.
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    auto [code, out] = Curl(args);
    // The bars on both sides make whole entries match: "|413|000|" contains "|000|", but a
    // fragment such as "13" would not be accepted.
    EXPECT_NE(("|" + std::string(k.status) + "|").find("|" + out + "|"), std::string::npos)
        << k.name << ": " << out;
  }
  // Garbage on the raw sockets of the relays and the DNS relay.
  for (uint16_t port : {f.sb->nodes()[0].port, f.sb->nodes()[4].port, f.sb->DNSRelayPort()}) {
    Curl({"--max-time", "3", "telnet://127.0.0.1:" + std::to_string(port), "-T", at_huge});
  }
  // The session opened before the bad input must still work, so the panel has neither stopped nor
  // lost its state.
  EXPECT_EQ(c.Data("GET", "user/info")["email"], kDemoEmail);
  auto [rc, page] = Curl({f.sb->PagesURL() + "/pay?trade_no=%3Cscript%3E"});
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "outside input is escaped";
  auto [ip_rc, ip] = Curl({f.sb->echo().URL() + "/ip"});
  EXPECT_EQ(ip_rc, 0);
}

#ifdef SANDBOX_PATH
TEST(SandboxProgram, RunsOnFreePortsAnswersEveryRouteAndStopsOnSigterm) {
  velquora::testing::TempDir dir;
  platform::ProcessOptions po;
  po.exe = SANDBOX_PATH;
  po.args = {"--port-base", "0", "--state-dir", (dir / "st").string(), "--state", (dir / "s.json").string()};
  auto p = platform::StartProcess(po);
  ASSERT_TRUE(p) << p.error().text();
  std::string out;
  char buf[4096];
  // Reads until the fault switch label appears, which comes after the fields needed below. All
  // output so far is searched, as a label may be split between two reads. An error or end of
  // output ends the loop, and the check on the fields then prints what was read.
  while (out.find("故障开关") == std::string::npos) {
    auto n = (*p)->ReadOutput(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  // Finds the label, then the first address with the given scheme after it, and cuts at the next
  // space or newline. A missing label gives an empty string, which the ASSERT below reports.
  auto field = [&](const std::string& label, const std::string& scheme) {
    size_t at = out.find(label);
    if (at == std::string::npos) return std::string();
    size_t start = out.find(scheme, at);
    size_t end = out.find_first_of(" \n", start);
    return out.substr(start, end - start);
  };
  std::string panel = field("面板 API", "https://");
  std::string pages = field("邮件（验证码）", "http://");
  pages = pages.substr(0, pages.rfind("/outbox"));
  size_t ca_at = out.find("CA 证书");
  // The path runs from the first slash after the label to the end of the line, so unlike in
  // field() a space in it does not cut it short.
  std::string ca = ca_at == std::string::npos ? "" : out.substr(out.find('/', ca_at), out.find('\n', ca_at) - out.find('/', ca_at));
  ASSERT_FALSE(panel.empty() || pages.empty() || ca.empty()) << out;
  PanelClient c(panel, pages, ca);
  AnswersEveryRoute(c);

  ::kill((*p)->pid(), SIGTERM);
  auto status = (*p)->WaitFor(std::chrono::seconds(60));
  // A program that has not ended within 60 seconds is killed before the ASSERT leaves the test, so
  // it does not keep running.
  if (!status) (*p)->Kill();
  ASSERT_TRUE(status);
  // Exit status 0 means that the program handled SIGTERM and ended by itself; the signal's default
  // action would have terminated it.
  EXPECT_EQ(*status, 0);
}
#endif

TEST(Sandbox, TheDownloadPageOffersThePackagesAndNothingElse) {
  velquora::testing::TempDir d;
  velquora::testing::WriteFileRaw(d / "velquora_1.2.3_amd64.deb", "deb bytes");
  velquora::testing::WriteFileRaw(d / "velquora-1.2.3-setup.exe", "exe bytes");
  velquora::testing::WriteFileRaw(d / "notes.txt", "private");
  // This name has a package's ending but contains markup characters. It must neither appear raw in
  // the page nor be served.
  velquora::testing::WriteFileRaw(d / "a<b>.deb", "odd name");
  SandboxOptions o;
  o.port_base = 0;
  // The state directory lies inside the packages directory, so the certificate asked for below is
  // a real file under it and still has to be refused.
  o.state_dir = d / "state";
  o.packages_dir = d.path();
  auto sb = Sandbox::Start(o);
  ASSERT_TRUE(sb) << sb.error().text();
  const std::string base = (*sb)->PagesURL() + "/download";

  auto [rc, page] = Curl({base});
  ASSERT_EQ(rc, 0) << page;
  EXPECT_NE(page.find("href=\"/download/velquora_1.2.3_amd64.deb\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"/download/velquora-1.2.3-setup.exe\""), std::string::npos) << page;
  EXPECT_EQ(page.find("notes.txt"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;

  struct Case {
    const char* path;
    const char* want;  // the body, or "404" when it is refused
  } cases[] = {
      {"/velquora_1.2.3_amd64.deb", "deb bytes"},
      {"/velquora-1.2.3-setup.exe", "exe bytes"},
      {"/notes.txt", "404"},
      {"/..%2Fnotes.txt", "404"},
      {"/state/ca.pem", "404"},
      {"/a%3Cb%3E.deb", "404"},
  };
  for (const auto& c : cases) {
    // There is no newline before the status here, so a served file gives "deb bytes200". For
    // refusals only the ending is compared, as the text of the 404 page does not matter. The
    // encoded slash in "..%2F" keeps curl from resolving the ".." itself, so the server receives
    // it.
    auto [code, out] = Curl({"-w", "%{http_code}", base + c.path});
    std::string want = c.want;
    if (want == "404") {
      EXPECT_TRUE(out.ends_with("404")) << c.path << ": " << out;
    } else {
      EXPECT_EQ(out, want + "200") << c.path;
    }
  }

  // Without packages the page says how to make them.
  velquora::testing::TempDir empty;
  o.packages_dir = empty.path();
  o.state_dir = empty / "state";
  // Stops the first sandbox by emptying the pointer inside the result; the options are then used
  // again with the two directories changed.
  sb->reset();
  auto bare = Sandbox::Start(o);
  ASSERT_TRUE(bare) << bare.error().text();
  auto [rc2, none] = Curl({(*bare)->PagesURL() + "/download"});
  EXPECT_NE(none.find("scripts/package --dev"), std::string::npos) << none;
}

}  // namespace
}  // namespace velquora::sandbox
