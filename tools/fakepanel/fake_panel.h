// FakePanel: an in-process stand-in for the service's web panel, for tests
// and as the seed of the sandbox service.
//
// Serves the panel's JSON API under "/api/v1/" and the profile download from
// scripted data: a small stateful model (accounts with sign-in, e-mail codes
// and password reset; plans; payment methods; orders with checkout, cancel
// and status; gift cards; the version record) plus per-path canned answers
// that take precedence over the model, so a test can script any status,
// header or body (HTML pages, nulls, huge bodies). Every request is recorded
// (method, path, query, headers, form, body) for assertions.
//
// Listens on a loopback address only. Records hold what the client sent,
// secrets included: they are for assertions and never written anywhere.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "httpserver/http_server.h"

namespace velquora::fakepanel {

using nlohmann::json;
using httpserver::Response;

struct Account {
  std::string email;
  std::string password;
  std::string auth_data;  // the Authorization value handed out at sign-in
  std::string token;      // the subscription token
  int64_t balance_cents = 0;
  json banned = false;        // sent as given ("1", 1, true ...)
  json plan_id = nullptr;     // null: no plan
  json expired_at = nullptr;  // Unix seconds or null
  int64_t upload = 0;
  int64_t download = 0;
  int64_t transfer_enable = 0;  // bytes
};

struct GiftCard {
  bool can_redeem = true;
  std::string reason;         // sent by check
  std::string message;        // sent by redeem
  std::string template_name;  // sent by redeem
  int64_t add_balance_cents = 0;
  std::optional<int64_t> plan_id;  // redeeming assigns this plan
  bool used = false;
};

// The scripted data. Plans, payment methods and orders are kept as the
// panel's own JSON objects so that tests can put any shape into them.
struct State {
  std::vector<Account> accounts;
  json plans = json::array();
  json payment_methods = json::array();
  json orders = json::array();  // newest first
  std::map<std::string, GiftCard> gift_cards;
  json config = {{"is_email_verify", 1}, {"is_invite_force", 0}};
  json version = {{"windows_version", "0.6.4"},
                  {"windows_download_url", "https://example.invalid/velquora.exe"}};
  // Code sent by sendEmailVerify, per address; also accepted by register and
  // forget. Empty email_code_required lets register go without one. With
  // random_email_codes every address gets its own fresh code and only the
  // code last sent to it is accepted.
  std::string email_code = "123456";
  bool random_email_codes = false;
  bool email_code_required = true;
  std::map<std::string, std::string> codes_sent;
  // Profile served at /api/v1/client/subscribe?token=...
  std::string profile = "mixed-port: 7890\nproxies: []\n";
  std::string profile_userinfo;  // subscription-userinfo header, "" = none
  std::string profile_interval;  // profile-update-interval header, "" = none
  // Host header values ("127.0.0.1:PORT") whose profile downloads are
  // refused with 403, as a subscription host refuses a blocked account.
  std::set<std::string> refused_sub_hosts;
  // Checkout answers this plus "?trade_no=" when the balance does not cover.
  std::string payment_url = "https://pay.example.invalid/pay";
  int64_t next_trade = 1;
};

struct RecordedRequest {
  std::string method;
  std::string path;       // percent-encoded, without the query
  std::string raw_query;
  httpserver::Values query;
  httpserver::Headers headers;
  httpserver::Values form;
  std::string body;
};

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one
  // The panel's requests are small forms; larger bodies get 413.
  size_t max_body_bytes = 1 << 20;
  // Time used for created_at / paid_at; nullptr: the system clock.
  base::Clock* clock = nullptr;
  // Optional TLS (both set): served as https.
  std::string cert_file;
  std::string key_file;
};

class FakePanel {
 public:
  static base::Result<std::unique_ptr<FakePanel>> Start(Options options = {});
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // "http://127.0.0.1:PORT", the client's base URL.
  std::string URL() const;
  void Stop();

  // Runs fn with the state locked.
  void WithState(const std::function<void(State&)>& fn);
  // Adds an account and returns it (auth_data and token generated when empty).
  Account AddAccount(Account a);
  // Marks an order paid (paid_at now) as the payment page would: status 3
  // (completed) or 1 (paid, the plan still being activated).
  bool MarkPaid(const std::string& trade_no, int status = 3);

  // Canned answers; `path` is relative to "/api/v1/" unless it starts with
  // "/". A sticky answer is served every time; queued answers are served
  // once each, in order, before any sticky one or the model.
  void Respond(const std::string& method, const std::string& path, Response resp);
  void RespondOnce(const std::string& method, const std::string& path, Response resp);
  using Handler = std::function<Response(const httpserver::Request&)>;
  void Handle(const std::string& method, const std::string& path, Handler handler);
  void ClearCanned();
  // Drops the canned answers and the handler of one method and path.
  void ClearCanned(const std::string& method, const std::string& path);

  // The Date header of every answer: nullopt = the server's real time;
  // a function returning "" sends an empty Date header.
  void SetDate(std::function<std::string()> date);

  std::vector<RecordedRequest> Requests() const;
  // Requests whose path is `path` (same relative rule as Respond).
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // The stateful model is a table of routes keyed by method and the path
  // relative to "/api/v1/". A route runs with the state locked; signed-in
  // routes get the account named by the Authorization header and answer 403
  // without one. SetRoute adds a route or replaces one of the model's.
  struct Call {
    const httpserver::Request& req;
    State& state;
    Account* me;  // signed-in routes only
    int64_t now;  // Unix seconds
  };
  using Route = std::function<Response(Call&)>;
  void SetRoute(const std::string& method, const std::string& route, bool signed_in, Route fn);

  // Called after every answer, without any lock held (the sandbox saves its
  // state file here).
  void OnAnswered(std::function<void(const httpserver::Request&, const Response&)> fn);

  // Called (with the state locked) for every e-mail code the model sends.
  void OnEmailCode(std::function<void(const std::string& email, const std::string& code)> fn);

  // Panel-style bodies.
  static Response Envelope(int status, const json& data, const std::string& message = "");
  static Response Failure(int status, const std::string& message);

 private:
  explicit FakePanel(Options options);
  Response Serve(const httpserver::Request& req);
  Response Model(const httpserver::Request& req, const std::string& route);
  void AddModelRoutes();
  int64_t NowUnix();

  struct RouteEntry {
    bool signed_in = false;
    Route fn;
  };

  Options options_;
  std::unique_ptr<httpserver::Server> server_;
  mutable std::mutex mu_;
  State state_;
  std::map<std::string, std::deque<Response>> once_;
  std::map<std::string, Response> sticky_;
  std::map<std::string, Handler> handlers_;
  std::function<std::string()> date_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, RouteEntry> routes_;
  std::function<void(const std::string&, const std::string&)> on_email_code_;
  std::function<void(const httpserver::Request&, const Response&)> on_answered_;
};

// A plan as the panel lists it, shown and on sale, with a price in cents
// for each cycle key given ("month_price", ..., "reset_price").
json MakePlan(int64_t id, const std::string& name, const std::map<std::string, int64_t>& prices,
              const std::string& content = "");

// The plan object whose "id" equals id, or null.
json PlanByID(const json& plans, const json& id);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(base::TimePoint t);

}  // namespace velquora::fakepanel
