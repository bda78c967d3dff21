// The script bridge and the tray are written against ui::AppPort; this is the
// one place that hands them the real App. It only forwards: every rule about
// what an operation does lives in App.
//
// Built by the process entry (and by the tests that drive the bridge over a
// real App); it keeps the App alive for as long as the bridge can call it.
#pragma once

#include <memory>

#include "app/app.h"
#include "ui/app_port.h"

namespace velquora::main {

class AppPortAdapter final : public ui::AppPort {
 public:
  explicit AppPortAdapter(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

  app::State State() const override;
  std::function<void()> Subscribe(std::function<void(app::State)> listener) override;

  base::Status Connect(const base::Context& ctx) override;
  void Disconnect() override;

  base::Status Login(const base::Context& ctx, const std::string& email,
                     const std::string& password) override;
  base::Status Register(const base::Context& ctx, const std::string& email,
                        const std::string& password, const std::string& email_code,
                        const std::string& invite_code) override;
  base::Status SendEmailVerify(const base::Context& ctx, const std::string& email) override;
  base::Status ForgetPassword(const base::Context& ctx, const std::string& email,
                              const std::string& email_code,
                              const std::string& new_password) override;
  void Logout() override;
  ui::LockoutView LoginStateFor(const std::string& email) override;

  base::Status SelectNode(const base::Context& ctx, const std::string& name) override;
  base::Status TestAllNodes(const base::Context& ctx) override;
  base::Status TestNode(const base::Context& ctx, const std::string& name) override;
  base::Status RefreshNodes(const base::Context& ctx) override;
  void RefreshExitIP(const base::Context& ctx) override;
  base::Status RefreshSubscription(const base::Context& ctx) override;

  base::Status SetMode(const base::Context& ctx, const std::string& mode) override;
  base::Status SetRouting(const base::Context& ctx, const std::string& routing) override;
  base::Status SetRemoteDNS(const base::Context& ctx, bool on) override;
  base::Result<int64_t> TestRemoteDNS(const base::Context& ctx) override;

  base::Result<app::Access> RecheckAccess(const base::Context& ctx) override;

  base::Result<ui::ShopView> LoadShop(const base::Context& ctx) override;
  base::Result<ui::PurchaseResult> Purchase(const base::Context& ctx, int64_t plan_id,
                                            const std::string& cycle, int64_t method_id) override;
  base::Result<ui::PurchaseResult> PayPendingOrder(const base::Context& ctx,
                                                   int64_t method_id) override;
  base::Result<ui::PurchaseResult> ResumeOrder(const base::Context& ctx,
                                               const std::string& trade_no,
                                               int64_t method_id) override;
  void CheckOrder(const base::Context& ctx) override;
  base::Status CancelOrder(const base::Context& ctx, const std::string& trade_no) override;
  base::Result<std::vector<ui::OrderView>> Orders(const base::Context& ctx) override;
  base::Result<std::string> RedeemGiftCard(const base::Context& ctx,
                                           const std::string& code) override;

  std::vector<ui::TrafficRecordView> TrafficHistory() override;
  void ClearTrafficHistory() override;

 private:
  std::shared_ptr<app::App> app_;
};

}  // namespace velquora::main
