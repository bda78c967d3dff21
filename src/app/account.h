// Account: sign-in, registration, e-mail codes, password reset, sign-out and
// the local lockout; the session data a sign-in loads (account, subscription,
// profile, pending order); access gating and its watch; the profile
// downloads; the update check. Owns the panel client of the chosen host, the
// resolved endpoints and the signed-in account session (sessions.h).
//
// Everything an account operation or task learns from the panel is applied
// through the session it was started for: a sign-out or a new sign-in ends
// that session first (canceling and joining its tasks), and an answer that
// arrives afterwards changes nothing - not the state, not the profile cache,
// not the pending order.
//
// Lock (see app.h for the order): mu_ guards the fields below and is held
// only to copy or replace them; never while a session ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/hub.h"
#include "app/sessions.h"
#include "app/views.h"
#include "base/context.h"
#include "base/error.h"
#include "endpoint/endpoints.h"

namespace velquora::panel {
class Client;
struct SubscriptionInfo;
}  // namespace velquora::panel

namespace velquora::app {

class Account {
 public:
  explicit Account(Hub& hub) : hub_(hub) {}

  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view password);
  base::Status Register(const base::Context& ctx, std::string_view email,
                        std::string_view password, std::string_view email_code,
                        std::string_view invite_code);
  base::Status SendEmailVerify(const base::Context& ctx, std::string_view email);
  base::Status ForgetPassword(const base::Context& ctx, std::string_view email,
                              std::string_view email_code, std::string_view new_password);
  void Logout();
  LockoutView LoginStateFor(std::string_view email);
  base::Result<Access> RecheckAccess(const base::Context& ctx);
  base::Status RefreshSubscription(const base::Context& ctx);

  // Start-up: the chosen host's client and the resolved endpoints.
  void SetPanel(std::shared_ptr<panel::Client> client);
  void SetEndpoints(endpoint::Endpoints endpoints);
  endpoint::Endpoints Endpoints() const;
  // Start-up with stored credentials: begins their session and loads it on
  // the caller's task.
  void Resume(const base::Context& ctx, store::Credentials creds);

  // The signed-in session; null when signed out.
  std::shared_ptr<AccountSession> Current() const;
  // The panel-corrected time when a panel client is set, else the local clock.
  base::TimePoint Now() const;
  // Ends the signed-in session (Close).
  void End();

  // For the connection and the shop; each applies what it learns through s.
  base::Status RefreshUsage(AccountSession& s, const base::Context& ctx);
  void RefreshAccount(AccountSession& s, const base::Context& ctx);
  base::Status FetchConfigAfterRenewal(AccountSession& s, const base::Context& ctx);
  // Recomputes Access from the state's figures inside a mutation; a newly
  // blocked value raises AccessPrompt.
  static void ApplyAccess(app::State& s, const SubscriptionView* sub, base::TimePoint now);

 private:
  std::shared_ptr<panel::Client> client() const;
  // Ends the current session (if any) and installs next in its place.
  void replaceSession(std::shared_ptr<AccountSession> next);
  base::Status completeLogin(std::string_view email, const std::string& auth_data,
                             const std::string& token);
  base::Error handleLoginFailure(std::string_view email, const base::Error& err);
  void loadSessionData(AccountSession& s, const base::Context& ctx);
  uint64_t nextGeneration();
  bool ensureSubscriptionConfig(AccountSession& s, const base::Context& ctx, bool subscription_ok,
                                const panel::SubscriptionInfo* sub);
  base::Status fetchAndCacheSubscription(AccountSession& s, const base::Context& ctx,
                                         std::string_view url, int rounds);
  void recheckAccessLocally(AccountSession& s);
  void watchAccess(AccountSession& s, const base::Context& ctx);
  void checkUpdate(AccountSession& s, const base::Context& ctx);

  Hub& hub_;

  mutable std::mutex mu_;
  std::shared_ptr<panel::Client> panel_;
  endpoint::Endpoints endpoints_;
  std::shared_ptr<AccountSession> session_;
  uint64_t generation_ = 0;
};

}  // namespace velquora::app
