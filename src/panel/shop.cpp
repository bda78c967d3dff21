// Shop operations of the panel client.
#include <fmt/format.h>

#include "base/url.h"
#include "panel/client.h"
#include "panel/request.h"

namespace velquora::panel {

// The list may be shorter than what the panel sent: ShownPlansSorted drops hidden records and
// those without an id, then orders the rest. An empty list is still a success.
base::Result<std::vector<panel::Plan>> Client::Plans(const base::Context& ctx,
                                                     std::string_view auth) {
  auto recs = get<std::vector<wire::PlanRecord>>(ctx, "user/plan/fetch", auth);
  if (!recs) return base::Fail(recs.error());
  return wire::ShownPlansSorted(*recs);
}

// This asks the same endpoint as Plans, but with an id the envelope's data is decoded as one
// object instead of an array. The show flag is not consulted here, so a plan that Plans leaves out
// can still be returned.
base::Result<panel::Plan> Client::Plan(const base::Context& ctx, std::string_view auth,
                                       int64_t id) {
  auto rec = get<wire::PlanRecord>(ctx, fmt::format("user/plan/fetch?id={}", id), auth);
  if (!rec) return base::Fail(rec.error());
  auto plan = wire::ConvertPlan(*rec);
  // The HTTP exchange succeeded at this point, so the error carries status 0 instead of a response
  // code.
  if (!plan) return base::Fail(MakeError("套餐信息不完整", 0, fmt::format("id={}", id)));
  return std::move(*plan);
}

// Records without an id are dropped, because Checkout needs that id for its "method" field.
base::Result<std::vector<PaymentMethod>> Client::PaymentMethods(const base::Context& ctx,
                                                                std::string_view auth) {
  auto recs = get<std::vector<wire::PaymentMethodRecord>>(ctx, "user/order/getPaymentMethod", auth);
  if (!recs) return base::Fail(recs.error());
  return wire::ConvertPaymentMethods(*recs);
}

// The result is the envelope's data, which must be JSON text; a number there is a decode error.
// The cycle is sent as it stands, without a Known() test, so the caller must pass one of the
// panel's keys.
base::Result<std::string> Client::CreateOrder(const base::Context& ctx, std::string_view auth,
                                              int64_t plan_id, const BillingCycle& cycle,
                                              std::string_view coupon_code) {
  Form form{{"plan_id", std::to_string(plan_id)}, {"period", cycle.APIValue()}};
  // Without a coupon the field is left out of the form rather than sent empty.
  if (!coupon_code.empty()) form.emplace("coupon_code", std::string(coupon_code));
  return post<std::string>(ctx, "user/order/save", form, auth);
}

// The body is fetched raw because data may be text or a boolean here. Going through
// post<std::string> would turn a plain true into a decode error, so ParseCheckout sorts out the
// shapes instead.
base::Result<std::string> Client::Checkout(const base::Context& ctx, std::string_view auth,
                                           std::string_view trade_no, int64_t method_id) {
  Form form{{"trade_no", std::string(trade_no)}, {"method", std::to_string(method_id)}};
  auto body = postRaw(ctx, "user/order/checkout", form, auth);
  if (!body) return base::Fail(body.error());
  auto answer = wire::ParseCheckout(*body);
  if (!answer) return base::Fail(MakeError("支付响应无法解析", 0, "body=" + Excerpt(*body)));
  // The URL is empty when the panel answered with true. Callers must read an empty string as
  // success with no page to open.
  if (answer->ok) return std::move(answer->url);
  std::string msg = answer->message.empty() ? std::string("发起支付失败") : answer->message;
  return base::Fail(MakeError(std::move(msg), 0, "body=" + Excerpt(*body)));
}

base::Result<std::vector<Order>> Client::Orders(const base::Context& ctx, std::string_view auth) {
  auto recs = get<std::vector<wire::OrderRecord>>(ctx, "user/order/fetch", auth);
  if (!recs) return base::Fail(recs.error());
  return wire::ConvertOrders(*recs);
}

// This calls send directly rather than post, since Unwrap would report a 2xx with no data field,
// or with a body that is not JSON, as a failure.
base::Status Client::CancelOrder(const base::Context& ctx, std::string_view auth,
                                 std::string_view trade_no) {
  Form form{{"trade_no", std::string(trade_no)}};
  auto sent = send(ctx, "POST", "user/order/cancel", auth, &form, kSmallBodyLimit);
  if (!sent) {
    // A 2xx whose body then broke off is still a canceled order.
    const Error* e = AsError(sent.error());
    if (e && e->HTTPCode >= 200 && e->HTTPCode <= 299) return base::Ok();
    return base::Fail(sent.error());
  }
  const net::Response& resp = sent->resp;
  // Success is the status alone: the panel's body on a 2xx is not consulted.
  if (resp.status >= 200 && resp.status <= 299) return base::Ok();
  std::string msg = "订单无法取消，可能已支付或已失效";
  // The body is parsed just for a better message. If it is not a readable envelope, or its message
  // is empty, the fixed text above stays.
  if (auto env = wire::ParseEnvelope(resp.body); env && !env->Message.empty()) {
    msg = env->Message;
  }
  return base::Fail(MakeError(std::move(msg), resp.status,
                              fmt::format("url={} body={}", sent->url, Excerpt(resp.body, 200))));
}

base::Result<panel::OrderStatus> Client::OrderStatus(const base::Context& ctx,
                                                     std::string_view auth,
                                                     std::string_view trade_no) {
  // The trade number goes into a query string, so it is escaped; the POST calls pass it as a form
  // field.
  auto n = get<int64_t>(ctx, "user/order/check?trade_no=" + base::QueryEscape(trade_no), auth);
  if (!n) return base::Fail(n.error());
  // A number outside 0..3 is a successful result of Unknown, so callers must handle that value
  // apart from an error.
  return OrderStatusFromInt(*n);
}

// A refused card is a successful result with CanRedeem false and the panel's reason. A missing or
// unusable flag also counts as not redeemable.
base::Result<GiftCardCheckResult> Client::GiftCardCheck(const base::Context& ctx,
                                                        std::string_view auth,
                                                        std::string_view code) {
  Form form{{"code", std::string(code)}};
  auto rec = post<wire::GiftCardCheckRecord>(ctx, "user/gift-card/check", form, auth);
  if (!rec) return base::Fail(rec.error());
  return GiftCardCheckResult{rec->CanRedeem.Set && rec->CanRedeem.Value, rec->Reason};
}

base::Result<std::string> Client::GiftCardRedeem(const base::Context& ctx, std::string_view auth,
                                                 std::string_view code) {
  Form form{{"code", std::string(code)}};
  auto rec = post<wire::GiftCardRedeemRecord>(ctx, "user/gift-card/redeem", form, auth);
  if (!rec) return base::Fail(rec.error());
  // The redemption has already succeeded here, so an empty message gets a default text instead of
  // an error.
  if (rec->Message.empty()) return std::string("兑换成功");
  return std::move(rec->Message);
}

}  // namespace velquora::panel
