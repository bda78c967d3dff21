// The pending order (the one unpaid order, kept in the state and on disk),
// its watch on the panel until it is paid or cancelled, what follows a
// payment, the order list, cancelling and gift cards.
#include <fmt/format.h>

#include "app/account_rules.h"
#include "app/app.h"
#include "base/trim.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

// With a check every 4 s this allows at most about 225 checks; slow replies reduce the number.
constexpr base::Duration kWatchFor = std::chrono::seconds(900);
constexpr base::Duration kWatchEvery = std::chrono::seconds(4);
// Limits one check, so a request that hangs can't use up the whole watch.
constexpr base::Duration kWatchCheckLimit = std::chrono::seconds(15);
constexpr base::Duration kAfterPurchaseLimit = std::chrono::seconds(30);
constexpr size_t kOrderListSize = 20;

// Pauses before each refresh after a payment: about 0, 5, 20 and 65 s after
// it was seen. A plan that is already active needs only the first two.
constexpr base::Duration kAfterPurchaseWaits[] = {std::chrono::seconds(0), std::chrono::seconds(5),
                                                  std::chrono::seconds(15),
                                                  std::chrono::seconds(45)};

std::shared_ptr<const PendingOrderView> pendingOrderView(const store::PendingOrder& o) {
  return std::make_shared<const PendingOrderView>(PendingOrderView{
      o.TradeNo, o.PlanName, cycleLabel(o.Cycle), o.PriceCents, o.MethodID, o.CreatedAt});
}

// An unreadable file and a record without a trade number both count as no order.
std::optional<store::PendingOrder> storedPendingOrder(store::Store& st) {
  store::PendingOrder o;
  if (!st.readJSON(store::kPendingOrderFile, o) || o.TradeNo.empty()) return std::nullopt;
  return o;
}

}  // namespace

// Disk first, then state: an order that is shown has already been handed to the store, from which
// restorePendingOrder can bring it back.
void App::setPendingOrder(const store::PendingOrder& o) {
  deps_.Store->SavePendingOrder(o);
  auto view = pendingOrderView(o);
  mutate([&](app::State& s) { s.PendingOrder = view; });
}

// Records the payment method only for the order that is still stored. A different trade number or
// an unchanged method causes no write.
void App::rememberMethod(const std::string& trade_no, int64_t method_id) {
  auto stored = storedPendingOrder(*deps_.Store);
  if (!stored || stored->TradeNo != trade_no || stored->MethodID == method_id) return;
  stored->MethodID = method_id;
  setPendingOrder(*stored);
}

// State and disk are each compared with the trade number, so a late answer about an old order
// can't remove a newer one.
void App::clearPendingOrder(const std::string& trade_no) {
  mutate([&](app::State& s) {
    if (s.PendingOrder && s.PendingOrder->TradeNo == trade_no) s.PendingOrder = nullptr;
  });
  if (auto stored = storedPendingOrder(*deps_.Store); stored && stored->TradeNo == trade_no) {
    deps_.Store->ClearPendingOrder();
  }
}

// Brings the stored order back into the state without rewriting it, and resumes the watch with a
// full new period.
void App::restorePendingOrder() {
  auto stored = storedPendingOrder(*deps_.Store);
  if (!stored) return;
  auto view = pendingOrderView(*stored);
  mutate([&](app::State& s) { s.PendingOrder = view; });
  startOrderWatch();
}

// Takes over an unpaid order that the panel already has, replacing whatever is pending here. An
// empty trade number accepts the first unpaid one in the panel's order. It returns false if there
// is no session, the request fails or nothing matches, and it leaves starting the watch to the
// caller.
bool App::adoptOpenOrder(const base::Context& ctx, std::string_view trade_no) {
  auto [client, creds] = session();
  if (!client) return false;
  auto orders = client->Orders(ctx, creds.AuthHeader);
  if (!orders) return false;
  for (const auto& o : *orders) {
    if (o.Status != panel::OrderStatus::Pending) continue;
    if (!trade_no.empty() && o.TradeNo != trade_no) continue;
    // The method is stored as 0 because the order list is not asked for one; rememberMethod can
    // fill it in later.
    setPendingOrder({o.TradeNo, o.PlanName, o.Cycle.APIValue(), o.AmountCents, 0, o.CreatedAt});
    log_.Info("接管了一笔未完成的订单", {{"trade_no", o.TradeNo}});
    return true;
  }
  return false;
}

// At most one watch runs at a time. It isn't tied to a trade number: each round reads the pending
// order from the state, so a running watch also covers an order set after it began, within the
// time it has left.
void App::startOrderWatch() {
  {
    std::lock_guard lock(shop_.mu);
    if (shop_.watching) return;
    // Set before the spawn so that a second call can't start another watch in between. It is reset
    // when the watch ends, or below if the task could not start; otherwise no later watch could
    // begin.
    shop_.watching = true;
  }
  bool started = spawn([this](const base::Context& ctx) {
    const base::TimePoint deadline = clock().Now() + kWatchFor;
    while (!ctx.Done() && clock().Now() < deadline) {
      auto limited = withTimeout(ctx, kWatchCheckLimit);
      if (checkPendingOrder(*limited)) break;
      if (!base::Sleep(clock(), ctx, kWatchEvery)) break;
    }
    std::lock_guard lock(shop_.mu);
    shop_.watching = false;
  });
  if (!started) {
    std::lock_guard lock(shop_.mu);
    shop_.watching = false;
  }
}

// True means there is nothing left to watch: no pending order, paid, or cancelled. False means ask
// again later, which covers a missing session and a failed request as well as an order still
// unpaid.
bool App::checkPendingOrder(const base::Context& ctx) {
  auto pending = State().PendingOrder;
  if (!pending) return true;
  auto [client, creds] = session();
  if (!client) return false;
  auto status = client->OrderStatus(ctx, creds.AuthHeader, pending->TradeNo);
  if (!status) {
    log_.Debug("核对订单失败", {{"trade_no", pending->TradeNo}, {"err", status.error()}});
    return false;
  }
  if (panel::Paid(*status)) {
    completePurchase(pending->TradeNo, *status);
    return true;
  }
  if (*status == panel::OrderStatus::Canceled) {
    clearPendingOrder(pending->TradeNo);
    log_.Info("订单已被取消", {{"trade_no", pending->TradeNo}});
    return true;
  }
  return false;
}

// A check on demand. If the order is still open, the watch is started again, which helps once its
// 15 minutes are over and does nothing while it runs.
void App::CheckOrder(const base::Context& ctx) {
  if (!State().PendingOrder) return;
  if (!checkPendingOrder(ctx)) startOrderWatch();
}

// The watch and CancelOrder can both find the same payment. Matching and clearing the order happen
// in one mutate, so only the call that still finds it raises PurchaseSeq and starts the refresh;
// the other leaves at the check of ours.
void App::completePurchase(const std::string& trade_no, panel::OrderStatus status) {
  bool ours = false;
  mutate([&](app::State& s) {
    if (!s.PendingOrder || s.PendingOrder->TradeNo != trade_no) return;
    ours = true;
    s.PendingOrder = nullptr;
    s.PurchaseSeq++;
    s.PurchaseMessage = status == panel::OrderStatus::Activating
                            ? "支付成功，套餐正在开通，稍后自动生效"
                            : "支付成功，套餐已生效";
  });
  if (!ours) return;
  if (auto stored = storedPendingOrder(*deps_.Store); stored && stored->TradeNo == trade_no) {
    deps_.Store->ClearPendingOrder();
  }
  log_.Info("订单已支付", {{"trade_no", trade_no}, {"status", panel::Display(status)}});
  const bool activating = status == panel::OrderStatus::Activating;
  // Runs as a task of its own, so the refresh doesn't hold up the caller or end with the caller's
  // context.
  spawn([this, activating](const base::Context& ctx) { refreshAfterPurchase(ctx, activating); });
}

// Repeats until usage can be read and access is no longer blocked, then fetches the configuration
// once and stops. If a plan being activated opens up in the third round, at about 20 s, the fourth
// is skipped. If the task is cancelled during a pause, it ends without another refresh.
void App::refreshAfterPurchase(const base::Context& ctx, bool activating) {
  const size_t rounds = activating ? std::size(kAfterPurchaseWaits) : 2;
  for (size_t i = 0; i < rounds; ++i) {
    const base::Duration wait = kAfterPurchaseWaits[i];
    if (wait > base::Duration::zero() && !base::Sleep(clock(), ctx, wait)) return;
    auto limited = withTimeout(ctx, kAfterPurchaseLimit);
    refreshAccount(*limited);
    if (refreshUsage(*limited) && !Blocked(State().Access)) {
      if (auto r = fetchConfigAfterRenewal(*limited); !r) {
        log_.Warn("续费后获取节点配置失败", {{"err", r.error()}});
      }
      return;
    }
  }
}

base::Result<std::vector<OrderView>> App::Orders(const base::Context& ctx) {
  auto [client, creds] = session();
  if (!client) return base::Fail(base::Error("app: 尚未登录"));
  auto orders = client->Orders(ctx, creds.AuthHeader);
  if (!orders) return base::Fail(orders.error());
  std::vector<OrderView> out;
  // Takes the first 20 entries as the panel ordered them: of 35 orders 20 are returned, of 7 all
  // 7.
  const size_t n = std::min(orders->size(), kOrderListSize);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& o = (*orders)[i];
    out.push_back({o.TradeNo, o.PlanName, o.Cycle.Display(), panel::Display(o.Status),
                   o.Status == panel::OrderStatus::Pending, o.AmountCents, o.CreatedAt});
  }
  return out;
}

// A refused cancel is settled by asking for the order's status. Paid completes the purchase and
// returns ErrOrderPaid; already cancelled counts as success. If the status can't be read or is
// anything else, the first refusal is returned.
base::Status App::CancelOrder(const base::Context& ctx, std::string_view trade_no) {
  auto [client, creds] = session();
  if (!client) return base::Fail(base::Error("app: 尚未登录"));
  const std::string trade(trade_no);
  auto cancelled = client->CancelOrder(ctx, creds.AuthHeader, trade);
  if (cancelled) {
    clearPendingOrder(trade);
    log_.Info("订单已取消", {{"trade_no", trade}});
    return base::Ok();
  }
  auto status = client->OrderStatus(ctx, creds.AuthHeader, trade);
  if (!status) return cancelled;
  if (panel::Paid(*status)) {
    completePurchase(trade, *status);
    return base::Fail(ErrOrderPaid());
  }
  if (*status == panel::OrderStatus::Canceled) {
    clearPendingOrder(trade);
    return base::Ok();
  }
  return cancelled;
}

base::Result<std::string> App::RedeemGiftCard(const base::Context& ctx, std::string_view code) {
  const std::string trimmed = base::TrimSpaceCopy(code);
  if (trimmed.empty()) return base::Fail(base::Error("app: 请输入兑换码"));
  auto [client, creds] = session();
  if (!client || creds.AuthHeader.empty()) return base::Fail(base::Error("app: 尚未登录"));
  // Checking first lets an unusable code be turned down with the panel's reason, before any redeem
  // request is sent.
  auto check = client->GiftCardCheck(ctx, creds.AuthHeader, trimmed);
  if (!check) return base::Fail(check.error());
  if (!check->CanRedeem) {
    if (!base::IsBlank(check->Reason)) return base::Fail(base::Error(check->Reason));
    return base::Fail(base::Error("这个兑换码不可用，请检查是否输错或已经用过"));
  }
  auto text = client->GiftCardRedeem(ctx, creds.AuthHeader, trimmed);
  if (!text) return base::Fail(text.error());
  log_.Info("兑换码已使用");
  // The card is used by now, so trouble in this refresh is only logged and the panel's text is
  // still returned.
  refreshEntitlement(ctx);
  return *text;
}

// Updates account and usage, then fetches a configuration only if access is open and no
// subscription is stored. The refresh after a purchase, in contrast, fetches one even if a
// subscription exists.
void App::refreshEntitlement(const base::Context& ctx) {
  refreshAccount(ctx);
  if (auto r = refreshUsage(ctx); !r) {
    log_.Warn("刷新套餐信息失败", {{"err", r.error()}});
    return;
  }
  if (!Blocked(State().Access) && !deps_.Store->LoadSubscription()) {
    if (auto r = fetchConfigAfterRenewal(ctx); !r) {
      log_.Warn("兑换后获取节点配置失败", {{"err", r.error()}});
    }
  }
}

}  // namespace velquora::app
