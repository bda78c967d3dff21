// Parsers for the headers that come with a profile download:
// "subscription-userinfo" (traffic figures and expiry) and
// "profile-update-interval" (hours). Pure functions over outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquora::panel {

struct SubscriptionUserInfo {
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  std::optional<int64_t> ExpireAt;  // Unix seconds, only when > 0

  bool operator==(const SubscriptionUserInfo&) const = default;
};

// "upload=1; download=2; total=3; expire=0". Absent when the header is blank
// or holds no key=value pair.
std::optional<SubscriptionUserInfo> ParseSubscriptionUserInfo(std::string_view header);

// The trimmed header as a whole decimal integer; 0 when absent or malformed.
int ParseUpdateInterval(std::string_view header);

// What FetchSubscription returns.
struct SubscriptionDownload {
  std::string Content;  // the body exactly as received
  std::optional<SubscriptionUserInfo> UserInfo;
  int UpdateIntervalHours = 0;
};

}  // namespace velquora::panel
