// Decoding of the panel's JSON answers: the response envelope and the records
// inside "data", and their conversion into the client's result types.
//
// The panel's JSON is outside input: every decoder here returns an error for
// malformed JSON or a value of the wrong kind (a text where a number belongs),
// treats null like an absent key, and never throws. Numbers that must be
// integers accept integral floating values (1000.0) but not fractions.
// Used by the client and by the fuzz targets; no network code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "panel/account.h"
#include "panel/lenient_bool.h"
#include "panel/shop.h"

namespace velquora::panel::wire {

struct Envelope {
  std::string Message;
  std::string Error;
  nlohmann::json Data;  // null when "data" is missing or null

  bool HasData() const { return !Data.is_null(); }
};

// Decodes the envelope; "status" is ignored, unknown keys too. A top-level
// null gives an empty envelope.
base::Result<Envelope> ParseEnvelope(std::string_view body);

struct AuthRecord {
  std::string Token;
  std::string AuthData;
};

struct UserRecord {
  std::string Email;
  int64_t Balance = 0;
  LenientBool Banned;
  bool HasPlanID = false;  // "plan_id" present and not null
};

struct SubscriptionRecord {
  std::string SubscribeURL;
  int64_t U = 0, D = 0, TransferEnable = 0;
  std::optional<int64_t> ExpiredAt;
  std::optional<int64_t> PlanID;
  bool HasPlan = false;
  std::optional<int64_t> PlanObjectID;
  std::string PlanName;
};

struct PlanRecord {
  std::optional<int64_t> ID;
  std::string Name;
  std::string Content;
  std::vector<std::string> Tags;
  std::array<std::optional<double>, 8> Prices;  // in BillingCycle::All() order
  int64_t TransferEnableGB = 0;
  std::optional<int64_t> DeviceLimit;
  LenientBool Show;
  LenientBool Sell;
  std::optional<int64_t> Sort;
};

struct PaymentMethodRecord {
  std::optional<int64_t> ID;
  std::string Name;
  std::string Payment;
};

struct OrderRecord {
  std::string TradeNo;
  std::string Period;
  std::optional<int64_t> Status;
  int64_t TotalAmount = 0;
  int64_t BalanceAmount = 0;
  int64_t CreatedAt = 0;
  std::optional<int64_t> PaidAt;
  bool HasPlan = false;
  std::string PlanName;
};

struct VersionRecord {
  std::string WindowsVersion;
  std::string WindowsDownloadURL;
};

struct GiftCardCheckRecord {
  LenientBool CanRedeem;
  std::string Reason;
};

struct GiftCardRedeemRecord {
  std::string Message;
  std::string TemplateName;
};

// One overload per payload type the client reads. `v` is never null here.
base::Status Decode(const nlohmann::json& v, int64_t& out);
base::Status Decode(const nlohmann::json& v, std::string& out);
base::Status Decode(const nlohmann::json& v, nlohmann::json& out);
base::Status Decode(const nlohmann::json& v, AuthRecord& out);
base::Status Decode(const nlohmann::json& v, UserRecord& out);
base::Status Decode(const nlohmann::json& v, SubscriptionRecord& out);
base::Status Decode(const nlohmann::json& v, PlanRecord& out);
base::Status Decode(const nlohmann::json& v, PaymentMethodRecord& out);
base::Status Decode(const nlohmann::json& v, OrderRecord& out);
base::Status Decode(const nlohmann::json& v, VersionRecord& out);
base::Status Decode(const nlohmann::json& v, GiftCardCheckRecord& out);
base::Status Decode(const nlohmann::json& v, GiftCardRedeemRecord& out);
template <typename T>
base::Status Decode(const nlohmann::json& v, std::vector<T>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return base::Fail(base::Error("json: 应为数组"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T elem{};
    if (!item.is_null()) {
      if (auto s = Decode(item, elem); !s) return s;
    }
    out.push_back(std::move(elem));
  }
  return base::Ok();
}

template <typename T>
base::Result<T> DecodeData(const nlohmann::json& v) {
  T out{};
  if (auto s = Decode(v, out); !s) return base::Fail(s.error());
  return out;
}

// Parses the envelope and decodes "data" (when present) as T, the way one
// typed decode of the whole body would: a bad "data" is a decode failure.
template <typename T>
struct Decoded {
  Envelope envelope;
  std::optional<T> data;
};
template <typename T>
base::Result<Decoded<T>> DecodeBody(std::string_view body) {
  auto env = ParseEnvelope(body);
  if (!env) return base::Fail(env.error());
  Decoded<T> out;
  if (env->HasData()) {
    auto data = DecodeData<T>(env->Data);
    if (!data) return base::Fail(data.error());
    out.data = std::move(*data);
  }
  out.envelope = std::move(*env);
  return out;
}

// Conversions into the client's results.
AccountInfo ToAccountInfo(const UserRecord& r);
SubscriptionInfo ToSubscriptionInfo(const SubscriptionRecord& r);
// Absent when the plan has no id.
std::optional<Plan> ConvertPlan(const PlanRecord& r);
// Shown plans with ids, stably sorted by "sort" (absent: 2^30).
std::vector<Plan> ShownPlansSorted(const std::vector<PlanRecord>& records);
std::vector<PaymentMethod> ConvertPaymentMethods(const std::vector<PaymentMethodRecord>& records);
std::vector<Order> ConvertOrders(const std::vector<OrderRecord>& records);

// Checkout's answer: the payment URL, "" when nothing is left to pay, or the
// panel's failure message ("" when it gave none).
struct CheckoutAnswer {
  bool ok = false;
  std::string url;
  std::string message;
};
base::Result<CheckoutAnswer> ParseCheckout(std::string_view body);

}  // namespace velquora::panel::wire
