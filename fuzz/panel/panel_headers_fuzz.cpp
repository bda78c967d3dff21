// Profile download headers, HTTP dates, version texts and URLs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"
#include "panel/version.h"
#include "panel/http_date.h"
#include "panel/subscription_userinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)velquora::panel::ParseSubscriptionUserInfo(in);
  (void)velquora::panel::ParseUpdateInterval(in);
  (void)velquora::panel::ParseHTTPDate(in);

  size_t nl = in.find('\n');
  std::string_view a = in.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)velquora::panel::IsNewerVersion(a, b);

  // A URL that parses must serialise to text that parses again.
  if (auto u = velquora::base::ParseURL(in)) {
    std::string text = u->String();
    if (!velquora::base::ParseURL(text)) __builtin_trap();
    auto q = velquora::base::ParseQuery(u->RawQuery);
    (void)velquora::base::EncodeQuery(q);
  }
  return 0;
}
