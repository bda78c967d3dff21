/*
 * Runs a local demo panel on top of FakePanel: Start() brings the fake server up, seeds its state,
 * overlays the state file if there is one, and then installs the sign-in and profile routes.
 * Accounts and orders live in the fake's state, reached through WithState() or a route's Call,
 * while lockouts, refused hosts, the outbox and the last served token sit behind mu_. ServePage()
 * works on the same state, so a confirmed payment shows in the next profile download. Answered
 * POST requests, confirmed payments and relay traffic end in Save().
 */
#include "sandbox/panel.h"

#include <chrono>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "buildinfo/buildinfo.h"

namespace velquora::sandbox {

namespace {

using nlohmann::json;
using fakepanel::FakePanel;
using httpserver::Response;

// Plans state their allowance in whole GB and accounts in bytes; this factor joins the two, so a
// 100 GB plan becomes 107374182400 bytes.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kDay = 86400;
constexpr int kLockAfter = 5;
constexpr int64_t kLockSeconds = 3600;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. Quotes are
// covered because ServePage() also puts a trade number inside a double-quoted attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes the title itself but inserts body as raw HTML, so callers must run EscapeHTML() over
// every request or order value they put into it.
Response Page(int status, const std::string& title, const std::string& body) {
  return Response::Text(status,
                        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
                            EscapeHTML(title) + "</title></head><body><h1>" + EscapeHTML(title) +
                            "</h1>" + body + "</body></html>",
                        "text/html; charset=utf-8");
}

// Days a paid period adds to the plan; 0: no expiry (one-time), -1: a
// traffic reset that leaves the expiry alone.
int64_t PeriodDays(const std::string& period) {
  static const std::map<std::string, int64_t> days = {
      {"month_price", 30},      {"quarter_price", 90},     {"half_year_price", 180},
      {"year_price", 365},      {"two_year_price", 730},   {"three_year_price", 1095},
      {"onetime_price", 0},     {"reset_price", -1}};
  // A period that is not in the table counts as 30 days, so the order still extends the account.
  auto it = days.find(period);
  return it == days.end() ? 30 : it->second;
}

json Plans() {
  auto plan = [](int id, const char* name, const char* content, int64_t gb, json prices) {
    json p = {{"id", id},          {"name", name}, {"content", content},
              {"tags", json::array({"沙盒"})},
              {"transfer_enable", gb},
              {"device_limit", 3}, {"show", 1},   {"sell", 1},
              {"sort", id}};
    // Each plan carries all eight price keys, with null for a cycle it does not sell, so readers
    // need not test for the key.
    for (const char* k : {"month_price", "quarter_price", "half_year_price", "year_price",
                          "two_year_price", "three_year_price", "onetime_price", "reset_price"}) {
      p[k] = prices.contains(k) ? prices[k] : json(nullptr);
    }
    return p;
  };
  return json::array({
      plan(1, "轻量版",
           "<p>适合日常浏览与即时通讯。</p><ul><li>每月 <strong>100 GB</strong> 流量</li>"
           "<li>3 台设备同时在线</li></ul>",
           100,
           {{"month_price", 1500}, {"quarter_price", 4200}, {"half_year_price", 7800},
            {"year_price", 14800}, {"reset_price", 1000}}),
      plan(2, "标准版",
           "## 标准版\n- 每月 **300 GB** 流量\n- 全部节点\n- 流量用完可购买重置包",
           300,
           {{"month_price", 2500}, {"year_price", 24800}, {"two_year_price", 45800},
            {"three_year_price", 64800}, {"reset_price", 1500}}),
      plan(3, "一次性流量包",
           "<p>一次付费，<em>不限时间</em>，用完为止。</p>", 50, {{"onetime_price", 3000}}),
  });
}

}  // namespace

// The addresses must match the accounts in Seed(), and the descriptions repeat figures set there,
// such as the 100 MB left, so change both together.
std::vector<DemoAccount> DemoAccounts() {
  return {{kDemoEmail, kDemoPassword, "有效套餐（轻量版，30 天后到期）"},
          {"noplan@velquora.test", kDemoPassword, "没有套餐，余额 50.00 元"},
          {"expired@velquora.test", kDemoPassword, "套餐已过期"},
          {"nearlyout@velquora.test", kDemoPassword, "本期流量快用完（剩 100 MB）"},
          {"banned@velquora.test", kDemoPassword, "账号已被封禁"}};
}

std::optional<Fault> FaultByName(std::string_view name) {
  if (name == "login500") return Fault::Login500;
  if (name == "login-stall") return Fault::LoginStall;
  if (name == "login-later") return Fault::LoginTryLater;
  if (name == "no-userinfo") return Fault::NoUserInfoHeader;
  return std::nullopt;
}

// Fills the whole starting state. Load() later replaces only accounts, orders, used card marks and
// the trade counter, so plans, URLs and the profile come from here on each start.
void Panel::Seed(fakepanel::State& s) {
  int64_t now = NowUnix();
  s.plans = Plans();
  s.payment_methods = json::array({{{"id", 1}, {"name", "沙盒支付宝"}, {"payment", "AlipayF2F"}},
                                   {{"id", 2}, {"name", "沙盒微信支付"}, {"payment", "WechatPay"}}});
  s.random_email_codes = true;
  s.email_code_required = true;
  s.version = {{"windows_version", std::string(buildinfo::Version)},
               {"windows_download_url", options_.pages_url + "/download"}};
  s.payment_url = options_.pages_url + "/pay";
  s.profile = options_.profile;
  s.profile_interval = "24";
  s.next_trade = 1;
  s.gift_cards["SANDBOX-BALANCE"] = {true, "", "已充值 20.00 元到账户余额", "余额卡", 2000, std::nullopt, false};
  s.gift_cards["SANDBOX-PLAN"] = {true, "", "已开通标准版套餐", "套餐卡", 0, 2, false};
  s.gift_cards["SANDBOX-USED"] = {false, "该兑换码已被使用", "", "", 0, std::nullopt, true};

  auto account = [&](const char* email, json plan, json expires, int64_t total, int64_t used,
                     int64_t balance, json banned) {
    fakepanel::Account a;
    a.email = email;
    a.password = kDemoPassword;
    a.plan_id = std::move(plan);
    a.expired_at = std::move(expires);
    a.transfer_enable = total;
    // Taking the rounded tenth away from the total keeps upload plus download equal to used. For
    // the nearly-out account 10632560640 bytes split into 1063256064 up and 9569304576 down, 100
    // MiB short of its 10 GiB.
    a.upload = used / 10;
    a.download = used - used / 10;
    a.balance_cents = balance;
    a.banned = std::move(banned);
    int64_t n = static_cast<int64_t>(s.accounts.size()) + 1;
    a.auth_data = fmt::format("Bearer sandbox-auth-{}", n);
    a.token = fmt::format("sandbox-token-{}", n);
    s.accounts.push_back(std::move(a));
  };
  account(kDemoEmail, 1, now + 30 * kDay, 100 * kGiB, 12 * kGiB, 0, 0);
  account("noplan@velquora.test", nullptr, nullptr, 0, 0, 5000, 0);
  account("expired@velquora.test", 1, now - 3 * kDay, 100 * kGiB, 40 * kGiB, 0, 0);
  account("nearlyout@velquora.test", 1, now + 12 * kDay, 10 * kGiB, 10 * kGiB - 100 * (1 << 20), 0, 0);
  account("banned@velquora.test", 1, now + 30 * kDay, 100 * kGiB, 0, 0, 1);
}

base::Result<std::unique_ptr<Panel>> Panel::Start(PanelOptions options) {
  std::unique_ptr<Panel> p(new Panel(std::move(options)));
  fakepanel::Options fo;
  fo.address = p->options_.address;
  fo.port = p->options_.port;
  fo.cert_file = p->options_.cert_file;
  fo.key_file = p->options_.key_file;
  auto fake = FakePanel::Start(fo);
  if (!fake) return base::Fail(fake.error());
  p->fake_ = std::move(*fake);
  // Seeding needs the running fake's state, and Load() then overwrites the seeded accounts with
  // saved ones. Routes go in last, so an early POST cannot trigger Save() through OnAnswered and
  // replace the file before it has been read.
  p->fake_->WithState([&](fakepanel::State& s) { p->Seed(s); });
  if (auto s = p->Load(); !s) return base::Fail(s.error());
  p->InstallRoutes();
  return p;
}

Panel::~Panel() { Stop(); }

void Panel::Stop() {
  if (fake_) fake_->Stop();
}

// An unset path or a file that does not exist yet counts as success and keeps the seeded state.
// Any other read error, or content that cannot be used, makes Start() fail.
base::Status Panel::Load() {
  if (options_.state_file.empty()) return base::Ok();
  auto text = atomicfile::Read(options_.state_file);
  if (!text) {
    if (base::Is(text.error(), base::NotExist())) return base::Ok();
    return base::Fail(text.error());
  }
  json j = json::parse(atomicfile::StripBOM(*text), nullptr, false);
  if (j.is_discarded()) {
    return base::Fail(base::Errorf("sandbox: 状态文件 {} 不是 JSON", options_.state_file));
  }
  base::Status result;
  fake_->WithState([&](fakepanel::State& s) { result = StateFromJSON(j, s); });
  return result;
}

// Copies the state inside WithState() and writes the file after it, so disk work does not hold the
// state. Do not call it from inside a WithState() callback, since it enters WithState() itself.
base::Status Panel::Save() {
  if (options_.state_file.empty()) return base::Ok();
  json j;
  fake_->WithState([&](fakepanel::State& s) { j = StateToJSON(s); });
  // One writer at a time, so an older snapshot never replaces a newer one.
  std::lock_guard lock(save_mu_);
  // Mode 0600 limits the file to its owner, because it holds account passwords and tokens in plain
  // text.
  return atomicfile::Write(options_.state_file, j.dump(2), 0600);
}

void Panel::SetFault(Fault f, bool on) {
  const char* login = "passport/auth/login";
  switch (f) {
    case Fault::Login500:
    case Fault::LoginTryLater:
    case Fault::LoginStall:
      // The three sign-in faults share one route, so the earlier answer is cleared before a new
      // one is set. Turning any of them off therefore ends whichever is on: login500 off also ends
      // login-stall.
      fake_->ClearCanned("POST", login);
      if (!on) break;
      if (f == Fault::Login500) {
        fake_->Respond("POST", login, Response::Text(500, "Internal Server Error"));
      } else if (f == Fault::LoginTryLater) {
        fake_->Respond("POST", login, FakePanel::Failure(400, "请求过于频繁，请稍后再试"));
      } else {
        fake_->Handle("POST", login, [](const httpserver::Request& req) {
          req.stop->Wait();  // until the server stops; the client gives up first
          return Response::Text(503, "");
        });
      }
      break;
    case Fault::NoUserInfoHeader: {
      std::lock_guard lock(mu_);
      if (on) {
        faults_.insert(f);
      } else {
        faults_.erase(f);
      }
      break;
    }
  }
}

void Panel::RefuseSubscriptionHost(const std::string& host, bool refuse) {
  std::lock_guard lock(mu_);
  if (host.empty()) {
    refused_hosts_.clear();
  } else if (refuse) {
    refused_hosts_.insert(host);
  } else {
    refused_hosts_.erase(host);
  }
}

// Charges the bytes to the account whose profile was served last; before the first download they
// are dropped. The token is copied and mu_ released before WithState(), because routes take mu_
// while working on the fake's state and the reverse order could deadlock.
void Panel::AddTraffic(uint64_t up, uint64_t down) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = last_token_;
  }
  if (token.empty()) return;
  fake_->WithState([&](fakepanel::State& s) {
    for (auto& a : s.accounts) {
      if (a.token == token) {
        a.upload += static_cast<int64_t>(up);
        a.download += static_cast<int64_t>(down);
      }
    }
  });
  Save();
}

void Panel::InstallRoutes() {
  using Call = FakePanel::Call;
  // Saves after every answered POST, whatever its status, so route handlers need no save of their
  // own. Payments on the pages server do not pass through here and call Save() themselves.
  fake_->OnAnswered([this](const httpserver::Request& req, const Response&) {
    if (req.method == "POST") Save();
  });
  fake_->OnEmailCode([this](const std::string& email, const std::string& code) {
    std::string line = fmt::format("邮件 → {}：您的验证码是 {}（5 分钟内有效）", email, code);
    {
      std::lock_guard lock(mu_);
      outbox_.push_back(line);
    }
    // Runs after mu_ is released, so a callback that is slow or calls back into the panel does not
    // block on it.
    if (options_.announce) options_.announce(line);
  });

  // Sign-in with the panel's own lock: five wrong passwords in a row close
  // the address for an hour.
  fake_->SetRoute("POST", "passport/auth/login", false, [this](Call& c) {
    std::string email = c.req.form.Get("email");
    fakepanel::Account* a = nullptr;
    for (auto& acc : c.state.accounts) {
      if (acc.email == email) a = &acc;
    }
    std::lock_guard lock(mu_);
    // Creates a zeroed entry for an address seen for the first time, so unknown addresses are
    // counted and locked like real ones. The bindings are references into the map.
    auto& [failures, until] = wrong_passwords_[email];
    // The lock is checked before the password, so the right password is refused too while it
    // lasts. Minutes round up: 61 seconds left show as 2, and 1 second as 1.
    if (until > c.now) {
      return FakePanel::Failure(400, fmt::format("密码错误次数过多，请 {} 分钟后再试",
                                                 (until - c.now + 59) / 60));
    }
    if (!a || a->password != c.req.form.Get("password")) {
      // The fifth failure sets the lock and resets the count, so after the hour the address has
      // five tries again. A successful sign-in erases the entry, so only failures in a row add up.
      if (++failures >= kLockAfter) {
        failures = 0;
        until = c.now + kLockSeconds;
        return FakePanel::Failure(400, "密码错误次数过多，请 60 分钟后再试");
      }
      return FakePanel::Failure(400, "邮箱或密码错误");
    }
    wrong_passwords_.erase(email);
    return FakePanel::Envelope(200, {{"token", a->token}, {"auth_data", a->auth_data}, {"is_admin", 0}});
  });

  // The profile with the account's own figures in the user-information header.
  fake_->SetRoute("GET", "client/subscribe", false, [this](Call& c) {
    std::string token = c.req.query.Get("token");
    const fakepanel::Account* a = nullptr;
    for (const auto& acc : c.state.accounts) {
      if (!token.empty() && acc.token == token) a = &acc;
    }
    std::lock_guard lock(mu_);
    // The host check comes before the token check, so a refused host gets 403 even with a valid
    // token. Both refusals leave last_token_ as it was.
    if (refused_hosts_.contains(c.req.host)) return FakePanel::Failure(403, "forbidden");
    if (!a) return FakePanel::Failure(403, "token is error");
    last_token_ = token;
    Response r = Response::Text(200, c.state.profile, "text/yaml; charset=utf-8");
    if (!faults_.contains(Fault::NoUserInfoHeader)) {
      // An account without an expiry holds null here and reports expire=0.
      int64_t expire = a->expired_at.is_number() ? a->expired_at.get<int64_t>() : 0;
      r.headers.Set("subscription-userinfo",
                    fmt::format("upload={}; download={}; total={}; expire={}", a->upload,
                                a->download, a->transfer_enable, expire));
    }
    r.headers.Set("profile-update-interval", c.state.profile_interval);
    r.headers.Set("Content-Disposition", "attachment; filename=velquora-sandbox.yaml");
    return r;
  });
}

std::optional<Response> Panel::ServePage(const httpserver::Request& req) {
  if (req.path == "/outbox") {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      lines = outbox_;
    }
    std::string body = "<p>沙盒发出的邮件（最新的在最上面）：</p><ul>";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) body += "<li>" + EscapeHTML(*it) + "</li>";
    body += "</ul>";
    if (lines.empty()) body += "<p>还没有邮件。</p>";
    return Page(200, "沙盒邮件箱", body);
  }
  if (req.path == "/pay" && req.method == "GET") {
    std::string trade_no = req.query.Get("trade_no");
    std::optional<json> order;
    fake_->WithState([&](fakepanel::State& s) {
      for (const auto& o : s.orders) {
        if (o.value("trade_no", "") == trade_no) order = o;
      }
    });
    if (!order) return Page(404, "订单不存在", "<p>找不到这个订单。</p>");
    std::string plan = order->contains("plan") && (*order)["plan"].is_object()
                           ? (*order)["plan"].value("name", "")
                           : "";
    int64_t cents = order->value("total_amount", int64_t{0});
    std::string body = fmt::format(
        "<p>订单号：{}</p><p>套餐：{}</p><p>金额：{}.{:02d} 元</p>", EscapeHTML(trade_no),
        EscapeHTML(plan), cents / 100, cents % 100);
    if (order->value("status", -1) != 0) {
      body += "<p>这个订单不是待支付状态。</p>";
    } else {
      body += "<form method=\"post\" action=\"/pay/confirm\"><input type=\"hidden\" name=\"trade_no\" value=\"" +
              EscapeHTML(trade_no) + "\"><button type=\"submit\">确认支付（沙盒，不会扣款）</button></form>";
    }
    return Page(200, "沙盒收银台", body);
  }
  if (req.path == "/pay/confirm" && req.method == "POST") {
    std::string trade_no = req.form.Get("trade_no");
    bool paid = false;
    int64_t now = NowUnix();
    // Marks the order paid and updates its owner in one WithState() call, so the two change
    // together. Only status 0 qualifies: a second submit finds status 3, gets 409 and does not
    // extend the plan again.
    fake_->WithState([&](fakepanel::State& s) {
      for (auto& o : s.orders) {
        if (o.value("trade_no", "") != trade_no || o.value("status", -1) != 0) continue;
        o["status"] = 3;
        o["paid_at"] = now;
        paid = true;
        json plan = fakepanel::PlanByID(s.plans, o.value("plan_id", json(nullptr)));
        for (auto& a : s.accounts) {
          if (a.email != o.value("owner", "")) continue;
          int64_t days = PeriodDays(o.value("period", ""));
          if (days < 0) {  // traffic reset: the period starts again
            a.upload = a.download = 0;
            continue;
          }
          a.plan_id = o["plan_id"];
          if (plan.is_object()) a.transfer_enable = plan.value("transfer_enable", int64_t{0}) * kGiB;
          a.upload = a.download = 0;
          if (days == 0) {
            a.expired_at = nullptr;
          } else {
            // Unused time is kept: with 10 days left, a 30-day period ends 40 days from now, while
            // an account that expired 3 days ago, or has no expiry, counts from now and ends in
            // 30.
            int64_t from = a.expired_at.is_number() ? std::max(a.expired_at.get<int64_t>(), now) : now;
            a.expired_at = from + days * kDay;
          }
        }
      }
    });
    if (!paid) return Page(409, "无法支付", "<p>订单不存在或不是待支付状态。</p>");
    Save();
    return Page(200, "支付成功", "<p>订单 " + EscapeHTML(trade_no) + " 已支付，可以回到客户端了。</p>");
  }
  if (req.path == "/control/fault" && req.method == "POST") {
    auto f = FaultByName(req.form.Get("name"));
    if (!f) return Response::Text(400, "unknown fault\n");
    SetFault(*f, req.form.Get("on") == "1");
    return Response::Text(200, "ok\n");
  }
  return std::nullopt;
}

json StateToJSON(const fakepanel::State& s) {
  json accounts = json::array();
  for (const auto& a : s.accounts) {
    accounts.push_back({{"email", a.email},
                        {"password", a.password},
                        {"auth_data", a.auth_data},
                        {"token", a.token},
                        {"balance", a.balance_cents},
                        {"banned", a.banned},
                        {"plan_id", a.plan_id},
                        {"expired_at", a.expired_at},
                        {"u", a.upload},
                        {"d", a.download},
                        {"transfer_enable", a.transfer_enable}});
  }
  json used = json::array();
  // Only the codes of used cards are stored; what a card grants comes from Seed() at each start.
  for (const auto& [code, card] : s.gift_cards) {
    if (card.used) used.push_back(code);
  }
  return {{"version", 1},        {"accounts", accounts}, {"orders", s.orders},
          {"used_gift_cards", used}, {"next_trade", s.next_trade}};
}

// Fields read with at() are required and throw when absent, while value() falls back to a default.
// The catch turns missing fields and wrong types alike into an error Status.
base::Status StateFromJSON(const json& j, fakepanel::State& s) {
  try {
    if (!j.is_object() || !j.at("accounts").is_array() || !j.at("orders").is_array()) {
      return base::Fail(base::Error("sandbox: 状态文件缺少 accounts 或 orders"));
    }
    std::vector<fakepanel::Account> accounts;
    for (const auto& e : j["accounts"]) {
      fakepanel::Account a;
      a.email = e.at("email").get<std::string>();
      a.password = e.at("password").get<std::string>();
      a.auth_data = e.at("auth_data").get<std::string>();
      a.token = e.at("token").get<std::string>();
      a.balance_cents = e.value("balance", int64_t{0});
      a.banned = e.value("banned", json(0));
      a.plan_id = e.value("plan_id", json(nullptr));
      a.expired_at = e.value("expired_at", json(nullptr));
      a.upload = e.value("u", int64_t{0});
      a.download = e.value("d", int64_t{0});
      a.transfer_enable = e.value("transfer_enable", int64_t{0});
      accounts.push_back(std::move(a));
    }
    // Parsed into a local list first, so a broken entry anywhere leaves the seeded accounts
    // untouched.
    s.accounts = std::move(accounts);
    s.orders = j["orders"];
    for (const auto& code : j.value("used_gift_cards", json::array())) {
      if (auto it = s.gift_cards.find(code.get<std::string>()); it != s.gift_cards.end()) {
        it->second.used = true;
      }
    }
    s.next_trade = j.value("next_trade", s.next_trade);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("sandbox: 状态文件无法读取: {}", e.what()));
  }
  return base::Ok();
}

}  // namespace velquora::sandbox
