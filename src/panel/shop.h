// Shop records returned by the panel client: plans with prices per billing
// cycle, payment methods, orders and their status, gift-card answers. Amounts
// are cents, traffic is bytes. Plain values; no I/O here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::panel {

// One of the panel's eight price keys, which are also an order's "period".
// Any other text may be held (and is displayed as it stands).
class BillingCycle {
 public:
  BillingCycle() = default;
  explicit BillingCycle(std::string value) : value_(std::move(value)) {}

  static const BillingCycle kMonth;
  static const BillingCycle kQuarter;
  static const BillingCycle kHalfYear;
  static const BillingCycle kYear;
  static const BillingCycle kTwoYear;
  static const BillingCycle kThreeYear;
  static const BillingCycle kOneTime;
  static const BillingCycle kReset;

  // The eight cycles in display order.
  static const std::array<BillingCycle, 8>& All();

  // The label shown to the user ("月付" ...), or the value itself.
  std::string Display() const;
  // The value sent to the panel as "period".
  const std::string& APIValue() const { return value_; }
  // True for the eight known values.
  bool Known() const;
  bool empty() const { return value_.empty(); }

  auto operator<=>(const BillingCycle&) const = default;

 private:
  std::string value_;
};

struct Plan {
  int64_t ID = 0;
  std::string Name;
  std::string ContentHTML;
  std::vector<std::string> Tags;
  int64_t TrafficBytes = 0;
  std::optional<int64_t> DeviceLimit;
  std::map<BillingCycle, int64_t> Prices;  // cents
  std::vector<BillingCycle> Cycles;        // cycles with a price, in display order
  bool Sell = true;
};

struct PaymentMethod {
  int64_t ID = 0;
  std::string Name;
  std::string Provider;
};

enum class OrderStatus : int {
  Unknown = -1,
  Pending = 0,     // waiting for payment
  Activating = 1,  // paid, being activated
  Canceled = 2,
  Completed = 3,
};

// 0..3 map to themselves, anything else to Unknown.
OrderStatus OrderStatusFromInt(int64_t v);
std::string Display(OrderStatus s);
bool Paid(OrderStatus s);

struct Order {
  std::string TradeNo;
  std::string PlanName;
  BillingCycle Cycle;  // empty when the panel's period is not a known cycle
  OrderStatus Status = OrderStatus::Unknown;
  int64_t AmountCents = 0;
  int64_t BalanceCents = 0;
  int64_t CreatedAt = 0;
  std::optional<int64_t> PaidAt;
};

struct GiftCardCheckResult {
  bool CanRedeem = false;
  std::string Reason;
};

}  // namespace velquora::panel
