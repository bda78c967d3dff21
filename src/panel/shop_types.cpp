/*
 * Keeps the table that pairs the panel's price keys with their labels, and maps order status
 * numbers to the enum, its text and a paid test. All, Display and Known walk the same constant
 * table, so they agree on which cycles exist and in what order. The named constants repeat the key
 * texts, so a changed key must be changed in both places.
 */
#include "panel/shop.h"

namespace velquora::panel {

const BillingCycle BillingCycle::kMonth{"month_price"};
const BillingCycle BillingCycle::kQuarter{"quarter_price"};
const BillingCycle BillingCycle::kHalfYear{"half_year_price"};
const BillingCycle BillingCycle::kYear{"year_price"};
const BillingCycle BillingCycle::kTwoYear{"two_year_price"};
const BillingCycle BillingCycle::kThreeYear{"three_year_price"};
const BillingCycle BillingCycle::kOneTime{"onetime_price"};
const BillingCycle BillingCycle::kReset{"reset_price"};

namespace {

struct CycleLabel {
  const char* value;
  const char* label;
};

// Built from literals so that it is usable during static initialisation.
constexpr CycleLabel kCycles[8] = {
    {"month_price", "月付"},       {"quarter_price", "季付"},
    {"half_year_price", "半年付"}, {"year_price", "年付"},
    {"two_year_price", "两年付"},  {"three_year_price", "三年付"},
    {"onetime_price", "一次性"},   {"reset_price", "流量重置包"},
};

}  // namespace

// Built on the first call from the literal table, so it does not depend on the constants above
// being initialised. PlanRecord prices are stored by position in this array.
const std::array<BillingCycle, 8>& BillingCycle::All() {
  static const std::array<BillingCycle, 8> all = [] {
    std::array<BillingCycle, 8> a;
    for (size_t i = 0; i < 8; ++i) a[i] = BillingCycle(kCycles[i].value);
    return a;
  }();
  return all;
}

std::string BillingCycle::Display() const {
  for (const auto& c : kCycles) {
    if (value_ == c.value) return c.label;
  }
  return value_;
}

bool BillingCycle::Known() const {
  for (const auto& c : kCycles) {
    if (value_ == c.value) return true;
  }
  return false;
}

OrderStatus OrderStatusFromInt(int64_t v) {
  // The range is tested on the full 64-bit value before the cast; otherwise 4294967296 could be
  // cut down to 0 and read as Pending.
  if (v >= 0 && v <= 3) return static_cast<OrderStatus>(v);
  return OrderStatus::Unknown;
}

std::string Display(OrderStatus s) {
  switch (s) {
    case OrderStatus::Pending:
      return "待支付";
    case OrderStatus::Activating:
      return "开通中";
    case OrderStatus::Canceled:
      return "已取消";
    case OrderStatus::Completed:
      return "已完成";
    default:
      return "未知";
  }
}

// Unknown counts as not paid, so an unrecognised status does not pass for a payment.
bool Paid(OrderStatus s) { return s == OrderStatus::Activating || s == OrderStatus::Completed; }

}  // namespace velquora::panel
