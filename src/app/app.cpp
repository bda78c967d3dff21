/*
 * Builds the components around one shared Hub, then hands every public operation to the component
 * that owns it. The forwarding methods add no checks, locks or state of their own, and results and
 * errors come back as the component returned them. State and Subscribe go to the Hub's state store
 * instead. Shutdown has a fixed order: the account session ends first, then the shared task group
 * is cancelled and joined, all while the components still exist.
 */
#include "app/app.h"

namespace velquora::app {

std::shared_ptr<App> App::New(Deps deps) {
  // The constructor is private, which make_shared could not reach. The object must be owned by a
  // shared_ptr, because Subscribe relies on weak_from_this.
  return std::shared_ptr<App>(new App(std::move(deps)));
}

// The components are constructed before this body runs, each holding a reference to hub_. The
// pointers between them are set only here, so a component's constructor must not reach for another
// component through the Hub.
App::App(Deps deps) : hub_(std::move(deps)) {
  hub_.usage = &usage_;
  hub_.nodes = &nodes_;
  hub_.conn = &conn_;
  hub_.account = &account_;
  hub_.shop = &shop_;
}

// Closing here joins the tasks before any member is destroyed; a task still running later could
// touch a component that is gone. After an explicit Close this runs the same steps a second time,
// so they have to tolerate repetition.
App::~App() { Close(); }

void App::Close() {
  // The account session first: its tasks may still hand work to App's group.
  account_.End();
  // Cancel must come before Wait: a watcher loops until its context ends, and joining it
  // uncancelled would block.
  hub_.tasks.Cancel();
  hub_.tasks.Wait();
}

app::State App::State() const { return hub_.Snapshot(); }

// The store calls the listener during Subscribe, so the listener may run before the caller holds
// the returned function.
std::function<void()> App::Subscribe(Listener listener) {
  const uint64_t id = hub_.state.Subscribe(std::move(listener));
  // Id 0 means there is no subscription to remove, so the caller gets a function that does nothing
  // and need not test for it.
  if (id == 0) return [] {};
  // Holding the App weakly keeps a forgotten unsubscribe function from prolonging its life. The
  // lock below keeps the App alive until Unsubscribe returns.
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->hub_.state.Unsubscribe(id);
  };
}

base::Status App::Connect(const base::Context& ctx) { return conn_.Connect(ctx); }
void App::Disconnect() { conn_.Disconnect(); }
void App::BeginClosing() { conn_.BeginClosing(); }

base::Status App::SetMode(const base::Context& ctx, std::string_view mode) {
  return conn_.SetMode(ctx, mode);
}
base::Status App::SetRouting(const base::Context& ctx, std::string_view routing) {
  return conn_.SetRouting(ctx, routing);
}
base::Status App::SetRemoteDNS(const base::Context& ctx, bool on) {
  return conn_.SetRemoteDNS(ctx, on);
}
base::Result<int64_t> App::TestRemoteDNS(const base::Context& ctx) {
  return conn_.TestRemoteDNS(ctx);
}

base::Status App::RefreshNodes(const base::Context& ctx) { return nodes_.RefreshNodes(ctx); }
base::Status App::SelectNode(const base::Context& ctx, std::string_view name) {
  return nodes_.SelectNode(ctx, name);
}
base::Status App::TestAllNodes(const base::Context& ctx) { return nodes_.TestAllNodes(ctx); }
base::Status App::TestNode(const base::Context& ctx, std::string_view name) {
  return nodes_.TestNode(ctx, name);
}

std::vector<TrafficRecordView> App::TrafficHistory() { return usage_.TrafficHistory(); }
void App::ClearTrafficHistory() { usage_.ClearTrafficHistory(); }

void App::RefreshExitIP(const base::Context& ctx) { conn_.RefreshExitIP(ctx); }

base::Result<Access> App::RecheckAccess(const base::Context& ctx) {
  return account_.RecheckAccess(ctx);
}

// The string views here and in the calls below are passed on uncopied, so the caller's strings
// must stay valid until the call returns.
base::Status App::Login(const base::Context& ctx, std::string_view email,
                        std::string_view password) {
  return account_.Login(ctx, email, password);
}
base::Status App::Register(const base::Context& ctx, std::string_view email,
                           std::string_view password, std::string_view email_code,
                           std::string_view invite_code) {
  return account_.Register(ctx, email, password, email_code, invite_code);
}
base::Status App::SendEmailVerify(const base::Context& ctx, std::string_view email) {
  return account_.SendEmailVerify(ctx, email);
}
base::Status App::ForgetPassword(const base::Context& ctx, std::string_view email,
                                 std::string_view email_code, std::string_view new_password) {
  return account_.ForgetPassword(ctx, email, email_code, new_password);
}
void App::Logout() { account_.Logout(); }
LockoutView App::LoginStateFor(std::string_view email) { return account_.LoginStateFor(email); }

base::Status App::RefreshSubscription(const base::Context& ctx) {
  return account_.RefreshSubscription(ctx);
}

base::Result<ShopView> App::LoadShop(const base::Context& ctx) { return shop_.LoadShop(ctx); }
base::Result<PurchaseResult> App::Purchase(const base::Context& ctx, int64_t plan_id,
                                           std::string_view cycle, int64_t method_id) {
  return shop_.Purchase(ctx, plan_id, cycle, method_id);
}
base::Result<PurchaseResult> App::PayPendingOrder(const base::Context& ctx, int64_t method_id) {
  return shop_.PayPendingOrder(ctx, method_id);
}
base::Result<PurchaseResult> App::ResumeOrder(const base::Context& ctx, std::string_view trade_no,
                                              int64_t method_id) {
  return shop_.ResumeOrder(ctx, trade_no, method_id);
}
void App::CheckOrder(const base::Context& ctx) { shop_.CheckOrder(ctx); }
base::Status App::CancelOrder(const base::Context& ctx, std::string_view trade_no) {
  return shop_.CancelOrder(ctx, trade_no);
}
base::Result<std::vector<OrderView>> App::Orders(const base::Context& ctx) {
  return shop_.Orders(ctx);
}
base::Result<std::string> App::RedeemGiftCard(const base::Context& ctx, std::string_view code) {
  return shop_.RedeemGiftCard(ctx, code);
}

}  // namespace velquora::app
