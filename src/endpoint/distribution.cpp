#include "endpoint/distribution.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/trim.h"
#include "crypto/crypto.h"
#include "base/json_reader.h"

namespace velquora::endpoint {

namespace {

namespace bj = base::json;
using nlohmann::json;

// The distribution file is written by our publishing tool: integers are exact.
bj::Fields Fields(const json& obj) { return bj::Fields(obj, bj::Numbers::StrictIntegers); }

// The record in `text`: JSON null stands for the empty record (nullopt);
// anything but an object or null is an error.
base::Result<std::optional<json>> ParseRecord(std::string_view text) {
  auto j = bj::Parse(text);
  if (!j) return base::Fail(j.error());
  if (j->is_null()) return std::nullopt;
  if (!j->is_object()) return base::Fail(base::Error("json: 应为对象"));
  return std::optional<json>(std::move(*j));
}

constexpr size_t kMinSealed = crypto::kGCMNonceSize + crypto::kGCMTagSize + 1;

std::vector<std::string> TrimmedNonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

struct Payload {
  std::vector<std::string> api;
  std::vector<std::string> sub;
  std::string notice;
  bool has_update = false;
  UpdateInfo update;
};

base::Result<Payload> DecodePayload(std::string_view plaintext) {
  auto j = ParseRecord(plaintext);
  if (!j) return base::Fail(j.error());
  Payload p;
  if (!*j) return p;
  auto top = Fields(**j);
  for (auto s : {top.Strings("api", p.api), top.Strings("sub", p.sub), top.Str("notice", p.notice)}) {
    if (!s) return base::Fail(s.error());
  }
  if (const json* u = top.Find("update")) {
    if (!u->is_object()) return base::Fail(top.WrongKind("update", "对象"));
    p.has_update = true;
    auto f = Fields(*u);
    for (auto s : {f.Str("version", p.update.Version), f.Str("url", p.update.URL),
                   f.Str("note", p.update.Note), f.Int("version_code", p.update.VersionCode),
                   f.Bool("force", p.update.Force)}) {
      if (!s) return base::Fail(s.error());
    }
  }
  return p;
}

}  // namespace

DerivedKey DeriveKey(std::string_view key_text, std::string_view fingerprint) {
  std::string digits;
  for (char c : fingerprint) {
    if (base::IsHexDigit(c)) {
      digits.push_back(c);
    }
  }
  DerivedKey out;
  std::string material(key_text);
  if (!digits.empty()) {
    auto fp = crypto::HexDecode(digits);
    if (fp) {
      material += *fp;
    } else {
      out.fingerprint_error = fp.error();
    }
  }
  out.key = crypto::SHA256(material);
  return out;
}

base::Result<OuterEnvelope> ParseOuter(std::string_view body) {
  auto j = ParseRecord(body);
  if (!j) return base::Fail(j.error());
  OuterEnvelope env;
  if (!*j) return env;
  auto f = Fields(**j);
  for (auto s : {f.Int("v", env.V), f.Int("t", env.T), f.Str("d", env.D)}) {
    if (!s) return base::Fail(s.error());
  }
  return env;
}

base::Result<std::string> DecryptPayload(std::string_view key, std::string_view d) {
  auto sealed = crypto::Base64Decode(base::TrimSpace(d));
  if (!sealed) return base::Fail(sealed.error());
  if (sealed->size() < kMinSealed) return base::Fail(base::Error("endpoint: 密文长度不足"));
  std::string_view all = *sealed;
  return crypto::AESGCMOpen(key, all.substr(0, crypto::kGCMNonceSize),
                            all.substr(crypto::kGCMNonceSize));
}

std::expected<Endpoints, Rejection> ParsePayload(std::string_view plaintext) {
  auto p = DecodePayload(plaintext);
  if (!p) return std::unexpected(Rejection{"下发文件明文无法解析", {{"err", p.error()}}});
  Endpoints e;
  e.APIHosts = TrimmedNonEmpty(p->api);
  if (e.APIHosts.empty()) return std::unexpected(Rejection{"下发文件里没有面板域名", {}});
  e.SubHosts = TrimmedNonEmpty(p->sub);
  e.Notice = base::TrimSpaceCopy(p->notice);
  if (p->has_update) {
    std::string version = base::TrimSpaceCopy(p->update.Version);
    std::string url = base::TrimSpaceCopy(p->update.URL);
    // An update lacking a version or a URL is dropped without rejecting the payload.
    if (!version.empty() && !url.empty()) {
      // Positional initialisation: the values must follow the member order of UpdateInfo.
      e.Update = UpdateInfo{std::move(version), p->update.VersionCode, std::move(url),
                            p->update.Force, base::TrimSpaceCopy(p->update.Note)};
    }
  }
  return e;
}

std::expected<Endpoints, Rejection> ParseDistribution(std::string_view body,
                                                      std::string_view key) {
  auto outer = ParseOuter(body);
  if (!outer) return std::unexpected(Rejection{"下发文件外层无法解析", {{"err", outer.error()}}});
  if (!outer->V || *outer->V != 1) {
    std::string got = outer->V ? std::to_string(*outer->V) : "null";
    return std::unexpected(Rejection{"下发文件格式版本不支持", {{"got", got}, {"want", 1}}});
  }
  if (outer->D.empty()) return std::unexpected(Rejection{"下发文件没有密文", {}});
  auto plain = DecryptPayload(key, outer->D);
  // Bad Base64, short input and failed authentication share this message; only err tells them
  // apart.
  if (!plain) {
    return std::unexpected(
        Rejection{"下发文件解密失败（密钥不对或内容被篡改）", {{"err", plain.error()}}});
  }
  auto e = ParsePayload(*plain);
  if (!e) return e;
  // The stamp travels in the envelope, outside the plaintext, so ParsePayload cannot fill it.
  e->IssuedAt = outer->T;
  return e;
}

base::Result<std::string> SealDistribution(std::string_view payload_json, std::string_view key,
                                           int64_t issued_at) {
  if (auto checked = ParsePayload(payload_json); !checked) {
    std::string why = checked.error().message;
    for (const auto& a : checked.error().attrs) why += " " + a.key + "=" + a.value;
    return base::Fail(base::Errorf("endpoint: 载荷不可用: {}", why));
  }
  auto nonce = crypto::RandomBytes(crypto::kGCMNonceSize);
  if (!nonce) return base::Fail(base::Errorf("endpoint: 取随机数失败: {}", nonce.error()));
  auto sealed = crypto::AESGCMSeal(key, *nonce, payload_json);
  if (!sealed) return base::Fail(base::Errorf("endpoint: 加密失败: {}", sealed.error()));
  nlohmann::ordered_json outer;
  outer["v"] = 1;
  outer["t"] = issued_at;
  outer["d"] = crypto::Base64Encode(*nonce + *sealed);
  return outer.dump();
}

}  // namespace velquora::endpoint
