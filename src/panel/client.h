// The panel client: the program's only way to talk to the service's web panel
// (a JSON API under "/api/v1/" of one panel host).
//
// One Client exists per chosen panel host; the orchestrator makes it through
// its NewPanel factory and replaces it when it switches hosts. A Client is
// safe for concurrent use by many tasks. Every operation takes the caller's
// Context and returns a base::Error carrying a panel::Error payload on
// failure (text = the user-facing message alone, see error.h).
//
// The client also keeps the panel's clock offset, measured from the Date
// header of every panel response; Now() is the panel-corrected time that all
// account decisions (expiry, access, cache age) use.
//
// It never goes through the system proxy or the local proxy core, never logs
// the Authorization value, the password or the subscription token, and never
// retries: retries and host switches belong to the callers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "panel/account.h"
#include "panel/error.h"
#include "panel/shop.h"
#include "panel/subscription_userinfo.h"

namespace velquora::panel {

// Sets the process-wide user agent to "Velquora/<version> (Windows)"; an
// empty or blank version becomes "unknown". Called once at start-up.
void SetClientVersion(std::string_view version);
// The current user agent ("Velquora/unknown (Windows)" until set).
std::string CurrentUserAgent();

// The transport used when ClientOptions::http is empty: direct connections,
// 10 s connect and TLS handshake, 20 s for the response headers and 20 s for
// the whole request, at most 4 idle connections per host.
net::ClientOptions DefaultTransportOptions();

// An ordered form: keys are sorted when encoded; a key may repeat.
using Form = std::multimap<std::string, std::string>;

struct ClientOptions {
  // Shared HTTP client; empty: a new one with DefaultTransportOptions().
  std::shared_ptr<net::HTTPClient> http;
  // Logger; empty: logging::ForComponent("panel").
  std::optional<logging::Logger> logger;
  // The local clock that Now() corrects and that time limits run on;
  // nullptr: base::SystemClock(). Must outlive the client.
  base::Clock* clock = nullptr;
};

class Client {
 public:
  // base_url: the panel origin ("https://host[:port]"); trailing "/" removed.
  explicit Client(std::string base_url, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_url_; }
  // Local time plus the panel's last measured clock offset.
  base::TimePoint Now() const;

  // --- Account -----------------------------------------------------------

  // Reachability: GET guest/comm/config within 8 s; true on a 2xx answer
  // whose envelope carries non-null data. Never fails, never logs.
  bool Probe(const base::Context& ctx);
  base::Result<AuthResult> Login(const base::Context& ctx, std::string_view email,
                                 std::string_view password);
  base::Result<AuthResult> Register(const base::Context& ctx, std::string_view email,
                                    std::string_view password, std::string_view email_code,
                                    std::string_view invite_code);
  base::Status SendEmailVerify(const base::Context& ctx, std::string_view email);
  base::Status ForgetPassword(const base::Context& ctx, std::string_view email,
                              std::string_view email_code, std::string_view new_password);
  base::Result<AccountInfo> Account(const base::Context& ctx, std::string_view auth);
  base::Result<SubscriptionInfo> Subscription(const base::Context& ctx, std::string_view auth);
  // The newest Windows client version, or nothing (logged) when the panel
  // has none or cannot be asked.
  std::optional<panel::AppVersion> AppVersion(const base::Context& ctx, std::string_view token);

  // --- Shop --------------------------------------------------------------

  // Shown plans, stably sorted by the panel's "sort" value.
  base::Result<std::vector<panel::Plan>> Plans(const base::Context& ctx, std::string_view auth);
  // One plan by id, shown or not.
  base::Result<panel::Plan> Plan(const base::Context& ctx, std::string_view auth, int64_t id);
  base::Result<std::vector<PaymentMethod>> PaymentMethods(const base::Context& ctx,
                                                          std::string_view auth);
  // Returns the trade number.
  base::Result<std::string> CreateOrder(const base::Context& ctx, std::string_view auth,
                                        int64_t plan_id, const BillingCycle& cycle,
                                        std::string_view coupon_code);
  // Returns the payment URL, or "" when nothing remains to be paid.
  base::Result<std::string> Checkout(const base::Context& ctx, std::string_view auth,
                                     std::string_view trade_no, int64_t method_id);
  base::Result<std::vector<Order>> Orders(const base::Context& ctx, std::string_view auth);
  base::Status CancelOrder(const base::Context& ctx, std::string_view auth,
                           std::string_view trade_no);
  // Any error comes with OrderStatus::Unknown inside the error path.
  base::Result<panel::OrderStatus> OrderStatus(const base::Context& ctx, std::string_view auth,
                                               std::string_view trade_no);
  base::Result<GiftCardCheckResult> GiftCardCheck(const base::Context& ctx,
                                                  std::string_view auth, std::string_view code);
  // Returns the message to show.
  base::Result<std::string> GiftCardRedeem(const base::Context& ctx, std::string_view auth,
                                           std::string_view code);

  // --- Profile download --------------------------------------------------

  // Downloads the profile at url with flag=meta. Does not touch the clock
  // offset.
  base::Result<SubscriptionDownload> FetchSubscription(const base::Context& ctx,
                                                       std::string_view url);

 private:
  struct Sent {
    net::Response resp;
    std::string url;  // redacted: it only goes into error texts and details
  };
  base::Result<net::Request> newRequest(std::string_view method, std::string_view path,
                                        std::string_view auth, const Form* form) const;
  // Sends through the HTTP client and records the panel's clock.
  base::Result<net::Response> doRequest(const base::Context& ctx, const net::Request& req);
  void observeClock(std::string_view date_header);
  // GET or POST, mapping transport failures; the raw response on success.
  base::Result<Sent> send(const base::Context& ctx, std::string_view method,
                          std::string_view path, std::string_view auth, const Form* form,
                          size_t body_limit);

  template <typename T>
  base::Result<T> get(const base::Context& ctx, std::string_view path, std::string_view auth);
  template <typename T>
  base::Result<T> post(const base::Context& ctx, std::string_view path, const Form& form,
                       std::string_view auth);
  base::Result<std::string> postRaw(const base::Context& ctx, std::string_view path,
                                    const Form& form, std::string_view auth);

  std::string base_url_;
  std::shared_ptr<net::HTTPClient> http_;
  logging::Logger log_;
  base::Clock& clock_;
  mutable std::mutex clock_mu_;
  base::Duration clock_delta_{0};
};

// What the orchestrator's NewPanel dependency is: a new Client for a panel
// base address.
using Factory = std::function<std::shared_ptr<Client>(const std::string& base_url)>;

// A factory whose clients share `options` (one HTTP client when given).
Factory NewFactory(ClientOptions options = {});

// Maps a failure of HTTPClient::Do to the panel's user messages (canceled,
// time-out, name resolution, anything else). HTTPCode 0, Detail = cause text.
base::Error WrapTransportError(const base::Error& cause);

}  // namespace velquora::panel
