// Account operations of the panel client.
#include "base/trim.h"
#include "base/url.h"
#include "panel/client.h"
#include "panel/request.h"

namespace velquora::panel {

// The request goes through newRequest and doRequest directly, not through send, so no error text
// is built and each failure becomes false. The 8 s limit hangs off the caller's context and runs
// on clock_. A Date header in the answer corrects the clock even if the status is then rejected.
bool Client::Probe(const base::Context& ctx) {
  auto limited = base::Context::WithTimeout(ctx, base::seconds(8), clock_);
  auto req = newRequest("GET", "guest/comm/config", "", nullptr);
  if (!req) return false;
  req->body_limit = kSmallBodyLimit;
  auto resp = doRequest(*limited, *req);
  if (!resp) return false;
  if (resp->status < 200 || resp->status > 299) return false;
  auto env = wire::ParseEnvelope(resp->body);
  // A 2xx status is not enough: an HTML page or "data":null gives false, while {"data":0} and
  // {"data":{}} give true.
  return env && env->HasData();
}

namespace {

// Takes the result by value so that both strings can be moved out. An error from post passes on
// unchanged. auth_data is tested first, so an answer lacking both values is reported as lacking
// auth_data.
base::Result<AuthResult> CheckAuth(base::Result<wire::AuthRecord> rec) {
  if (!rec) return base::Fail(rec.error());
  if (rec->AuthData.empty()) return base::Fail(MakeError("登录响应缺少 auth_data"));
  if (rec->Token.empty()) return base::Fail(MakeError("登录响应缺少订阅 token"));
  return AuthResult{std::move(rec->AuthData), std::move(rec->Token)};
}

}  // namespace

base::Result<AuthResult> Client::Login(const base::Context& ctx, std::string_view email,
                                       std::string_view password) {
  Form form{{"email", std::string(email)}, {"password", std::string(password)}};
  // The empty auth argument makes newRequest leave out the Authorization header.
  return CheckAuth(post<wire::AuthRecord>(ctx, "passport/auth/login", form, ""));
}

base::Result<AuthResult> Client::Register(const base::Context& ctx, std::string_view email,
                                          std::string_view password, std::string_view email_code,
                                          std::string_view invite_code) {
  Form form{{"email", std::string(email)}, {"password", std::string(password)}};
  // An empty code is left out of the form, not sent as an empty field; the multimap puts the added
  // keys in sorted order by itself.
  if (!email_code.empty()) form.emplace("email_code", std::string(email_code));
  if (!invite_code.empty()) form.emplace("invite_code", std::string(invite_code));
  return CheckAuth(post<wire::AuthRecord>(ctx, "passport/auth/register", form, ""));
}

base::Status Client::SendEmailVerify(const base::Context& ctx, std::string_view email) {
  Form form{{"email", std::string(email)}};
  // Parsing as plain JSON accepts data of whatever shape; the value is dropped and just success or
  // the error is kept.
  auto r = post<nlohmann::json>(ctx, "passport/comm/sendEmailVerify", form, "");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::ForgetPassword(const base::Context& ctx, std::string_view email,
                                    std::string_view email_code, std::string_view new_password) {
  Form form{{"email", std::string(email)},
            {"email_code", std::string(email_code)},
            {"password", std::string(new_password)}};
  auto r = post<nlohmann::json>(ctx, "passport/auth/forget", form, "");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<AccountInfo> Client::Account(const base::Context& ctx, std::string_view auth) {
  auto rec = get<wire::UserRecord>(ctx, "user/info", auth);
  if (!rec) return base::Fail(rec.error());
  return wire::ToAccountInfo(*rec);
}

base::Result<SubscriptionInfo> Client::Subscription(const base::Context& ctx,
                                                    std::string_view auth) {
  auto rec = get<wire::SubscriptionRecord>(ctx, "user/getSubscribe", auth);
  if (!rec) return base::Fail(rec.error());
  return wire::ToSubscriptionInfo(*rec);
}

std::optional<panel::AppVersion> Client::AppVersion(const base::Context& ctx,
                                                    std::string_view token) {
  // The token travels in the query, so it must be escaped: "a b&c" becomes a+b%26c.
  auto rec = get<wire::VersionRecord>(
      ctx, "client/app/getVersion?token=" + base::QueryEscape(token), "");
  if (!rec) {
    log_.Warn("版本信息不可用", {{"err", rec.error()}});
    return std::nullopt;
  }
  std::string version(base::TrimSpace(rec->WindowsVersion));
  std::string url(base::TrimSpace(rec->WindowsDownloadURL));
  // Trimming comes first so that a blank field counts as unset; a version without a download
  // address, or the reverse, yields nothing.
  if (version.empty() || url.empty()) {
    log_.Info("面板未配置 Windows 版本信息");
    return std::nullopt;
  }
  return panel::AppVersion{std::move(version), std::move(url)};
}

}  // namespace velquora::panel
