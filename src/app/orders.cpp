// The pending order (the one unpaid order, kept in the state and on disk),
// its watch on the panel until it is paid or canceled, what follows a
// payment, the order list, canceling and gift cards.
#include <fmt/format.h>

#include "app/account.h"
#include "app/account_rules.h"
#include "app/errors.h"
#include "app/shop.h"
#include "base/trim.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

// Counted from the latest start of the watch. With a pause of 4 s between checks, 900 s allow
// about 225 of them, fewer when the panel answers slowly.
constexpr base::Duration kWatchFor = std::chrono::seconds(900);
constexpr base::Duration kWatchEvery = std::chrono::seconds(4);
constexpr base::Duration kWatchCheckLimit = std::chrono::seconds(15);
// One limit for a whole round of refreshAfterPurchase: account, usage and configuration share
// these 30 s.
constexpr base::Duration kAfterPurchaseLimit = std::chrono::seconds(30);
constexpr size_t kOrderListSize = 20;

// Pauses before each refresh after a payment: about 0, 5, 20 and 65 s after
// it was seen. A plan that is already active needs only the first two.
constexpr base::Duration kAfterPurchaseWaits[] = {std::chrono::seconds(0), std::chrono::seconds(5),
                                                  std::chrono::seconds(15),
                                                  std::chrono::seconds(45)};

// The stored order keeps the cycle as the panel's API value; the label for the page is made only
// here.
std::shared_ptr<const PendingOrderView> pendingOrderView(const store::PendingOrder& o) {
  return std::make_shared<const PendingOrderView>(PendingOrderView{
      o.TradeNo, o.PlanName, CycleLabel(o.Cycle), o.PriceCents, o.MethodID, o.CreatedAt});
}

base::Error notSignedIn() { return base::Error("app: 尚未登录"); }

// A file that cannot be read and one without a trade number both count as no order, so callers
// need to test only the optional.
std::optional<store::PendingOrder> storedPendingOrder(store::Store& st) {
  store::PendingOrder o;
  if (!st.ReadJSON(store::kPendingOrderFile, o) || o.TradeNo.empty()) return std::nullopt;
  return o;
}

}  // namespace

// Disk and state are written in the same Apply, so that a restart finds the order the page was
// showing. An order already there is overwritten, since only one is kept.
void Shop::setPendingOrder(AccountSession& s, const store::PendingOrder& o) {
  auto view = pendingOrderView(o);
  s.Apply([&] {
    hub_.deps.Store->SavePendingOrder(o);
    hub_.state.Mutate([&](app::State& st) { st.PendingOrder = view; });
  });
}

void Shop::rememberMethod(AccountSession& s, const std::string& trade_no, int64_t method_id) {
  auto stored = storedPendingOrder(*hub_.deps.Store);
  // Writes nothing if the stored order is another one or already has this method, so a late call
  // for an old order cannot change the current one.
  if (!stored || stored->TradeNo != trade_no || stored->MethodID == method_id) return;
  stored->MethodID = method_id;
  setPendingOrder(s, *stored);
}

// State and disk are compared with trade_no separately. If order A is reported canceled after B
// has taken its place, B stays in both.
void Shop::clearPendingOrder(AccountSession& s, const std::string& trade_no) {
  s.Apply([&] {
    hub_.state.Mutate([&](app::State& st) {
      if (st.PendingOrder && st.PendingOrder->TradeNo == trade_no) st.PendingOrder = nullptr;
    });
    if (auto stored = storedPendingOrder(*hub_.deps.Store); stored && stored->TradeNo == trade_no) {
      hub_.deps.Store->ClearPendingOrder();
    }
  });
}

void Shop::RestorePendingOrder(AccountSession& s) {
  auto stored = storedPendingOrder(*hub_.deps.Store);
  if (!stored) return;
  auto view = pendingOrderView(*stored);
  // The order is already on disk, so only the state is set. If the session refuses the change, no
  // watch is started for it.
  if (!s.Mutate([&](app::State& st) { st.PendingOrder = view; })) return;
  startOrderWatch(s);
}

// Takes over an unpaid order found on the panel. With an empty trade_no the first pending one in
// the panel's list is taken, otherwise only the one with that number. It starts no watch; that is
// left to the caller.
bool Shop::adoptOpenOrder(AccountSession& s, const base::Context& ctx, std::string_view trade_no) {
  if (!s.Client()) return false;
  auto orders = s.Client()->Orders(ctx, s.Creds().AuthHeader);
  if (!orders) return false;
  for (const auto& o : *orders) {
    if (o.Status != panel::OrderStatus::Pending) continue;
    if (!trade_no.empty() && o.TradeNo != trade_no) continue;
    // The order is stored with method 0; rememberMethod can put in the real one later.
    setPendingOrder(s, {o.TradeNo, o.PlanName, o.Cycle.APIValue(), o.AmountCents, 0, o.CreatedAt});
    // The session may have ended while the panel was answering, and then the order does not count
    // as taken over.
    if (s.Ended()) return false;
    hub_.log.Info("接管了一笔未完成的订单", {{"trade_no", o.TradeNo}});
    return true;
  }
  return false;
}

// Keeps at most one watch per session. A call during a running watch only moves its end: started
// at 0 s and called again at 600 s, it runs until 1500 s instead of 900 s.
void Shop::startOrderWatch(AccountSession& s) {
  auto& w = s.watch;
  {
    std::lock_guard lock(w.mu);
    // Each checkout is watched for the whole of its time, also when a watch
    // started for an earlier one is still under way.
    w.until = hub_.clock.Now() + kWatchFor;
    if (w.running) return;
    w.running = true;
  }
  // The task holds a plain pointer, so the session has to outlive the tasks it spawns.
  AccountSession* session = &s;
  bool started = s.Spawn([this, session](const base::Context& ctx) {
    auto& w = session->watch;
    // Read anew under the lock on every turn, because startOrderWatch may have moved the end since
    // the last one.
    auto until = [&] {
      std::lock_guard lock(w.mu);
      return w.until;
    };
    while (!ctx.Done() && hub_.clock.Now() < until()) {
      auto limited = hub_.WithTimeout(ctx, kWatchCheckLimit);
      // Each check gets its own 15 s, so one hanging request cannot use up the whole watch.
      if (checkPendingOrder(*session, *limited)) break;
      if (!base::Sleep(hub_.clock, ctx, kWatchEvery)) break;
    }
    std::lock_guard lock(w.mu);
    w.running = false;
  });
  // No task will reset the flag in this case. Left set, it would make every later call believe a
  // watch is running.
  if (!started) {
    std::lock_guard lock(w.mu);
    w.running = false;
  }
}

// Returns true when there is nothing left to watch: no pending order, a paid or canceled one, or
// an ended session. False means ask again later.
bool Shop::checkPendingOrder(AccountSession& s, const base::Context& ctx) {
  auto pending = hub_.Snapshot().PendingOrder;
  if (!pending) return true;
  if (!s.Client()) return false;
  auto status = s.Client()->OrderStatus(ctx, s.Creds().AuthHeader, pending->TradeNo);
  if (!status) {
    hub_.log.Debug("核对订单失败", {{"trade_no", pending->TradeNo}, {"err", status.error()}});
    // A failed request says nothing about the order, so the watch goes on unless the session is
    // over.
    return s.Ended();
  }
  if (panel::Paid(*status)) {
    completePurchase(s, pending->TradeNo, *status);
    return true;
  }
  if (*status == panel::OrderStatus::Canceled) {
    clearPendingOrder(s, pending->TradeNo);
    hub_.log.Info("订单已被取消", {{"trade_no", pending->TradeNo}});
    return true;
  }
  return false;
}

void Shop::CheckOrder(const base::Context& ctx) {
  if (!hub_.Snapshot().PendingOrder) return;
  auto session = hub_.account->Current();
  if (!session) return;
  // One check at once, for an answer without waiting for the next turn. If the order is still
  // open, the watch gets its full 900 s again.
  if (!checkPendingOrder(*session, ctx)) startOrderWatch(*session);
}

// The watch, CheckOrder and CancelOrder can all notice the same payment. Only the call that still
// finds the order in the state sets ours; the others return without a second message, count or
// refresh.
void Shop::completePurchase(AccountSession& s, const std::string& trade_no,
                            panel::OrderStatus status) {
  bool ours = false;
  s.Apply([&] {
    hub_.state.Mutate([&](app::State& st) {
      if (!st.PendingOrder || st.PendingOrder->TradeNo != trade_no) return;
      ours = true;
      st.PendingOrder = nullptr;
      // The count changes with each purchase, even when the message is the same as the last time.
      st.PurchaseSeq++;
      st.PurchaseMessage = status == panel::OrderStatus::Activating
                               ? "支付成功，套餐正在开通，稍后自动生效"
                               : "支付成功，套餐已生效";
    });
    if (!ours) return;
    if (auto stored = storedPendingOrder(*hub_.deps.Store); stored && stored->TradeNo == trade_no) {
      hub_.deps.Store->ClearPendingOrder();
    }
  });
  if (!ours) return;
  hub_.log.Info("订单已支付", {{"trade_no", trade_no}, {"status", panel::Display(status)}});
  const bool activating = status == panel::OrderStatus::Activating;
  AccountSession* session = &s;
  // Runs as a task of the session because the pauses alone can add up to 65 s, which neither the
  // watch nor a caller should wait for.
  s.Spawn([this, session, activating](const base::Context& ctx) {
    refreshAfterPurchase(*session, ctx, activating);
  });
}

// Repeats the refresh until the usage was fetched and access is no longer blocked, then fetches
// the node configuration and stops. A plan being activated gets four rounds, an active one two, at
// about 0 and 5 s.
void Shop::refreshAfterPurchase(AccountSession& s, const base::Context& ctx, bool activating) {
  const size_t rounds = activating ? std::size(kAfterPurchaseWaits) : 2;
  for (size_t i = 0; i < rounds; ++i) {
    const base::Duration wait = kAfterPurchaseWaits[i];
    if (wait > base::Duration::zero() && !base::Sleep(hub_.clock, ctx, wait)) return;
    auto limited = hub_.WithTimeout(ctx, kAfterPurchaseLimit);
    hub_.account->RefreshAccount(s, *limited);
    if (hub_.account->RefreshUsage(s, *limited) && !Blocked(hub_.Snapshot().Access)) {
      // A failed fetch is only logged and does not lead to another round, as the plan itself is
      // already usable.
      if (auto r = hub_.account->FetchConfigAfterRenewal(s, *limited); !r) {
        hub_.log.Warn("续费后获取节点配置失败", {{"err", r.error()}});
      }
      return;
    }
  }
}

base::Result<std::vector<OrderView>> Shop::Orders(const base::Context& ctx) {
  auto session = hub_.account->Current();
  if (!session || !session->Client()) return base::Fail(notSignedIn());
  auto orders = session->Client()->Orders(ctx, session->Creds().AuthHeader);
  if (!orders) return base::Fail(orders.error());
  std::vector<OrderView> out;
  // Keeps the panel's order and cuts the rest: of 35 orders the first 20 are returned.
  const size_t n = std::min(orders->size(), kOrderListSize);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& o = (*orders)[i];
    out.push_back({o.TradeNo, o.PlanName, o.Cycle.Display(), panel::Display(o.Status),
                   o.Status == panel::OrderStatus::Pending, o.AmountCents, o.CreatedAt});
  }
  return out;
}

// A refused cancel is not final, since the order may have been paid or canceled meanwhile. The
// panel is asked for its status, and only an order that is still open returns the refusal.
base::Status Shop::CancelOrder(const base::Context& ctx, std::string_view trade_no) {
  auto session = hub_.account->Current();
  if (!session || !session->Client()) return base::Fail(notSignedIn());
  AccountSession& s = *session;
  const auto& client = s.Client();
  const std::string& auth = s.Creds().AuthHeader;
  const std::string trade(trade_no);
  auto canceled = client->CancelOrder(ctx, auth, trade);
  if (canceled) {
    clearPendingOrder(s, trade);
    hub_.log.Info("订单已取消", {{"trade_no", trade}});
    return base::Ok();
  }
  auto status = client->OrderStatus(ctx, auth, trade);
  // If the status cannot be had either, the caller gets the error of the cancel, which is what was
  // asked for.
  if (!status) return canceled;
  if (panel::Paid(*status)) {
    // The payment is handled as if the watch had seen it, and the caller still gets an error
    // because nothing was canceled.
    completePurchase(s, trade, *status);
    return base::Fail(ErrOrderPaid());
  }
  if (*status == panel::OrderStatus::Canceled) {
    clearPendingOrder(s, trade);
    return base::Ok();
  }
  return canceled;
}

// The code is checked before it is redeemed, so an unusable one is turned down with a reason.
// Blank input is refused before the panel is asked.
base::Result<std::string> Shop::RedeemGiftCard(const base::Context& ctx, std::string_view code) {
  const std::string trimmed = base::TrimSpaceCopy(code);
  if (trimmed.empty()) return base::Fail(base::Error("app: 请输入兑换码"));
  auto session = hub_.account->Current();
  if (!session || !session->Client() || session->Creds().AuthHeader.empty()) {
    return base::Fail(notSignedIn());
  }
  AccountSession& s = *session;
  auto check = s.Client()->GiftCardCheck(ctx, s.Creds().AuthHeader, trimmed);
  if (!check) return base::Fail(check.error());
  if (!check->CanRedeem) {
    // The panel's own reason goes first; the general text is used only when that is blank.
    if (!base::IsBlank(check->Reason)) return base::Fail(base::Error(check->Reason));
    return base::Fail(base::Error("这个兑换码不可用，请检查是否输错或已经用过"));
  }
  auto text = s.Client()->GiftCardRedeem(ctx, s.Creds().AuthHeader, trimmed);
  if (!text) return base::Fail(text.error());
  hub_.log.Info("兑换码已使用");
  // Finished before returning, so the page can show the new plan along with the text. Its failures
  // are only logged, because the code has been used by then.
  refreshEntitlement(s, ctx);
  return *text;
}

void Shop::refreshEntitlement(AccountSession& s, const base::Context& ctx) {
  hub_.account->RefreshAccount(s, ctx);
  if (auto r = hub_.account->RefreshUsage(s, ctx); !r) {
    hub_.log.Warn("刷新套餐信息失败", {{"err", r.error()}});
    return;
  }
  // Fetches a configuration only when none is stored, unlike refreshAfterPurchase, which fetches
  // one after each payment.
  if (!Blocked(hub_.Snapshot().Access) && !hub_.deps.Store->LoadSubscription()) {
    if (auto r = hub_.account->FetchConfigAfterRenewal(s, ctx); !r) {
      hub_.log.Warn("兑换后获取节点配置失败", {{"err", r.error()}});
    }
  }
}

}  // namespace velquora::app
