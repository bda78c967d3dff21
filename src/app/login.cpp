// Sign-in, registration, e-mail codes, password reset, sign-out and the local
// lockout after repeated wrong passwords.
//
// A sign-in returns as soon as the credentials are saved and the phase has
// moved on to "starting": the session data (account, subscription, profile
// download over several hosts, nodes, pending order) then load on a
// background task of the new account session with start-up's own limit,
// publishing their progress through that session, so one slow subscription
// host can neither use up the page call's time nor leave a first sign-in
// stuck, and a sign-out meanwhile silences all of it.
#include <cmath>

#include <fmt/format.h>

#include "app/account.h"
#include "app/errors.h"
#include "app/account_rules.h"
#include "app/shop.h"
#include "app/connection.h"
#include "app/node_list.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

// The same limit start-up runs under.
constexpr base::Duration kSessionLoadLimit = std::chrono::seconds(180);

base::Error noPanel() { return base::Error("app: 尚未连接服务器，请稍候重试"); }

}  // namespace

bool JudgedCredentials(const panel::Error& e) {
  if (e.HTTPCode < 400 || e.HTTPCode > 499) return false;
  // The panel client's texts for a body that is not the panel's envelope
  // and for one that broke off.
  const std::string_view m = e.Message;
  return !m.starts_with(kPanelUndecodable) && !m.starts_with(kPanelBodyBroken);
}

std::string FormatDuration(base::Duration d) {
  if (d <= base::Duration::zero()) return "片刻";
  auto mins = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (mins >= 1) return fmt::format("{} 分钟", mins);
  return fmt::format("{} 秒", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

LockoutView LockoutViewOf(const store::LoginState& st, base::TimePoint now) {
  LockoutView v;
  // The rule itself (threshold, length, when to warn) is the store's.
  v.Locked = st.Locked(now);
  v.RemainingAttempts = st.RemainingAttempts(now);
  v.ShowWarning = st.ShouldWarn(now);
  if (v.Locked) {
    const base::Duration left = st.RemainingLock(now);
    v.RemainingSeconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    v.Hint = fmt::format(
        "密码错误次数过多，账号已被锁定，请在 {} 后重试，或通过「忘记密码」重置后立即登录。",
        FormatDuration(left));
  } else if (v.ShowWarning) {
    v.Hint = fmt::format("密码错误，还可尝试 {} 次。连续错误 {} 次后账号将被锁定 {} 小时。",
                         v.RemainingAttempts, store::kLockThreshold, store::kLockSeconds / 3600);
  }
  return v;
}

namespace {

bool isAuthFailure(const base::Error& err) {
  const auto* p = panel::AsError(err);
  return p != nullptr && (p->HTTPCode == 401 || p->HTTPCode == 403);
}

}  // namespace

// --- The session --------------------------------------------------------------

std::shared_ptr<AccountSession> Account::Current() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::shared_ptr<panel::Client> Account::client() const {
  std::lock_guard lock(mu_);
  return panel_;
}

void Account::SetPanel(std::shared_ptr<panel::Client> client) {
  std::lock_guard lock(mu_);
  panel_ = std::move(client);
}

void Account::SetEndpoints(endpoint::Endpoints endpoints) {
  std::lock_guard lock(mu_);
  endpoints_ = std::move(endpoints);
}

endpoint::Endpoints Account::Endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

base::TimePoint Account::Now() const {
  auto c = client();
  return c ? c->Now() : hub_.clock.Now();
}

uint64_t Account::nextGeneration() {
  std::lock_guard lock(mu_);
  return ++generation_;
}

void Account::replaceSession(std::shared_ptr<AccountSession> next) {
  std::shared_ptr<AccountSession> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(session_, std::move(next));
  }
  // Outside mu_: ending joins the session's tasks, which may ask for it.
  if (previous) previous->End();
}

void Account::End() { replaceSession(nullptr); }

void Account::Resume(const base::Context& ctx, store::Credentials creds) {
  auto s = std::make_shared<AccountSession>(hub_.state, hub_.tasks.context(), nextGeneration(),
                                            std::move(creds), client());
  replaceSession(s);
  // The caller's limit, and the session's end.
  auto load = base::Context::WithCancel(ctx);
  base::ScopedDoneCallback stop(*s->Context(), [load] { load->Cancel(); });
  loadSessionData(*s, *load);
}

// --- Sign-in ------------------------------------------------------------------

base::Status Account::Login(const base::Context& ctx, std::string_view email,
                            std::string_view password) {
  auto c = client();
  if (!c) return base::Fail(noPanel());
  LockoutView lock = LockoutViewOf(hub_.deps.Store->LoginStateFor(email), hub_.clock.Now());
  if (lock.Locked) {
    return base::Fail(base::Errorf("{}: {}", ErrAccountLocked(), lock.Hint));
  }
  auto auth = c->Login(ctx, email, password);
  if (!auth) return base::Fail(handleLoginFailure(email, auth.error()));
  hub_.deps.Store->ClearLoginFailures(email);
  return completeLogin(email, auth->AuthData, auth->Token);
}

base::Error Account::handleLoginFailure(std::string_view email, const base::Error& err) {
  const auto* p = panel::AsError(err);
  // The technical side (status, and the path in the message of an answer
  // that could not be read) is for the log; the password never is, nor the
  // panel's address.
  hub_.log.Warn("登录失败", {{"err", err}, {"http", p ? p->HTTPCode : 0}});
  if (p == nullptr) return err;
  if (!JudgedCredentials(*p)) {
    // A page that is not the panel's answer (a portal's or maintenance page,
    // a body cut off): the user learns that the sign-in did not get through.
    if (p->HTTPCode != 0 || std::string_view(p->Message).starts_with(kLoginAnswerIncomplete)) {
      panel::Error shown = *p;
      shown.Message = std::string(kLoginUnanswered);
      return base::Error(shown.Message).WithPayload(std::move(shown));
    }
    return err;
  }
  store::LoginState st =
      hub_.deps.Store->RecordLoginFailure(email, store::LooksLikeLockout(p->Message));
  LockoutView v = LockoutViewOf(st, hub_.clock.Now());
  if (v.Hint.empty()) return err;
  panel::Error shown = *p;
  shown.Message = fmt::format("{} {}", p->Message, v.Hint);
  return base::Error(shown.Message).WithPayload(std::move(shown));
}

base::Status Account::completeLogin(std::string_view email, const std::string& auth_data,
                                    const std::string& token) {
  store::Credentials creds{auth_data, token, std::string(email),
                           store::UnixSeconds(hub_.clock.Now())};
  auto s = std::make_shared<AccountSession>(hub_.state, hub_.tasks.context(), nextGeneration(),
                                            creds, client());
  // The previous account's tasks are over before anything of this one is
  // written, so none of them can write over it.
  replaceSession(s);
  s->Apply([&] {
    if (auto r = hub_.deps.Store->SaveCredentials(creds); !r) {
      hub_.log.Error("保存登录凭据失败，下次启动需要重新登录", {{"err", r.error()}});
    }
  });
  s->Mutate([](app::State& st) {
    st.Phase = Phase::Starting;
    st.Error.clear();
  });
  AccountSession* session = s.get();
  s->Spawn([this, session](const base::Context& group) {
    auto load = base::Context::WithTimeout(group, kSessionLoadLimit, hub_.clock);
    // The task only holds the session it was started for: ending the
    // session joins it, so the reference outlives the task.
    loadSessionData(*session, *load);
  });
  return base::Ok();
}

base::Status Account::Register(const base::Context& ctx, std::string_view email,
                               std::string_view password, std::string_view email_code,
                               std::string_view invite_code) {
  auto c = client();
  if (!c) return base::Fail(noPanel());
  auto auth = c->Register(ctx, email, password, email_code, invite_code);
  if (!auth) return base::Fail(auth.error());
  return completeLogin(email, auth->AuthData, auth->Token);
}

base::Status Account::SendEmailVerify(const base::Context& ctx, std::string_view email) {
  auto c = client();
  if (!c) return base::Fail(noPanel());
  return c->SendEmailVerify(ctx, email);
}

base::Status Account::ForgetPassword(const base::Context& ctx, std::string_view email,
                                     std::string_view email_code, std::string_view new_password) {
  auto c = client();
  if (!c) return base::Fail(noPanel());
  if (auto r = c->ForgetPassword(ctx, email, email_code, new_password); !r) return r;
  hub_.deps.Store->ClearLoginFailures(email);
  return base::Ok();
}

void Account::Logout() {
  // First the session: once it has ended, nothing it started can publish or
  // write the files cleared below.
  End();
  hub_.conn->Disconnect();
  store::Store& files = *hub_.deps.Store;
  files.ClearCredentials();
  files.ClearSubscription();
  files.ClearPendingOrder();
  files.ClearNodeList();
  store::Settings saved;
  files.ReadJSON(store::kSettingsFile, saved);
  if (!saved.Node.empty()) {
    files.UpdateSettings([](store::Settings& s) { s.Node.clear(); });
  }
  hub_.state.Mutate([](app::State& s) {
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
  hub_.log.Info("已登出");
}

LockoutView Account::LoginStateFor(std::string_view email) {
  return LockoutViewOf(hub_.deps.Store->LoginStateFor(email), hub_.clock.Now());
}

// --- The session's data ---------------------------------------------------------

void Account::loadSessionData(AccountSession& s, const base::Context& ctx) {
  const auto& client = s.Client();
  const auto& creds = s.Creds();
  if (!client) {
    s.Mutate(FatalChange("服务器地址不可用，请重启应用。"));
    return;
  }
  s.Mutate(ProgressChange("正在读取账户信息"));

  if (auto account = client->Account(ctx, creds.AuthHeader); !account) {
    if (isAuthFailure(account.error())) {
      hub_.log.Info("凭据已失效，需要重新登录");
      s.Apply([&] { hub_.deps.Store->ClearCredentials(); });
      s.Mutate([](app::State& st) {
        st.Phase = Phase::NeedLogin;
        st.Progress.clear();
        st.Error = "登录状态已过期，请重新登录";
      });
      return;
    }
    hub_.log.Warn("读取账户信息失败，继续用缓存", {{"err", account.error()}});
  } else {
    auto view = std::make_shared<AccountView>(
        AccountView{account->Email, account->BalanceCents, account->Banned, account->HasPlan});
    s.Mutate([&](app::State& st) { st.Account = view; });
  }

  auto sub = client->Subscription(ctx, creds.AuthHeader);
  if (!sub) {
    hub_.log.Warn("读取订阅信息失败", {{"err", sub.error()}});
  } else {
    auto cached = hub_.deps.Store->LoadSubscription();
    const base::TimePoint panel_now = client->Now();
    auto view = std::make_shared<SubscriptionView>(SubscriptionView{
        sub->PlanID, sub->PlanName, sub->UploadBytes, sub->DownloadBytes, sub->TotalBytes,
        sub->ExpiredAt.value_or(0), cached ? cached->Meta.FetchedAt : 0});
    s.Mutate([&](app::State& st) {
      st.Subscription = view;
      ApplyAccess(st, view.get(), panel_now);
    });
  }

  if (!ensureSubscriptionConfig(s, ctx, sub.has_value(), sub ? &*sub : nullptr)) return;

  s.Mutate([](app::State& st) {
    st.Phase = Phase::Ready;
    st.Progress.clear();
  });
  if (auto offline = hub_.nodes->OfflineGroup()) {
    s.Mutate([&](app::State& st) {
      if (!st.Group) st.Group = offline;
    });
  }
  hub_.shop->RestorePendingOrder(s);
  AccountSession* session = &s;
  s.Spawn([this, session](const base::Context& group) { watchAccess(*session, group); });
  s.Spawn([this, session](const base::Context& group) { checkUpdate(*session, group); });
  hub_.Spawn([this](const base::Context& group) { hub_.conn->RefreshExitIP(group); });
}

}  // namespace velquora::app
