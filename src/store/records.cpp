/*
 * Answers the questions callers ask of the records: node lookups, and how an address stands with
 * its lockout. RemainingLock, RemainingAttempts and ShouldWarn all ask Locked first, so they agree
 * that a lock is over once now reaches LockedUntil.
 */
#include "store/records.h"

#include <algorithm>
#include <chrono>

#include "base/trim.h"

namespace velquora::store {

int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string NodeList::AutoName() const {
  for (const auto& n : Nodes) {
    if (base::EqualFoldASCII(n.Type, "URLTest")) return n.Name;
  }
  return {};
}

bool NodeList::Has(std::string_view name) const {
  return std::ranges::any_of(Nodes, [&](const NodeInfo& n) { return n.Name == name; });
}

bool LoginState::Locked(base::TimePoint now) const {
  return LockedUntil > 0 && now < base::TimePoint(std::chrono::seconds(LockedUntil));
}

base::Duration LoginState::RemainingLock(base::TimePoint now) const {
  if (!Locked(now)) return base::Duration::zero();
  auto left = base::TimePoint(std::chrono::seconds(LockedUntil)) - now;
  return std::chrono::duration_cast<std::chrono::seconds>(left);
}

int64_t LoginState::RemainingAttempts(base::TimePoint now) const {
  if (Locked(now)) return 0;
  // Clamped because the count can pass the threshold: 7 failures give 0, not -2.
  return std::max<int64_t>(0, kLockThreshold - Failures);
}

bool LoginState::ShouldWarn(base::TimePoint now) const { return !Locked(now) && Failures >= 2; }

}  // namespace velquora::store
