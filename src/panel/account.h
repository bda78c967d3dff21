// Account records returned by the panel client: sign-in, the account, the
// subscription and the newest Windows client version, plus the version
// comparison used by the update check. Plain values; no I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::panel {

// The result of Login and Register.
struct AuthResult {
  std::string AuthData;  // the value for the Authorization header; a secret
  std::string Token;     // the subscription token
};

struct AccountInfo {
  std::string Email;
  bool Banned = false;
  int64_t BalanceCents = 0;
  bool HasPlan = false;
};

struct SubscriptionInfo {
  std::string SubscribeURL;
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  std::optional<int64_t> ExpiredAt;  // Unix seconds; absent: no expiry
  std::string PlanName;
  int64_t PlanID = 0;
};

struct AppVersion {
  std::string Version;
  std::string DownloadURL;
};

// The numeric parts of a version text ("v1.2.3-beta" -> 1, 2, 3); parsing
// stops at the first part without leading digits.
std::vector<int64_t> parseVersion(std::string_view v);

// True when candidate is a strictly higher version than current; false when
// either has no numeric part.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace velquora::panel
