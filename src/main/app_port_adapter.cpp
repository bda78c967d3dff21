/*
 * Passes calls made through the ui::AppPort interface on to a shared App and hands its results
 * back unchanged. A call runs on the caller's thread, with the caller's own context where it takes
 * one, and reaches the App method of the same name. app_ is set in the constructor and not
 * replaced afterwards; it is used without a null check, so the adapter must be built over a real
 * App. No lock is held while App works, so ordering calls from several threads is left to App.
 * State() alone adds something of its own, a timing mark.
 */
#include "main/app_port_adapter.h"

#include <mutex>

#include "main/timing.h"

namespace velquora::main {

app::State AppPortAdapter::State() const {
  // The bridge's first read is the state it pushes to the page after goReady.
  static std::once_flag first;
  // The flag is static, so adapters in one process share it: a second adapter's first read leaves
  // no mark. If two threads read first at the same moment, one runs Mark and the other waits for
  // it to return. The mark is set before App is asked, so the time App takes to produce the state
  // comes after it.
  std::call_once(first, [] { Mark("first-state-push"); });
  return app_->State();
}

// The adapter stores neither the listener nor the function App returns. The caller has to keep
// that function to end the subscription; destroying the adapter does not call it.
std::function<void()> AppPortAdapter::Subscribe(std::function<void(app::State)> listener) {
  return app_->Subscribe(std::move(listener));
}

base::Status AppPortAdapter::Connect(const base::Context& ctx) { return app_->Connect(ctx); }
void AppPortAdapter::Disconnect() { app_->Disconnect(); }

base::Status AppPortAdapter::Login(const base::Context& ctx, const std::string& email,
                                   const std::string& password) {
  return app_->Login(ctx, email, password);
}
base::Status AppPortAdapter::Register(const base::Context& ctx, const std::string& email,
                                      const std::string& password, const std::string& email_code,
                                      const std::string& invite_code) {
  return app_->Register(ctx, email, password, email_code, invite_code);
}
base::Status AppPortAdapter::SendEmailVerify(const base::Context& ctx, const std::string& email) {
  return app_->SendEmailVerify(ctx, email);
}
// The new password comes last here, after the emailed code, while Register takes the password
// before the code. All of them are strings, so swapped arguments still compile.
base::Status AppPortAdapter::ForgetPassword(const base::Context& ctx, const std::string& email,
                                            const std::string& email_code,
                                            const std::string& new_password) {
  return app_->ForgetPassword(ctx, email, email_code, new_password);
}
void AppPortAdapter::Logout() { app_->Logout(); }
ui::LockoutView AppPortAdapter::LoginStateFor(const std::string& email) {
  return app_->LoginStateFor(email);
}

base::Status AppPortAdapter::SelectNode(const base::Context& ctx, const std::string& name) {
  return app_->SelectNode(ctx, name);
}
base::Status AppPortAdapter::TestAllNodes(const base::Context& ctx) {
  return app_->TestAllNodes(ctx);
}
base::Status AppPortAdapter::TestNode(const base::Context& ctx, const std::string& name) {
  return app_->TestNode(ctx, name);
}
base::Status AppPortAdapter::RefreshNodes(const base::Context& ctx) {
  return app_->RefreshNodes(ctx);
}
void AppPortAdapter::RefreshExitIP(const base::Context& ctx) { app_->RefreshExitIP(ctx); }
base::Status AppPortAdapter::RefreshSubscription(const base::Context& ctx) {
  return app_->RefreshSubscription(ctx);
}

base::Status AppPortAdapter::SetMode(const base::Context& ctx, const std::string& mode) {
  return app_->SetMode(ctx, mode);
}
base::Status AppPortAdapter::SetRouting(const base::Context& ctx, const std::string& routing) {
  return app_->SetRouting(ctx, routing);
}
base::Status AppPortAdapter::SetRemoteDNS(const base::Context& ctx, bool on) {
  return app_->SetRemoteDNS(ctx, on);
}
base::Result<int64_t> AppPortAdapter::TestRemoteDNS(const base::Context& ctx) {
  return app_->TestRemoteDNS(ctx);
}

base::Result<app::Access> AppPortAdapter::RecheckAccess(const base::Context& ctx) {
  return app_->RecheckAccess(ctx);
}

base::Result<ui::ShopView> AppPortAdapter::LoadShop(const base::Context& ctx) {
  return app_->LoadShop(ctx);
}
// plan_id and method_id have the same type with the cycle between them, so the order must match
// App's exactly; the compiler will not catch a swap of the two ids.
base::Result<ui::PurchaseResult> AppPortAdapter::Purchase(const base::Context& ctx,
                                                          int64_t plan_id,
                                                          const std::string& cycle,
                                                          int64_t method_id) {
  return app_->Purchase(ctx, plan_id, cycle, method_id);
}
base::Result<ui::PurchaseResult> AppPortAdapter::PayPendingOrder(const base::Context& ctx,
                                                                 int64_t method_id) {
  return app_->PayPendingOrder(ctx, method_id);
}
base::Result<ui::PurchaseResult> AppPortAdapter::ResumeOrder(const base::Context& ctx,
                                                             const std::string& trade_no,
                                                             int64_t method_id) {
  return app_->ResumeOrder(ctx, trade_no, method_id);
}
// Unlike CancelOrder below, this returns nothing, so a caller cannot tell from the call itself how
// the check went.
void AppPortAdapter::CheckOrder(const base::Context& ctx) { app_->CheckOrder(ctx); }
base::Status AppPortAdapter::CancelOrder(const base::Context& ctx, const std::string& trade_no) {
  return app_->CancelOrder(ctx, trade_no);
}
base::Result<std::vector<ui::OrderView>> AppPortAdapter::Orders(const base::Context& ctx) {
  return app_->Orders(ctx);
}
base::Result<std::string> AppPortAdapter::RedeemGiftCard(const base::Context& ctx,
                                                         const std::string& code) {
  return app_->RedeemGiftCard(ctx, code);
}

// The list is returned by value, so entries a caller already holds stay in its list after
// ClearTrafficHistory.
std::vector<ui::TrafficRecordView> AppPortAdapter::TrafficHistory() {
  return app_->TrafficHistory();
}
void AppPortAdapter::ClearTrafficHistory() { app_->ClearTrafficHistory(); }

}  // namespace velquora::main
