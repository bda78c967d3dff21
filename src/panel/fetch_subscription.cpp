// Profile download of the panel client.
#include <fmt/format.h>

#include "base/trim.h"
#include "base/url.h"
#include "net/redact.h"
#include "panel/client.h"
#include "panel/request.h"

namespace velquora::panel {

namespace {

constexpr size_t kProfileBodyLimit = 32 << 20;

}  // namespace

base::Result<SubscriptionDownload> Client::FetchSubscription(const base::Context& ctx,
                                                             std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
    // The URL carries the user's token: every text built from it is redacted.
    return base::Fail(MakeError("订阅地址无法解析: " + net::RedactURL(url)));
  }
  base::QueryValues query = base::ParseQuery(parsed->RawQuery);
  query["flag"] = {"meta"};
  parsed->RawQuery = base::EncodeQuery(query);
  parsed->ForceQuery = false;

  net::Request req;
  req.method = "GET";
  req.url = parsed->String();
  req.headers.Set("User-Agent", CurrentUserAgent());
  req.body_limit = kProfileBodyLimit;
  req.drain_limit = kDrainLimit;

  // Straight to the HTTP client: a subscription host's Date says nothing
  // about the panel's clock.
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    // The status is judged before the body is read, so a body that broke
    // off after an error status is still that status.
    const auto* broken = resp.error().As<net::TransportError>();
    if (!broken || broken->status == 0) return base::Fail(TransportFailure(ctx, resp.error()));
    if (broken->status < 200 || broken->status > 299) {
      return base::Fail(MakeError(fmt::format("拉取订阅失败: HTTP {}", broken->status),
                                  broken->status, "url=" + net::RedactURL(broken->url)));
    }
    return base::Fail(MakeWrappedError("读取订阅内容失败: " + net::FailureCause(resp.error()),
                                       broken->status, "", resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(MakeError(fmt::format("拉取订阅失败: HTTP {}", resp->status), resp->status,
                                "url=" + net::RedactURL(resp->final_url)));
  }
  if (base::IsBlank(resp->body)) {
    return base::Fail(MakeError("订阅内容为空", resp->status, "url=" + net::RedactURL(resp->final_url)));
  }
  SubscriptionDownload out;
  out.UpdateIntervalHours = ParseUpdateInterval(resp->headers.Get("profile-update-interval"));
  out.UserInfo = ParseSubscriptionUserInfo(resp->headers.Get("subscription-userinfo"));
  out.Content = std::move(resp->body);
  return out;
}

}  // namespace velquora::panel
