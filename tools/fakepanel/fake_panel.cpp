/*
 * Serves a panel's HTTP API inside the test program. Serve records a request, then answers it with
 * a canned response, a test's handler, or a stateful model of accounts, plans, orders and gift
 * cards. The choice is made under mu_, but handlers and the answered hook run without it, while
 * the model's routes run with it held and change state_ directly. Tests prepare and inspect the
 * same state through methods that lock mu_ themselves.
 */
#include "fakepanel/fake_panel.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <random>

#include <fmt/format.h>

namespace velquora::fakepanel {

namespace {

constexpr std::string_view kAPI = "/api/v1/";

// Lets a test name an API path in short: "user/info" becomes "/api/v1/user/info". A path with a
// leading slash is kept, so paths outside the API can be named too.
std::string FullPath(const std::string& path) {
  if (path.starts_with('/')) return path;
  return std::string(kAPI) + path;
}

// Must give the same form as the key Serve builds from a request, such as "GET /api/v1/user/info",
// or canned answers would not be found.
std::string Key(const std::string& method, const std::string& path) {
  return method + " " + FullPath(path);
}

// Depends on prefix and n alone, so runs repeat. The multiplication, cut to 32 bits, makes
// neighbouring numbers look unlike, and the decimal n at the end keeps them distinct: "tok" and 1
// give "tok9e3779b10001".
std::string RandomToken(const char* prefix, int64_t n) {
  return fmt::format("{}{:08x}{:04d}", prefix, static_cast<uint32_t>(n * 2654435761u), n);
}

// The pointer leads into s.accounts: it is good only while mu_ is held and until an account is
// added.
Account* ByEmail(State& s, const std::string& email) {
  for (auto& a : s.accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Points into s.orders, so an insertion there makes the result stale.
json* FindOrder(State& s, const std::string& trade_no) {
  for (auto& o : s.orders) {
    if (o.value("trade_no", "") == trade_no) return &o;
  }
  return nullptr;
}

json AuthRecord(const Account& a) {
  return json{{"token", a.token}, {"auth_data", a.auth_data}, {"is_admin", 0}};
}

// Returns -1 for empty text, for anything but digits (a sign included) and for numbers too large.
int64_t IDFrom(const std::string& text) {
  int64_t v = 0;
  for (char ch : text) {
    // Tested before multiplying: v is then at most (INT64_MAX - 9) / 10, so v * 10 + 9 still fits.
    if (ch < '0' || ch > '9' || v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (ch - '0');
  }
  return text.empty() ? -1 : v;
}

// The code an address must give to register or reset its password.
bool CodeAccepted(const State& s, const std::string& email, const std::string& code) {
  // With random codes off, the one shared code serves every address, even one that was never sent
  // a code.
  if (!s.random_email_codes) return code == s.email_code;
  auto it = s.codes_sent.find(email);
  return it != s.codes_sent.end() && !code.empty() && it->second == code;
}

}  // namespace

// Each price becomes a field of the plan itself, under its period's name, which is where
// user/order/save looks it up: {"month_price", 1000} gives "month_price": 1000.
json MakePlan(int64_t id, const std::string& name, const std::map<std::string, int64_t>& prices,
              const std::string& content) {
  json p = {{"id", id},        {"name", name}, {"content", content}, {"transfer_enable", 100},
            {"device_limit", nullptr}, {"show", 1}, {"sell", 1}, {"sort", id}, {"tags", json::array()}};
  for (const auto& [key, cents] : prices) p[key] = cents;
  return p;
}

// Compares JSON values, so the number 1 does not match the string "1"; routes therefore pass
// request text through IDFrom first. Returns a copy, or JSON null when no plan matches.
json PlanByID(const json& plans, const json& id) {
  for (const auto& p : plans) {
    if (p.is_object() && p.contains("id") && p["id"] == id) return p;
  }
  return nullptr;
}

std::string FormatHTTPDate(base::TimePoint t) { return httpserver::FormatHTTPDate(t); }

Response FakePanel::Envelope(int status, const json& data, const std::string& message) {
  json body = {{"status", status >= 200 && status < 300 ? "success" : "fail"},
               {"message", message.empty() ? "操作成功" : message},
               {"data", data}};
  return Response::JSON(status, body.dump());
}

// Unlike Envelope, the body holds the message alone, with no "status" or "data" field.
Response FakePanel::Failure(int status, const std::string& message) {
  json body = {{"message", message}};
  return Response::JSON(status, body.dump());
}

// The routes are filled in before Start launches the server, so AddModelRoutes can write routes_
// without taking mu_.
FakePanel::FakePanel(Options options) : options_(std::move(options)) { AddModelRoutes(); }

// Stops the server while the members its callback uses still exist.
FakePanel::~FakePanel() { Stop(); }

base::Result<std::unique_ptr<FakePanel>> FakePanel::Start(Options options) {
  std::unique_ptr<FakePanel> panel(new FakePanel(options));
  httpserver::Options so;
  so.address = options.address;
  so.port = options.port;
  so.max_body_bytes = options.max_body_bytes;
  so.cert_file = options.cert_file;
  so.key_file = options.key_file;
  // The server's callback keeps this raw pointer. It stays valid when the unique_ptr is moved to
  // the caller, because the panel itself lives on the heap.
  FakePanel* self = panel.get();
  auto server =
      httpserver::Server::Start(so, [self](const httpserver::Request& r) { return self->Serve(r); });
  if (!server) return base::Fail(server.error());
  panel->server_ = std::move(*server);
  return panel;
}

std::string FakePanel::URL() const { return server_->URL(); }

// server_ is null when Start failed. It is kept after stopping, so URL() still has an object to
// ask.
void FakePanel::Stop() {
  if (server_) server_->Stop();
}

// fn runs with mu_ held: it must not call panel methods that lock, nor keep references to the
// state after it returns.
void FakePanel::WithState(const std::function<void(State&)>& fn) {
  std::lock_guard lock(mu_);
  fn(state_);
}

// Fills in only the credentials left empty, and returns the account as stored so that the test can
// sign in with them. Numbering follows the account count, as in the register route.
Account FakePanel::AddAccount(Account a) {
  std::lock_guard lock(mu_);
  int64_t n = static_cast<int64_t>(state_.accounts.size()) + 1;
  if (a.auth_data.empty()) a.auth_data = "Bearer " + RandomToken("auth", n);
  if (a.token.empty()) a.token = RandomToken("tok", n);
  state_.accounts.push_back(a);
  return a;
}

// Stands for a payment made outside the panel, for an order that checkout answered with a payment
// URL. Returns false when no order has that number.
bool FakePanel::MarkPaid(const std::string& trade_no, int status) {
  int64_t now = NowUnix();
  std::lock_guard lock(mu_);
  for (auto& o : state_.orders) {
    if (o.value("trade_no", "") == trade_no) {
      o["status"] = status;
      o["paid_at"] = now;
      // The buyer gets the plan, as with a checkout paid from the balance.
      if (Account* a = ByEmail(state_, o.value("owner", "")); a && o.contains("plan_id")) {
        a->plan_id = o["plan_id"];
      }
      return true;
    }
  }
  return false;
}

// Answers every matching request until cleared, though queued RespondOnce answers go first.
void FakePanel::Respond(const std::string& method, const std::string& path, Response resp) {
  std::lock_guard lock(mu_);
  sticky_[Key(method, path)] = std::move(resp);
}

// Answers queue up and are used one per request, in the order added.
void FakePanel::RespondOnce(const std::string& method, const std::string& path, Response resp) {
  std::lock_guard lock(mu_);
  once_[Key(method, path)].push_back(std::move(resp));
}

// Consulted only when neither a queued nor a sticky answer matches. The handler runs without mu_,
// so it may block or call the panel's locking methods.
void FakePanel::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[Key(method, path)] = std::move(handler);
}

// Takes the route without the API prefix ("user/info"), unlike Respond and Handle, and replaces a
// model route of the same name. fn runs with mu_ held.
void FakePanel::SetRoute(const std::string& method, const std::string& route, bool signed_in,
                         Route fn) {
  std::lock_guard lock(mu_);
  routes_[method + " " + route] = RouteEntry{signed_in, std::move(fn)};
}

// fn runs without mu_, after the answer is made but before it is handed back to the server.
void FakePanel::OnAnswered(
    std::function<void(const httpserver::Request&, const Response&)> fn) {
  std::lock_guard lock(mu_);
  on_answered_ = std::move(fn);
}

// fn is called from inside a model route with mu_ held, so it must not call panel methods that
// lock.
void FakePanel::OnEmailCode(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_email_code_ = std::move(fn);
}

// Recorded requests, model state, routes and hooks stay as they are.
void FakePanel::ClearCanned() {
  std::lock_guard lock(mu_);
  once_.clear();
  sticky_.clear();
  handlers_.clear();
}

void FakePanel::ClearCanned(const std::string& method, const std::string& path) {
  std::string key = Key(method, path);
  std::lock_guard lock(mu_);
  once_.erase(key);
  sticky_.erase(key);
  handlers_.erase(key);
}

void FakePanel::SetDate(std::function<std::string()> date) {
  std::lock_guard lock(mu_);
  date_ = std::move(date);
}

std::vector<RecordedRequest> FakePanel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Accepts the short form of a path and matches whatever the method.
std::vector<RecordedRequest> FakePanel::RequestsTo(const std::string& path) const {
  std::string full = FullPath(path);
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == full) out.push_back(r);
  }
  return out;
}

void FakePanel::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Uses the test's clock when one was given, so order times follow it. Takes no lock.
int64_t FakePanel::NowUnix() {
  base::Clock& clock = options_.clock ? *options_.clock : base::SystemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

Response FakePanel::Serve(const httpserver::Request& req) {
  std::string key = req.method + " " + req.path;
  Handler handler;
  std::optional<Response> canned;
  std::function<std::string()> date;
  std::function<void(const httpserver::Request&, const Response&)> answered;
  {
    // The request is recorded before it is answered, so a test can already see one whose handler
    // is still blocking. Callbacks are copied out here to be run after the lock is released.
    std::lock_guard lock(mu_);
    requests_.push_back(RecordedRequest{req.method, req.path, req.raw_query, req.query,
                                        req.headers, req.form, req.body});
    // Queued answers go before sticky ones, and those before handlers: with A and B queued and C
    // sticky, four requests get A, B, C, C.
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
      canned = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto s = sticky_.find(key); s != sticky_.end()) {
      canned = s->second;
    } else if (auto h = handlers_.find(key); h != handlers_.end()) {
      handler = h->second;
    }
    date = date_;
    answered = on_answered_;
  }
  Response resp;
  if (canned) {
    resp = std::move(*canned);
  } else if (handler) {
    resp = handler(req);
  } else if (req.path.starts_with(kAPI)) {
    resp = Model(req, req.path.substr(kAPI.size()));
  } else {
    resp = Response::Text(404, "404 page not found");
  }
  // A Date header that the answer already carries wins over the test's date.
  if (date && !resp.headers.Has("Date")) resp.headers.Set("Date", date());
  if (answered) answered(req, resp);
  return resp;
}

// The stateful panel: one lookup in the route table, the sign-in check for
// the user routes, then the route itself with the state locked.
Response FakePanel::Model(const httpserver::Request& req, const std::string& route) {
  int64_t now = NowUnix();
  std::lock_guard lock(mu_);
  auto it = routes_.find(req.method + " " + route);
  if (it == routes_.end()) return Failure(404, "404 not found");
  Account* me = nullptr;
  if (it->second.signed_in) {
    std::string auth = req.headers.Get("Authorization");
    for (auto& a : state_.accounts) {
      // Without the check for an empty header, a request with no Authorization would match an
      // account whose auth_data is empty.
      if (!auth.empty() && a.auth_data == auth) me = &a;
    }
    if (!me) return Failure(403, "未登录或登陆已过期");
  }
  // me stays null on routes that need no sign-in. The call holds references into the state, valid
  // only while the route runs.
  Call call{req, state_, me, now};
  return it->second.fn(call);
}

// The model's routes, with the messages a real panel uses. Routes run with
// mu_ held, so they may call nothing that takes it.
void FakePanel::AddModelRoutes() {
  auto add = [this](const char* method, const char* route, bool signed_in, Route fn) {
    routes_[std::string(method) + " " + route] = RouteEntry{signed_in, std::move(fn)};
  };

  // --- guest and passport ----------------------------------------------
  add("GET", "guest/comm/config", false, [](Call& c) { return Envelope(200, c.state.config); });
  add("POST", "passport/auth/login", false, [](Call& c) {
    Account* a = ByEmail(c.state, c.req.form.Get("email"));
    if (!a || a->password != c.req.form.Get("password")) return Failure(400, "邮箱或密码错误");
    return Envelope(200, AuthRecord(*a));
  });
  // The generator is the route's own, guarded like the state by mu_.
  add("POST", "passport/comm/sendEmailVerify", false,
      [this, rng = std::mt19937{std::random_device{}()}](Call& c) mutable {
    std::string email = c.req.form.Get("email");
    if (email.empty()) return Failure(422, "邮箱不能为空");
    std::string code = c.state.email_code;
    if (c.state.random_email_codes) {
      // Padded to six digits: 42 is sent as "000042".
      code = fmt::format("{:06d}", std::uniform_int_distribution<int>(0, 999999)(rng));
    }
    // A newer code replaces the one sent to the address before.
    c.state.codes_sent[email] = code;
    if (on_email_code_) on_email_code_(email, code);
    return Envelope(200, true);
  });
  add("POST", "passport/auth/register", false, [](Call& c) {
    State& s = c.state;
    std::string email = c.req.form.Get("email");
    if (ByEmail(s, email)) return Failure(400, "邮箱已在系统中存在");
    if (s.email_code_required && !CodeAccepted(s, email, c.req.form.Get("email_code"))) {
      return Failure(400, "邮箱验证码有误");
    }
    Account a;
    a.email = email;
    a.password = c.req.form.Get("password");
    int64_t n = static_cast<int64_t>(s.accounts.size()) + 1;
    a.auth_data = "Bearer " + RandomToken("auth", n);
    a.token = RandomToken("tok", n);
    s.accounts.push_back(a);
    // A random code works once; the shared code is unaffected, since CodeAccepted does not look it
    // up here.
    s.codes_sent.erase(email);
    return Envelope(200, AuthRecord(a));
  });
  add("POST", "passport/auth/forget", false, [](Call& c) {
    std::string email = c.req.form.Get("email");
    Account* a = ByEmail(c.state, email);
    // Checked before the account, so a wrong code gets the same message whether or not the address
    // is known.
    if (!CodeAccepted(c.state, email, c.req.form.Get("email_code"))) {
      return Failure(400, "邮箱验证码有误");
    }
    if (!a) return Failure(400, "该邮箱不存在系统中");
    // Only the password changes: auth_data and token stay, so clients already signed in remain so.
    a->password = c.req.form.Get("password");
    c.state.codes_sent.erase(email);
    return Envelope(200, true);
  });
  add("GET", "client/app/getVersion", false, [](Call& c) { return Envelope(200, c.state.version); });
  // Needs no sign-in header, because the token in the query names the account.
  add("GET", "client/subscribe", false, [](Call& c) {
    const State& s = c.state;
    std::string token = c.req.query.Get("token");
    bool known = false;
    for (const auto& a : s.accounts) known = known || (!token.empty() && a.token == token);
    if (!known) return Failure(403, "token is error");
    // The Host header is compared as a whole, so an entry must include the port if the client
    // sends one.
    if (s.refused_sub_hosts.count(c.req.headers.Get("Host"))) return Failure(403, "订阅已被停用");
    Response r = Response::Text(200, s.profile, "text/yaml; charset=utf-8");
    if (!s.profile_userinfo.empty()) r.headers.Set("subscription-userinfo", s.profile_userinfo);
    if (!s.profile_interval.empty()) r.headers.Set("profile-update-interval", s.profile_interval);
    return r;
  });

  // --- signed-in routes --------------------------------------------------
  add("GET", "user/info", true, [](Call& c) {
    const Account& me = *c.me;
    return Envelope(200, {{"email", me.email},
                          {"balance", me.balance_cents},
                          {"banned", me.banned},
                          {"plan_id", me.plan_id},
                          {"expired_at", me.expired_at},
                          {"transfer_enable", me.transfer_enable}});
  });
  // URL() may be called here because it does not take mu_. "plan" is null both without a plan and
  // when plan_id matches none.
  add("GET", "user/getSubscribe", true, [this](Call& c) {
    const Account& me = *c.me;
    return Envelope(200, {{"subscribe_url", URL() + "/api/v1/client/subscribe?token=" + me.token},
                          {"u", me.upload},
                          {"d", me.download},
                          {"transfer_enable", me.transfer_enable},
                          {"expired_at", me.expired_at},
                          {"plan_id", me.plan_id},
                          {"plan", me.plan_id.is_null() ? json(nullptr)
                                                        : PlanByID(c.state.plans, me.plan_id)}});
  });
  add("GET", "user/plan/fetch", true, [](Call& c) {
    if (c.req.query.Has("id")) {
      json plan = PlanByID(c.state.plans, json(IDFrom(c.req.query.Get("id"))));
      if (plan.is_null()) return Failure(400, "该订阅不存在");
      return Envelope(200, plan);
    }
    return Envelope(200, c.state.plans);
  });
  add("GET", "user/order/getPaymentMethod", true,
      [](Call& c) { return Envelope(200, c.state.payment_methods); });
  add("GET", "user/order/fetch", true, [](Call& c) {
    json mine = json::array();
    for (const auto& o : c.state.orders) {
      // An order put into the state without an owner is shown to every account.
      if (!o.contains("owner") || o["owner"] == c.me->email) mine.push_back(o);
    }
    return Envelope(200, mine);
  });
  add("POST", "user/order/save", true, [](Call& c) {
    State& s = c.state;
    for (const auto& o : s.orders) {
      // Status 0 is an unpaid order; one without an owner counts as the caller's and blocks a new
      // order too.
      if (o.value("status", -1) == 0 && o.value("owner", c.me->email) == c.me->email) {
        return Failure(400, "您有未付款或开通中的订单，请稍后再试或将其取消");
      }
    }
    json plan = PlanByID(s.plans, json(IDFrom(c.req.form.Get("plan_id"))));
    if (plan.is_null()) return Failure(400, "该订阅不存在");
    std::string period = c.req.form.Get("period");
    // The period names a field of the plan, so one that is missing, null or not above zero is not
    // for sale.
    if (!plan.contains(period) || !plan[period].is_number() || plan[period].get<double>() <= 0) {
      return Failure(400, "该订阅周期无法进行购买，请选择其他周期");
    }
    // The counter is padded to 16 digits: 7 gives "20260000000000000007".
    std::string trade_no = fmt::format("2026{:016d}", s.next_trade++);
    // The plan is copied into the order, so later changes to the plan list leave it alone.
    json order = {{"trade_no", trade_no},
                  {"plan_id", plan["id"]},
                  {"period", period},
                  {"status", 0},
                  {"total_amount", static_cast<int64_t>(plan[period].get<double>())},
                  {"balance_amount", 0},
                  {"created_at", c.now},
                  {"paid_at", nullptr},
                  {"plan", plan},
                  {"owner", c.me->email}};
    // Newest first, the order in which user/order/fetch lists them.
    s.orders.insert(s.orders.begin(), order);
    return Envelope(200, trade_no);
  });
  add("POST", "user/order/checkout", true, [](Call& c) {
    json* o = FindOrder(c.state, c.req.form.Get("trade_no"));
    if (!o || o->value("status", -1) != 0) return Failure(400, "订单不存在或已支付");
    int64_t total = o->value("total_amount", int64_t{0});
    // The balance pays all or nothing. With a total of 300, a balance of 500 drops to 200 and the
    // data is true; a balance of 200 stays, and the data is a payment URL while the order remains
    // unpaid. A total of 0 is settled at once.
    if (total <= c.me->balance_cents) {
      c.me->balance_cents -= total;
      (*o)["balance_amount"] = total;
      (*o)["status"] = 3;
      (*o)["paid_at"] = c.now;
      if (o->contains("plan_id")) c.me->plan_id = (*o)["plan_id"];
      return Envelope(200, true);
    }
    return Envelope(200, c.state.payment_url + "?trade_no=" + o->value("trade_no", ""));
  });
  // Cancelling moves the order off status 0, which lets the account save a new one.
  add("POST", "user/order/cancel", true, [](Call& c) {
    json* o = FindOrder(c.state, c.req.form.Get("trade_no"));
    if (!o) return Failure(400, "订单不存在");
    if (o->value("status", -1) != 0) return Failure(400, "只能对待支付的订单进行操作");
    (*o)["status"] = 2;
    return Envelope(200, true);
  });
  add("GET", "user/order/check", true, [](Call& c) {
    json* o = FindOrder(c.state, c.req.query.Get("trade_no"));
    if (!o) return Failure(400, "订单不存在");
    return Envelope(200, (*o)["status"]);
  });
  // Builds both gift card routes. Checking changes nothing and answers 200 with a reason even for
  // a card that cannot be redeemed, where redeeming fails with 400.
  auto gift_card = [](bool redeem) {
    return [redeem](Call& c) {
      auto it = c.state.gift_cards.find(c.req.form.Get("code"));
      if (it == c.state.gift_cards.end()) return Failure(400, "兑换码无效");
      GiftCard& card = it->second;
      if (!redeem) {
        bool can = card.can_redeem && !card.used;
        return Envelope(200, {{"can_redeem", can}, {"reason", can ? "" : card.reason}});
      }
      if (!card.can_redeem || card.used) {
        return Failure(400, card.reason.empty() ? "兑换码已使用" : card.reason);
      }
      // Set under mu_ along with the credit, so two requests at once cannot both redeem the card.
      card.used = true;
      c.me->balance_cents += card.add_balance_cents;
      if (card.plan_id) c.me->plan_id = *card.plan_id;
      return Envelope(200, {{"message", card.message}, {"template_name", card.template_name}});
    };
  };
  add("POST", "user/gift-card/check", true, gift_card(false));
  add("POST", "user/gift-card/redeem", true, gift_card(true));
}

}  // namespace velquora::fakepanel
