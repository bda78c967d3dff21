// AppPort: exactly what the script bridge and the tray need from App - the
// state, its notifications and the user operations - and the records the
// page receives from those operations, with their JSON forms.
//
// The process entry adapts App to it; tests hand in fakes. Every operation
// may block on the network for up to its context's deadline and must be
// safe to call from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "app/usage.h"
#include "app/views.h"
#include "base/context.h"
#include "base/error.h"

namespace velquora::ui {

// The records come from App (app/views.h, app/usage.h); one definition each.
using app::LockoutView;
using app::MethodView;
using app::OrderView;
using app::PlanView;
using app::PriceView;
using app::PurchaseResult;
using app::ShopView;
using app::TrafficRecordView;

// The JSON forms the page reads; optional keys are left out when empty,
// zero or false, as the page expects; keys in the order listed. Lists are always arrays.
nlohmann::ordered_json ToJSON(const LockoutView& v);
nlohmann::ordered_json ToJSON(const TrafficRecordView& v);
nlohmann::ordered_json ToJSON(const ShopView& v);
nlohmann::ordered_json ToJSON(const PurchaseResult& v);
nlohmann::ordered_json ToJSON(const OrderView& v);

class AppPort {
 public:
  virtual ~AppPort() = default;

  virtual app::State State() const = 0;
  // Calls the listener after every change, on the task that made it; the
  // returned function unsubscribes.
  virtual std::function<void()> Subscribe(std::function<void(app::State)> listener) = 0;

  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual void Disconnect() = 0;

  virtual base::Status Login(const base::Context& ctx, const std::string& email,
                             const std::string& password) = 0;
  virtual base::Status Register(const base::Context& ctx, const std::string& email,
                                const std::string& password, const std::string& email_code,
                                const std::string& invite_code) = 0;
  virtual base::Status SendEmailVerify(const base::Context& ctx, const std::string& email) = 0;
  virtual base::Status ForgetPassword(const base::Context& ctx, const std::string& email,
                                      const std::string& email_code,
                                      const std::string& new_password) = 0;
  virtual void Logout() = 0;
  virtual LockoutView LoginStateFor(const std::string& email) = 0;

  virtual base::Status SelectNode(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Status TestAllNodes(const base::Context& ctx) = 0;
  virtual base::Status TestNode(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Status RefreshNodes(const base::Context& ctx) = 0;
  virtual void RefreshExitIP(const base::Context& ctx) = 0;
  virtual base::Status RefreshSubscription(const base::Context& ctx) = 0;

  virtual base::Status SetMode(const base::Context& ctx, const std::string& mode) = 0;
  virtual base::Status SetRouting(const base::Context& ctx, const std::string& routing) = 0;
  virtual base::Status SetRemoteDNS(const base::Context& ctx, bool on) = 0;
  virtual base::Result<int64_t> TestRemoteDNS(const base::Context& ctx) = 0;

  virtual base::Result<app::Access> RecheckAccess(const base::Context& ctx) = 0;

  virtual base::Result<ShopView> LoadShop(const base::Context& ctx) = 0;
  virtual base::Result<PurchaseResult> Purchase(const base::Context& ctx, int64_t plan_id,
                                                const std::string& cycle, int64_t method_id) = 0;
  virtual base::Result<PurchaseResult> PayPendingOrder(const base::Context& ctx,
                                                       int64_t method_id) = 0;
  virtual base::Result<PurchaseResult> ResumeOrder(const base::Context& ctx,
                                                   const std::string& trade_no,
                                                   int64_t method_id) = 0;
  virtual void CheckOrder(const base::Context& ctx) = 0;
  virtual base::Status CancelOrder(const base::Context& ctx, const std::string& trade_no) = 0;
  virtual base::Result<std::vector<OrderView>> Orders(const base::Context& ctx) = 0;
  virtual base::Result<std::string> RedeemGiftCard(const base::Context& ctx,
                                                   const std::string& code) = 0;

  virtual std::vector<TrafficRecordView> TrafficHistory() = 0;
  virtual void ClearTrafficHistory() = 0;
};

}  // namespace velquora::ui
