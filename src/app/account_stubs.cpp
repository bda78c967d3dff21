// Placeholders for the account side (access gating, login, subscription,
// orders) until that work lands; each keeps start-up and connect going with
// the least it can do.
#include "app/app.h"
#include "panel/error.h"

namespace velquora::app {

// Not yet loaded: a 401 or 403 from the panel counts as a rejected sign-in.
bool App::isAuthFailure(const base::Error& err) { auto* p = base::As<panel::Error>(err); return p && (p->HTTPCode == 401 || p->HTTPCode == 403); }

// Not yet loaded: the account's access is not derived.
void App::applyAccess(app::State&, const SubscriptionView&, base::TimePoint) {}

// Not yet loaded: the cached profile, whatever it is, is used as it stands.
bool App::ensureSubscriptionConfig(const base::Context&, bool, const panel::SubscriptionInfo*) { return true; }

// Not yet loaded: no pending order is restored.
void App::restorePendingOrder() {}

// Not yet loaded: the account is not watched.
void App::watchAccess(const base::Context&) {}

// Not yet loaded: no update check.
void App::checkUpdate(const base::Context&) {}

// Not yet loaded: a blocked account is refused without asking the panel.
base::Status App::ensureAccessForConnect(const base::Context&) { Access a = State().Access; mutate([](app::State& s) { s.Conn = ConnState::Disconnected; s.ConnProgress.clear(); }); return base::Fail(base::Errorf("{}: {}", ErrAccountUnavailable(), Message(a))); }

namespace {
base::Error NotYet() { return base::Errorf("app: 暂不支持此操作"); }
}  // namespace

base::Result<Access> App::RecheckAccess(const base::Context&) { return base::Fail(NotYet()); }
base::Status App::Login(const base::Context&, std::string_view, std::string_view) { return base::Fail(NotYet()); }
base::Status App::Register(const base::Context&, std::string_view, std::string_view, std::string_view, std::string_view) { return base::Fail(NotYet()); }
base::Status App::SendEmailVerify(const base::Context&, std::string_view) { return base::Fail(NotYet()); }
base::Status App::ForgetPassword(const base::Context&, std::string_view, std::string_view, std::string_view) { return base::Fail(NotYet()); }
void App::Logout() {}
LockoutView App::LoginStateFor(std::string_view) { return {}; }
base::Status App::RefreshSubscription(const base::Context&) { return base::Fail(NotYet()); }
base::Result<ShopView> App::LoadShop(const base::Context&) { return base::Fail(NotYet()); }
base::Result<PurchaseResult> App::Purchase(const base::Context&, int64_t, std::string_view, int64_t) { return base::Fail(NotYet()); }
base::Result<PurchaseResult> App::PayPendingOrder(const base::Context&, int64_t) { return base::Fail(NotYet()); }
base::Result<PurchaseResult> App::ResumeOrder(const base::Context&, std::string_view, int64_t) { return base::Fail(NotYet()); }
void App::CheckOrder(const base::Context&) {}
base::Status App::CancelOrder(const base::Context&, std::string_view) { return base::Fail(NotYet()); }
base::Result<std::vector<OrderView>> App::Orders(const base::Context&) { return base::Fail(NotYet()); }
base::Result<std::string> App::RedeemGiftCard(const base::Context&, std::string_view) { return base::Fail(NotYet()); }

}  // namespace velquora::app
