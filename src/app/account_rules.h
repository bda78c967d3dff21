// The pure rules of the account side of App: access from the subscription
// figures, the sign-in lockout view, durations and descriptions as the user
// reads them, and the check a downloaded profile must pass before it may
// replace the cached one. No state, no I/O; App's account operations call
// them and their tests are tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/state.h"
#include "app/views.h"
#include "base/clock.h"
#include "base/error.h"
#include "panel/error.h"
#include "panel/shop.h"
#include "store/records.h"

namespace velquora::app {

// Shown in Degraded when the panel refused to hand out the profile, and when
// the cached profile is in use because the download failed.
inline constexpr std::string_view kDegradedRefused =
    "服务器拒绝下发节点配置，通常是套餐已过期、流量用完或账号被停用。可在「我的 → 商店」续费，或联系客服";
inline constexpr std::string_view kDegradedCached = "当前使用的是上次缓存的节点配置，可在「我的」里刷新重试";

// Shown when a sign-in was answered by something other than the panel's own
// verdict (a captive portal's page, a maintenance page, a body cut off).
inline constexpr std::string_view kLoginUnanswered =
    "登录请求没有得到服务器的有效答复，请检查网络（例如是否需要先登录公共 Wi-Fi）后重试";
// How the panel client's message for an answer it could not decode begins.
inline constexpr std::string_view kPanelUndecodable = "面板响应无法解析";
// ... for a body that broke off, and for a sign-in answer without its keys.
inline constexpr std::string_view kPanelBodyBroken = "读取响应失败";
inline constexpr std::string_view kLoginAnswerIncomplete = "登录响应缺少";

// Whether a failed sign-in was the panel judging the credentials: its own
// error answer with a 4xx status. Only those count toward the lockout.
bool JudgedCredentials(const panel::Error& e);

// Whether the account may connect. sub null: nothing known, nothing blocked;
// "no_plan" only once the account itself was read and carries no plan.
Access AccessOf(const SubscriptionView* sub, bool has_account, bool account_has_plan,
                int64_t now_unix);

// "片刻", "%d 分钟" or "%d 秒", truncated.
std::string FormatDuration(base::Duration d);

// What the sign-in screen shows for an address's lockout state at now.
LockoutView LockoutViewOf(const store::LoginState& st, base::TimePoint now);

// A plan description (HTML or Markdown-flavoured text) as plain lines:
// block ends become line breaks, list items "• ", tags dropped, character
// references decoded, bold and heading marks removed.
std::string HTMLToText(std::string_view html);

// Decodes HTML character references (named and numeric); an unknown or
// malformed reference stays as written.
std::string DecodeHTMLEntities(std::string_view s);

// The label a cycle key is shown with: the known cycles' labels, any other
// key as it stands.
std::string CycleLabel(std::string_view key);

// A profile the core can run: a YAML mapping with a non-empty "proxies"
// sequence. The error says what is wrong, for the log.
base::Status CheckProfile(std::string_view content);

// The text of an error as the page shows it: a panel error's own message,
// otherwise the text without a leading "panel: ".
std::string UserText(const base::Error& err);

}  // namespace velquora::app
