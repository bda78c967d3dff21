// Sign-in, registration, e-mail codes, password reset, sign-out and the local
// lockout after repeated wrong passwords.
//
// A sign-in returns as soon as the credentials are saved and the phase has
// moved on to "starting": the session data (account, subscription, profile
// download over several hosts, nodes, pending order) then load on a
// background task with start-up's own limit, publishing their progress, so
// one slow subscription host can neither use up the page call's time nor
// leave a first sign-in stuck.
#include <cmath>

#include <fmt/format.h>

#include "app/account_rules.h"
#include "app/app.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

// The same limit start-up runs under.
constexpr base::Duration kSessionLoadLimit = std::chrono::seconds(180);

base::Error noPanel() { return base::Error("app: 尚未连接服务器，请稍候重试"); }

}  // namespace

// Rounds down to one unit: 90 s gives 1 分钟 and 59.999 s gives 59 秒. Zero and negative durations
// get a vague word instead of a number.
std::string formatDuration(base::Duration d) {
  if (d <= base::Duration::zero()) return "片刻";
  auto mins = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (mins >= 1) return fmt::format("{} 分钟", mins);
  return fmt::format("{} 秒", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Pure function of the stored record and the given time. With a limit of 5, two failures leave 3
// attempts and bring up the warning; one failure leaves 4 and shows nothing. A lock replaces the
// warning and reports 0 attempts.
LockoutView lockoutView(const store::LoginState& st, base::TimePoint now) {
  LockoutView v;
  v.Locked = st.Locked(now);
  v.RemainingAttempts = v.Locked ? 0 : std::max<int64_t>(0, kLoginAttempts - st.Failures);
  v.ShowWarning = !v.Locked && st.Failures >= 2;
  if (v.Locked) {
    const base::Duration left = st.RemainingLock(now);
    v.RemainingSeconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    v.Hint = fmt::format(
        "密码错误次数过多，账号已被锁定，请在 {} 后重试，或通过「忘记密码」重置后立即登录。",
        formatDuration(left));
  } else if (v.ShowWarning) {
    v.Hint = fmt::format("密码错误，还可尝试 {} 次。连续错误 {} 次后账号将被锁定 1 小时。",
                         v.RemainingAttempts, kLoginAttempts);
  }
  return v;
}

// True only for a panel error with status 401 or 403. Other kinds of error have no panel::Error
// inside and give false.
bool App::isAuthFailure(const base::Error& err) {
  const auto* p = panel::AsError(err);
  return p != nullptr && (p->HTTPCode == 401 || p->HTTPCode == 403);
}

base::Status App::Login(const base::Context& ctx, std::string_view email,
                        std::string_view password) {
  auto [client, creds] = session();
  if (!client) return base::Fail(noPanel());
  // Checked before any request, so while the local lock lasts the password is not sent to the
  // panel.
  LockoutView lock = lockoutView(deps_.Store->LoginStateFor(email), clock().Now());
  if (lock.Locked) {
    return base::Fail(base::Errorf("{}: {}", ErrAccountLocked(), lock.Hint));
  }
  auto auth = client->Login(ctx, email, password);
  if (!auth) return base::Fail(handleLoginFailure(email, auth.error()));
  deps_.Store->ClearLoginFailures(email);
  return completeLogin(email, auth->AuthData, auth->Token);
}

base::Error App::handleLoginFailure(std::string_view email, const base::Error& err) {
  const auto* p = panel::AsError(err);
  // Only an answer from the panel below 500 counts as a failed attempt. Other errors are returned
  // unchanged, so an outage on the server's side does not use up the user's attempts.
  if (p == nullptr || p->HTTPCode == 0 || p->HTTPCode >= 500) return err;
  store::LoginState st = deps_.Store->RecordLoginFailure(email, store::LooksLikeLockout(p->Message));
  LockoutView v = lockoutView(st, clock().Now());
  // The first failure normally has no hint yet, and the panel's error then goes back as it came.
  if (v.Hint.empty()) return err;
  // Works on a copy and attaches it as payload, so the status code stays available to callers
  // although the message has grown.
  panel::Error shown = *p;
  shown.Message = fmt::format("{} {}", p->Message, v.Hint);
  return base::Error(shown.Message).WithPayload(std::move(shown));
}

// Shared end of Login and Register. The order matters: credentials and phase are in place before
// the background load starts, so the load cannot run without them, nor have a phase it publishes
// overwritten by Starting.
base::Status App::completeLogin(std::string_view email, const std::string& auth_data,
                                const std::string& token) {
  store::Credentials creds{auth_data, token, std::string(email),
                           store::UnixSeconds(clock().Now())};
  // Not fatal: the session goes on with the credentials in memory, and only the next start of the
  // program is affected.
  if (auto r = deps_.Store->SaveCredentials(creds); !r) {
    log_.Error("保存登录凭据失败，下次启动需要重新登录", {{"err", r.error()}});
  }
  // Moves creds away, so saving them has to come first.
  setCredentials(std::move(creds));
  mutate([](app::State& s) {
    s.Phase = Phase::Starting;
    s.Error.clear();
  });
  startSessionLoad();
  return base::Ok();
}

// At most one load is current: a newer sign-in cancels the one before it. load_mu_ makes
// cancelling and replacing a single step.
void App::startSessionLoad() {
  std::lock_guard lock(load_mu_);
  if (session_load_) session_load_->Cancel();
  // Derived from the task group's context, not from the page call's, so the load continues after
  // Login has returned.
  auto load = base::Context::WithTimeout(tasks_.context(), kSessionLoadLimit, clock());
  session_load_ = load;
  // The lambda holds its own reference to the context, which stays valid even after session_load_
  // is replaced or cleared. The context passed in is unused because load already descends from the
  // group's.
  spawn([this, load](const base::Context&) { loadSessionData(*load); });
}

// Signals the load to stop and forgets it, without waiting here for the task to finish. Does
// nothing when no load was started.
void App::cancelSessionLoad() {
  std::lock_guard lock(load_mu_);
  if (session_load_) session_load_->Cancel();
  session_load_ = nullptr;
}

base::Status App::Register(const base::Context& ctx, std::string_view email,
                           std::string_view password, std::string_view email_code,
                           std::string_view invite_code) {
  auto [client, creds] = session();
  if (!client) return base::Fail(noPanel());
  auto auth = client->Register(ctx, email, password, email_code, invite_code);
  if (!auth) return base::Fail(auth.error());
  return completeLogin(email, auth->AuthData, auth->Token);
}

base::Status App::SendEmailVerify(const base::Context& ctx, std::string_view email) {
  auto [client, creds] = session();
  if (!client) return base::Fail(noPanel());
  return client->SendEmailVerify(ctx, email);
}

base::Status App::ForgetPassword(const base::Context& ctx, std::string_view email,
                                 std::string_view email_code, std::string_view new_password) {
  auto [client, creds] = session();
  if (!client) return base::Fail(noPanel());
  if (auto r = client->ForgetPassword(ctx, email, email_code, new_password); !r) return r;
  // Reached only after the panel accepted the new password. It drops the local failure record, so
  // the user can sign in at once, as the lockout hint promises.
  deps_.Store->ClearLoginFailures(email);
  return base::Ok();
}

void App::Logout() {
  // The load is cancelled and the connection closed before the stored data is cleared, since both
  // belong to the session that is ending.
  cancelSessionLoad();
  Disconnect();
  deps_.Store->ClearCredentials();
  deps_.Store->ClearSubscription();
  deps_.Store->ClearPendingOrder();
  deps_.Store->ClearNodeList();
  store::Settings saved;
  deps_.Store->readJSON(store::kSettingsFile, saved);
  // Looks first so that settings are not rewritten when no node was chosen. Only the node is
  // dropped; mode, routing and remote DNS outlast the sign-out.
  if (!saved.Node.empty()) {
    deps_.Store->UpdateSettings([](store::Settings& s) { s.Node.clear(); });
  }
  setCredentials({});
  // One mutate for all fields, so the sign-in phase is not published together with the old
  // account. The connection fields not listed here are left to Disconnect.
  mutate([](app::State& s) {
    s.Phase = Phase::NeedLogin;
    s.Progress.clear();
    s.Error.clear();
    s.ConnError.clear();
    s.ExitIP.clear();
    s.Degraded.clear();
    s.Access = Access::None;
    s.Account = nullptr;
    s.Subscription = nullptr;
    s.Group = nullptr;
    s.PendingOrder = nullptr;
  });
  log_.Info("已登出");
}

// Answers from the local record alone, without asking the panel.
LockoutView App::LoginStateFor(std::string_view email) {
  return lockoutView(deps_.Store->LoginStateFor(email), clock().Now());
}

}  // namespace velquora::app
