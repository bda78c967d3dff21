// The records the account-side operations of App return to their callers
// (the script bridge turns them into the page's JSON). Field names are the
// page's keys in PascalCase; 64-bit amounts in cents and bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velquora::app {

// The sign-in lockout of one address.
struct LockoutView {
  bool Locked = false;
  int64_t RemainingSeconds = 0;
  int64_t RemainingAttempts = 0;
  bool ShowWarning = false;
  std::string Hint;
};

struct PriceView {
  std::string Cycle;
  std::string Label;
  int64_t Cents = 0;
};

struct PlanView {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  int64_t TrafficBytes = 0;
  int64_t DeviceLimit = 0;  // 0 = unlimited
  std::vector<PriceView> Prices;
  bool Current = false;
  bool Buyable = false;
};

struct MethodView {
  int64_t ID = 0;
  std::string Name;
};

struct ShopView {
  std::vector<PlanView> Plans;
  std::vector<MethodView> Methods;
  int64_t BalanceCents = 0;
};

struct PurchaseResult {
  std::string TradeNo;
  std::string PayURL;  // empty when nothing is left to pay
  bool Paid = false;   // settled from the balance
};

struct OrderView {
  std::string TradeNo;
  std::string PlanName;
  std::string CycleLabel;
  std::string Status;
  bool Pending = false;
  int64_t AmountCents = 0;
  int64_t CreatedAt = 0;
};

}  // namespace velquora::app
