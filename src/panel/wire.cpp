/*
 * Turns the panel's JSON into typed records, and those records into the values the client returns.
 * ParseEnvelope splits a body into message, error and data; a Decode overload then reads data into
 * a record, stopping at the first field that fails. The conversion functions run last: they skip
 * records that lack an identifier and settle what missing values mean. Flags read through Lenient
 * do not fail a decode, so their unset state has to be interpreted during conversion.
 */
#include "panel/wire.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_reader.h"

namespace velquora::panel::wire {

namespace {

using nlohmann::json;
namespace bj = base::json;

// This is 2^63, which a double holds exactly. The largest int64_t is one less and has no exact
// double, so range tests compare against this value instead.
constexpr double kTwo63 = 9223372036854775808.0;

// The panel writes integers as 1000.0 at times: those read as integers.
bj::Fields Fields(const json& obj) { return bj::Fields(obj, bj::Numbers::IntegralFloats); }

base::Error KindError(std::string_view key, std::string_view want) {
  return bj::WrongKind(fmt::format("字段 \"{}\"", key), want);
}

const json* Field(const json& obj, const char* key) { return bj::Find(obj, key); }

base::Status Int(const json& obj, const char* key, int64_t& out) { return Fields(obj).Int(key, out); }

base::Status OptInt(const json& obj, const char* key, std::optional<int64_t>& out) {
  return Fields(obj).Int(key, out);
}

base::Status OptFloat(const json& obj, const char* key, std::optional<double>& out) {
  return Fields(obj).Number(key, out);
}

base::Status Str(const json& obj, const char* key, std::string& out) {
  return Fields(obj).Str(key, out);
}

// A missing key resets the flag to unset, the same state that null gives. There is no status to
// check, so a badly shaped flag cannot make the record fail.
void Lenient(const json& obj, const char* key, LenientBool& out) {
  auto it = obj.find(key);
  out = it == obj.end() ? LenientBool{} : LenientBool::FromJSON(*it);
}

base::Status NeedObject(const json& v) {
  if (!v.is_object()) return base::Fail(base::Error("json: 应为对象"));
  return base::Ok();
}

// Runs the field decoders in order and stops at the first failure.
template <typename... Fs>
base::Status All(Fs&&... steps) {
  // The fold below assigns each step's status and goes on while it holds a value, so the first
  // error is the one returned. NeedObject must therefore stand first in a list: the later steps
  // look up keys and rely on having an object.
  base::Status result = base::Ok();
  (void)((result = steps(), result.has_value()) && ...);
  return result;
}

// Clamps before the cast, since converting an out-of-range double to an integer is undefined. For
// example, 1999.5 becomes 2000.
int64_t RoundCents(double v) {
  double r = std::round(v);  // halves away from zero
  if (r >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// One unit is 2^30 bytes, so 100 becomes 107374182400. The limits are divided rather than the
// product tested, because the product itself could overflow: 8589934591 is the largest input that
// fits, and 8589934592 gives the maximum.
int64_t GigabytesToBytes(int64_t gb) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (gb > std::numeric_limits<int64_t>::max() / kGiB) return std::numeric_limits<int64_t>::max();
  if (gb < std::numeric_limits<int64_t>::min() / kGiB) return std::numeric_limits<int64_t>::min();
  return gb * kGiB;
}

}  // namespace

base::Result<Envelope> ParseEnvelope(std::string_view body) {
  auto parsed = bj::Parse(body);
  if (!parsed) return base::Fail(parsed.error());
  json& j = *parsed;
  Envelope env;
  // A body of plain null is accepted as an empty envelope, while other non-objects are errors.
  if (j.is_null()) return env;
  if (!j.is_object()) return base::Fail(base::Error("json: 响应不是对象"));
  if (auto s = Str(j, "message", env.Message); !s) return base::Fail(s.error());
  if (auto s = Str(j, "error", env.Error); !s) return base::Fail(s.error());
  // Data is moved out of the parsed tree, which is not used again. A missing key is not an error
  // here; callers decide what its absence means.
  if (auto it = j.find("data"); it != j.end()) env.Data = std::move(*it);
  return env;
}

base::Status Decode(const json& v, int64_t& out) {
  auto n = bj::ToInt(v, bj::Numbers::IntegralFloats);
  if (!n) return base::Fail(KindError("data", "整数"));
  out = *n;
  return base::Ok();
}

base::Status Decode(const json& v, std::string& out) {
  if (!v.is_string()) return base::Fail(KindError("data", "文本"));
  out = v.get<std::string>();
  return base::Ok();
}

base::Status Decode(const json& v, json& out) {
  out = v;
  return base::Ok();
}

base::Status Decode(const json& v, AuthRecord& out) {
  return All([&] { return NeedObject(v); }, [&] { return Str(v, "token", out.Token); },
             [&] { return Str(v, "auth_data", out.AuthData); });
}

base::Status Decode(const json& v, UserRecord& out) {
  if (auto s = All([&] { return NeedObject(v); }, [&] { return Str(v, "email", out.Email); },
                   [&] { return Int(v, "balance", out.Balance); });
      !s) {
    return s;
  }
  std::optional<int64_t> plan_id;
  if (auto s = OptInt(v, "plan_id", plan_id); !s) return s;
  // Just the presence of plan_id is kept, not its number.
  out.HasPlanID = plan_id.has_value();
  Lenient(v, "banned", out.Banned);
  return base::Ok();
}

base::Status Decode(const json& v, SubscriptionRecord& out) {
  if (auto s = All([&] { return NeedObject(v); },
                   [&] { return Str(v, "subscribe_url", out.SubscribeURL); },
                   [&] { return Int(v, "u", out.U); }, [&] { return Int(v, "d", out.D); },
                   [&] { return Int(v, "transfer_enable", out.TransferEnable); },
                   [&] { return OptInt(v, "expired_at", out.ExpiredAt); },
                   [&] { return OptInt(v, "plan_id", out.PlanID); });
      !s) {
    return s;
  }
  // The nested plan has its own id, stored apart from plan_id so that ToSubscriptionInfo can
  // choose between them.
  if (const json* plan = Field(v, "plan")) {
    if (!plan->is_object()) return base::Fail(KindError("plan", "对象"));
    out.HasPlan = true;
    return All([&] { return OptInt(*plan, "id", out.PlanObjectID); },
               [&] { return Str(*plan, "name", out.PlanName); });
  }
  return base::Ok();
}

base::Status Decode(const json& v, PlanRecord& out) {
  if (auto s = All([&] { return NeedObject(v); }, [&] { return OptInt(v, "id", out.ID); },
                   [&] { return Str(v, "name", out.Name); },
                   [&] { return Str(v, "content", out.Content); },
                   [&] { return Int(v, "transfer_enable", out.TransferEnableGB); },
                   [&] { return OptInt(v, "device_limit", out.DeviceLimit); },
                   [&] { return OptInt(v, "sort", out.Sort); });
      !s) {
    return s;
  }
  if (auto s = Fields(v).Strings("tags", out.Tags); !s) return s;
  const auto& cycles = BillingCycle::All();
  for (size_t i = 0; i < cycles.size(); ++i) {
    // Prices[i] belongs to cycles[i], and ConvertPlan reads it back by the same index. The cycle's
    // API value doubles as the JSON key.
    if (auto s = OptFloat(v, cycles[i].APIValue().c_str(), out.Prices[i]); !s) return s;
  }
  Lenient(v, "show", out.Show);
  Lenient(v, "sell", out.Sell);
  return base::Ok();
}

base::Status Decode(const json& v, PaymentMethodRecord& out) {
  return All([&] { return NeedObject(v); }, [&] { return OptInt(v, "id", out.ID); },
             [&] { return Str(v, "name", out.Name); },
             [&] { return Str(v, "payment", out.Payment); });
}

base::Status Decode(const json& v, OrderRecord& out) {
  if (auto s = All([&] { return NeedObject(v); },
                   [&] { return Str(v, "trade_no", out.TradeNo); },
                   [&] { return Str(v, "period", out.Period); },
                   [&] { return OptInt(v, "status", out.Status); },
                   [&] { return Int(v, "total_amount", out.TotalAmount); },
                   [&] { return Int(v, "balance_amount", out.BalanceAmount); },
                   [&] { return Int(v, "created_at", out.CreatedAt); },
                   [&] { return OptInt(v, "paid_at", out.PaidAt); });
      !s) {
    return s;
  }
  // HasPlan and PlanName are set separately, so a plan object without a name can be told from no
  // plan; ConvertOrders uses the placeholder for both.
  if (const json* plan = Field(v, "plan")) {
    if (!plan->is_object()) return base::Fail(KindError("plan", "对象"));
    out.HasPlan = true;
    return Str(*plan, "name", out.PlanName);
  }
  return base::Ok();
}

base::Status Decode(const json& v, VersionRecord& out) {
  return All([&] { return NeedObject(v); },
             [&] { return Str(v, "windows_version", out.WindowsVersion); },
             [&] { return Str(v, "windows_download_url", out.WindowsDownloadURL); });
}

base::Status Decode(const json& v, GiftCardCheckRecord& out) {
  if (auto s = All([&] { return NeedObject(v); }, [&] { return Str(v, "reason", out.Reason); });
      !s) {
    return s;
  }
  Lenient(v, "can_redeem", out.CanRedeem);
  return base::Ok();
}

base::Status Decode(const json& v, GiftCardRedeemRecord& out) {
  return All([&] { return NeedObject(v); }, [&] { return Str(v, "message", out.Message); },
             [&] { return Str(v, "template_name", out.TemplateName); });
}

// An unset banned flag is read as not banned.
AccountInfo ToAccountInfo(const UserRecord& r) {
  return AccountInfo{
      .Email = r.Email,
      .Banned = r.Banned.Set && r.Banned.Value,
      .BalanceCents = r.Balance,
      .HasPlan = r.HasPlanID,
  };
}

SubscriptionInfo ToSubscriptionInfo(const SubscriptionRecord& r) {
  SubscriptionInfo info;
  info.SubscribeURL = r.SubscribeURL;
  info.UploadBytes = r.U;
  info.DownloadBytes = r.D;
  info.TotalBytes = r.TransferEnable;
  info.ExpiredAt = r.ExpiredAt;
  // A plan_id below 1 is treated as absent. With plan_id 0 and a nested plan id of 5 the result is
  // 5; with plan_id 7 the nested id is ignored. If neither applies, PlanID keeps its default.
  if (r.PlanID && *r.PlanID >= 1) {
    info.PlanID = *r.PlanID;
  } else if (r.HasPlan && r.PlanObjectID) {
    info.PlanID = *r.PlanObjectID;
  }
  if (r.HasPlan) info.PlanName = r.PlanName;
  return info;
}

// The id is the one required field; without it there is no plan.
std::optional<Plan> ConvertPlan(const PlanRecord& r) {
  if (!r.ID) return std::nullopt;
  Plan p;
  p.ID = *r.ID;
  p.Name = r.Name;
  p.ContentHTML = r.Content;
  p.Tags = r.Tags;
  p.TrafficBytes = GigabytesToBytes(r.TransferEnableGB);
  p.DeviceLimit = r.DeviceLimit;
  const auto& cycles = BillingCycle::All();
  for (size_t i = 0; i < cycles.size(); ++i) {
    const auto& price = r.Prices[i];
    // Written as a negated comparison so that NaN is skipped along with zero and negative prices.
    if (!price || !(*price > 0)) continue;
    p.Prices[cycles[i]] = RoundCents(*price);
    // Filled together with Prices, so a cycle listed here has a price, and the order is that of
    // BillingCycle::All().
    p.Cycles.push_back(cycles[i]);
  }
  // A missing sell flag means the plan is on sale.
  p.Sell = r.Sell.Set ? r.Sell.Value : true;
  return p;
}

std::vector<Plan> ShownPlansSorted(const std::vector<PlanRecord>& records) {
  // Plans without a sort value get this large key and so go behind those with smaller ones: sort
  // values 2, none, 1 come out as 1, 2, none.
  constexpr int64_t kUnsorted = int64_t{1} << 30;
  struct Keyed {
    int64_t key;
    Plan plan;
  };
  std::vector<Keyed> keyed;
  for (const auto& r : records) {
    // Hidden means an explicit false; a plan whose show flag is unset stays in the list.
    if (r.Show.Set && !r.Show.Value) continue;
    auto plan = ConvertPlan(r);
    if (!plan) continue;
    keyed.push_back({r.Sort.value_or(kUnsorted), std::move(*plan)});
  }
  // The sort must be stable, so that plans with equal keys, including those without a sort value,
  // keep the panel's order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<Plan> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.plan));
  return out;
}

std::vector<PaymentMethod> ConvertPaymentMethods(const std::vector<PaymentMethodRecord>& records) {
  std::vector<PaymentMethod> out;
  for (const auto& r : records) {
    if (!r.ID) continue;
    out.push_back(PaymentMethod{*r.ID, r.Name, r.Payment});
  }
  return out;
}

std::vector<Order> ConvertOrders(const std::vector<OrderRecord>& records) {
  std::vector<Order> out;
  for (const auto& r : records) {
    // The trade number is what Checkout, CancelOrder and OrderStatus use to name an order, so a
    // record without one is dropped.
    if (r.TradeNo.empty()) continue;
    Order o;
    o.TradeNo = r.TradeNo;
    o.PlanName = (r.HasPlan && !r.PlanName.empty()) ? r.PlanName : "未知套餐";
    BillingCycle cycle(r.Period);
    if (cycle.Known()) o.Cycle = cycle;
    o.Status = r.Status ? OrderStatusFromInt(*r.Status) : OrderStatus::Unknown;
    o.AmountCents = r.TotalAmount;
    o.BalanceCents = r.BalanceAmount;
    o.CreatedAt = r.CreatedAt;
    o.PaidAt = r.PaidAt;
    out.push_back(std::move(o));
  }
  return out;
}

// Non-empty text in data is the payment URL, and true is success without a URL. Other values, such
// as false, null or empty text, are a refusal carrying the panel's message or, failing that, its
// error text. A refusal is still a successful parse, so callers must check ok; the Result fails
// just when the envelope cannot be read.
base::Result<CheckoutAnswer> ParseCheckout(std::string_view body) {
  auto env = ParseEnvelope(body);
  if (!env) return base::Fail(env.error());
  CheckoutAnswer answer;
  // The kind is tested first because get_ref throws when the value is not a string.
  if (env->Data.is_string() && !env->Data.get_ref<const std::string&>().empty()) {
    answer.ok = true;
    answer.url = env->Data.get<std::string>();
    return answer;
  }
  if (env->Data.is_boolean() && env->Data.get<bool>()) {
    answer.ok = true;
    return answer;
  }
  answer.message = !env->Message.empty() ? env->Message : env->Error;
  return answer;
}

}  // namespace velquora::panel::wire
