/*
 * Turns the records from App into JSON objects for the page. Fields that must be present are
 * assigned directly, while Opt adds a key only when its value says something. Nested records go
 * through List, which calls the matching ToJSON for each item. Key order follows the order of the
 * statements, because ordered_json keeps insertion order.
 */
#include "ui/app_port.h"

namespace velquora::ui {
namespace {

void Opt(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void Opt(nlohmann::ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void Opt(nlohmann::ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// These must be declared before List: when the template is instantiated, argument-dependent lookup
// searches the records' own namespace, not this one.
nlohmann::ordered_json ToJSON(const PriceView& v);
nlohmann::ordered_json ToJSON(const MethodView& v);
nlohmann::ordered_json ToJSON(const PlanView& v);

template <typename T>
nlohmann::ordered_json List(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

nlohmann::ordered_json ToJSON(const PriceView& v) {
  return {{"cycle", v.Cycle}, {"label", v.Label}, {"cents", v.Cents}};
}

nlohmann::ordered_json ToJSON(const MethodView& v) { return {{"id", v.ID}, {"name", v.Name}}; }

nlohmann::ordered_json ToJSON(const PlanView& v) {
  nlohmann::ordered_json j = {{"id", v.ID}, {"name", v.Name}};
  Opt(j, "description", v.Description);
  if (!v.Tags.empty()) j["tags"] = v.Tags;
  // Sent even when zero, unlike the device limit below.
  j["traffic_bytes"] = v.TrafficBytes;
  Opt(j, "device_limit", v.DeviceLimit);
  j["prices"] = List(v.Prices);
  Opt(j, "current", v.Current);
  j["buyable"] = v.Buyable;
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const LockoutView& v) {
  nlohmann::ordered_json j = {{"locked", v.Locked}};
  Opt(j, "remaining_seconds", v.RemainingSeconds);
  // Zero attempts left is still sent. An unlocked account with 5 attempts and nothing else set
  // gives {"locked":false,"remaining_attempts":5}.
  j["remaining_attempts"] = v.RemainingAttempts;
  Opt(j, "show_warning", v.ShowWarning);
  Opt(j, "hint", v.Hint);
  return j;
}

nlohmann::ordered_json ToJSON(const TrafficRecordView& v) {
  return {{"at", v.At},
          {"upload_bytes", v.UploadBytes},
          {"download_bytes", v.DownloadBytes},
          {"used_bytes", v.UsedBytes},
          {"billed_bytes", v.BilledBytes}};
}

nlohmann::ordered_json ToJSON(const ShopView& v) {
  return {{"plans", List(v.Plans)}, {"methods", List(v.Methods)}, {"balance_cents", v.BalanceCents}};
}

// An unpaid order without a payment address carries trade_no alone.
nlohmann::ordered_json ToJSON(const PurchaseResult& v) {
  nlohmann::ordered_json j = {{"trade_no", v.TradeNo}};
  Opt(j, "pay_url", v.PayURL);
  Opt(j, "paid", v.Paid);
  return j;
}

nlohmann::ordered_json ToJSON(const OrderView& v) {
  nlohmann::ordered_json j = {{"trade_no", v.TradeNo},
                      {"plan_name", v.PlanName},
                      {"cycle_label", v.CycleLabel},
                      {"status", v.Status}};
  Opt(j, "pending", v.Pending);
  j["amount_cents"] = v.AmountCents;
  j["created_at"] = v.CreatedAt;
  return j;
}

}  // namespace velquora::ui
