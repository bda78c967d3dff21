// Shared request machinery of the panel client: Unwrap of the response
// envelope and the typed get/post templates. Included only by the client's
// own .cpp files.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/url.h"
#include "panel/client.h"
#include "panel/error.h"
#include "panel/wire.h"

namespace velquora::panel {

inline constexpr size_t kEnvelopeBodyLimit = 8 << 20;
inline constexpr size_t kSmallBodyLimit = 1 << 20;
inline constexpr size_t kDrainLimit = 64 << 10;

// WrapTransportError, except that a failure seen while the caller's context
// is already done is reported as that context's reason (canceled or time-out)
// whatever the backend made of it.
base::Error TransportFailure(const base::Context& ctx, const base::Error& err);

// The decoded path of a URL, for the user-facing decode message.
std::string URLPath(std::string_view url);

// The envelope rules shared by every get and post: decode first (a non-JSON
// error page yields the decode message whatever its status), then status,
// then the presence of "data".
template <typename T>
base::Result<T> Unwrap(const net::Response& resp, const std::string& url) {
  auto decoded = wire::DecodeBody<T>(resp.body);
  if (!decoded) {
    std::string detail = fmt::format(
        "url={} ct={} enc={} len={} err={} body={}", url, resp.headers.Get("Content-Type"),
        resp.headers.Get("Content-Encoding"), resp.body.size(), decoded.error().text(),
        Excerpt(resp.body));
    return base::Fail(MakeError(
        fmt::format("面板响应无法解析（HTTP {}，{}）", resp.status, URLPath(url)), resp.status,
        std::move(detail)));
  }
  const wire::Envelope& env = decoded->envelope;
  if (resp.status < 200 || resp.status > 299) {
    std::string msg = !env.Message.empty() ? env.Message
                      : !env.Error.empty() ? env.Error
                                           : std::string("请求失败");
    return base::Fail(MakeError(std::move(msg), resp.status, "url=" + url));
  }
  if (!decoded->data) {
    std::string msg = !env.Message.empty() ? env.Message : std::string("响应缺少 data 字段");
    return base::Fail(MakeError(std::move(msg), resp.status, "url=" + url));
  }
  return std::move(*decoded->data);
}

template <typename T>
base::Result<T> Client::get(const base::Context& ctx, std::string_view path,
                            std::string_view auth) {
  auto sent = send(ctx, "GET", path, auth, nullptr, kEnvelopeBodyLimit);
  if (!sent) return base::Fail(sent.error());
  return Unwrap<T>(sent->resp, sent->url);
}

template <typename T>
base::Result<T> Client::post(const base::Context& ctx, std::string_view path, const Form& form,
                             std::string_view auth) {
  auto sent = send(ctx, "POST", path, auth, &form, kEnvelopeBodyLimit);
  if (!sent) return base::Fail(sent.error());
  return Unwrap<T>(sent->resp, sent->url);
}

}  // namespace velquora::panel
