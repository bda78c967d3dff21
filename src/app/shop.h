// Shop: the plans and payment methods the page shows, buying a plan (order,
// then payment on the panel's page or from the balance), the pending order
// (kept in the state and on disk) and its watch until it is paid or
// canceled, what follows a payment, the order list, canceling and gift
// cards. Every step is taken for the account session it began in and its
// results are applied through that session (sessions.h).
//
// Lock (see app.h for the order): plans_mu_ guards the plans of the last
// load and is held only to copy or replace them. The order watch's own
// bookkeeping lives in the account session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/hub.h"
#include "app/sessions.h"
#include "app/views.h"
#include "base/context.h"
#include "base/error.h"
#include "panel/shop.h"

namespace velquora::app {

class Shop {
 public:
  explicit Shop(Hub& hub) : hub_(hub) {}

  base::Result<ShopView> LoadShop(const base::Context& ctx);
  base::Result<PurchaseResult> Purchase(const base::Context& ctx, int64_t plan_id,
                                        std::string_view cycle, int64_t method_id);
  base::Result<PurchaseResult> PayPendingOrder(const base::Context& ctx, int64_t method_id);
  base::Result<PurchaseResult> ResumeOrder(const base::Context& ctx, std::string_view trade_no,
                                           int64_t method_id);
  void CheckOrder(const base::Context& ctx);
  base::Status CancelOrder(const base::Context& ctx, std::string_view trade_no);
  base::Result<std::vector<OrderView>> Orders(const base::Context& ctx);
  base::Result<std::string> RedeemGiftCard(const base::Context& ctx, std::string_view code);

  // The stored pending order of the session's account, shown and watched.
  void RestorePendingOrder(AccountSession& s);

 private:
  base::Result<PurchaseResult> checkout(AccountSession& s, const base::Context& ctx,
                                        const std::string& trade_no, int64_t method_id);
  void setPendingOrder(AccountSession& s, const store::PendingOrder& o);
  void rememberMethod(AccountSession& s, const std::string& trade_no, int64_t method_id);
  void clearPendingOrder(AccountSession& s, const std::string& trade_no);
  bool adoptOpenOrder(AccountSession& s, const base::Context& ctx, std::string_view trade_no);
  // Watches the pending order for the next 900 s, moving a running watch's
  // end when one is under way.
  void startOrderWatch(AccountSession& s);
  bool checkPendingOrder(AccountSession& s, const base::Context& ctx);
  void completePurchase(AccountSession& s, const std::string& trade_no, panel::OrderStatus status);
  void refreshAfterPurchase(AccountSession& s, const base::Context& ctx, bool activating);
  void refreshEntitlement(AccountSession& s, const base::Context& ctx);

  Hub& hub_;

  std::mutex plans_mu_;
  std::map<int64_t, panel::Plan> plans_;
};

}  // namespace velquora::app
