// Account records returned by the panel client: sign-in, the account, the
// subscription and the newest Windows client version. Plain values; no I/O
// here. Version comparison is panel/version.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace velquora::panel
