#include "endpoint/distribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"

namespace velquora::endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kKeyText[] = "t+VDCpHc9c40VNlXVqC+Oy0cDQse0AOEuLRsqIcHuSo=";

std::string Key() { return DeriveKey(kKeyText, "").key; }

// A failed seal records a test failure and returns an empty string, so the caller runs on. The
// error text is evaluated only in that case.
std::string Seal(const std::string& payload, int64_t t = 100, const std::string& key = Key()) {
  auto file = SealDistribution(payload, key, t);
  EXPECT_TRUE(file) << file.error().text();
  return file.value_or("");
}

// The outer envelope with "d" replaced by Base64 of the given bytes.
std::string WithSealed(const std::string& sealed_bytes, int v = 1) {
  return nlohmann::json{{"v", v}, {"t", 1}, {"d", crypto::Base64Encode(sealed_bytes)}}.dump();
}

std::string Attr(const Rejection& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return a.value;
  }
  // Keeps a missing attribute distinct from an empty value.
  return "<none>";
}

TEST(DeriveKeyTest, HashesKeyTextThenFingerprintBytes) {
  EXPECT_EQ(DeriveKey("k", "").key, crypto::SHA256("k"));
  EXPECT_EQ(DeriveKey("k", "AB:cd").key, crypto::SHA256("k\xab\xcd"));
  EXPECT_EQ(DeriveKey("k", " ab-CD ").key, DeriveKey("k", "abcd").key);
  EXPECT_EQ(DeriveKey("k", "xyz").key, crypto::SHA256("k"));  // nothing hex left

  DerivedKey odd = DeriveKey("k", "abc");
  EXPECT_TRUE(odd.fingerprint_error.has_value());
  EXPECT_EQ(odd.key, crypto::SHA256("k"));  // treated as no fingerprint
}

TEST(DistributionTest, RoundTripsAndConvertsThePayload) {
  std::string file = Seal(R"({"api":[" https://a.example ","","  ","https://b.example"],
      "sub":[" sub.example ",""],"notice":"  维护通知  ",
      "update":{"version":" 0.7.0 ","version_code":70,"url":" https://dl/x.exe ","force":true,
                "note":" 修复 "}})",
                          1234);
  auto e = ParseDistribution(file, Key());
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_THAT(e->APIHosts, ElementsAre("https://a.example", "https://b.example"));
  EXPECT_THAT(e->SubHosts, ElementsAre("sub.example"));
  EXPECT_EQ(e->Notice, "维护通知");
  ASSERT_TRUE(e->Update);
  EXPECT_EQ(*e->Update, (UpdateInfo{"0.7.0", 70, "https://dl/x.exe", true, "修复"}));
  // The payload has no relay field, so opening a file leaves this unset.
  EXPECT_FALSE(e->DNSRelay);
  EXPECT_EQ(e->IssuedAt, 1234);
}

TEST(DistributionTest, PayloadEdgeCases) {
  auto e = ParsePayload(R"({"api":["h"],"sub":["  ",""],"update":{"version":"1.0","url":"  "}})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->SubHosts.empty());
  EXPECT_FALSE(e->Update);

  // A subscription host does not make up for the missing panel host.
  auto blank = ParsePayload(R"({"api":["  ",""],"sub":["s"]})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "下发文件里没有面板域名");
  EXPECT_FALSE(SealDistribution(R"({"api":[" "]})", Key(), 1)) << "the tool refuses it too";
}

TEST(DistributionTest, RejectsEveryDamagedOrForgedFile) {
  std::string good = Seal(R"({"api":["https://a"]})");
  auto outer = nlohmann::json::parse(good);
  std::string sealed = crypto::Base64Decode(outer["d"].get<std::string>()).value();
  std::string flipped = sealed;
  flipped[20] ^= 0x01;

  struct Case {
    std::string name;
    std::string body;
    std::string key;
    std::string message;
    std::string attr_key;
    std::string attr_value;
  } cases[] = {
      {"v is 2", WithSealed(sealed, 2), Key(), "下发文件格式版本不支持", "got", "2"},
      {"no v", R"({"t":1,"d":"AAAA"})", Key(), "下发文件格式版本不支持", "got", "null"},
      {"flipped bit", WithSealed(flipped), Key(), "下发文件解密失败（密钥不对或内容被篡改）", "", ""},
      {"wrong key", good, DeriveKey("other", "").key, "下发文件解密失败（密钥不对或内容被篡改）", "",
       ""},
      {"28 bytes", WithSealed(sealed.substr(0, 28)), Key(),
       "下发文件解密失败（密钥不对或内容被篡改）", "err", "endpoint: 密文长度不足"},
      {"bad base64", R"({"v":1,"d":"not base64!"})", Key(),
       "下发文件解密失败（密钥不对或内容被篡改）", "", ""},
      {"no d", R"({"v":1,"t":5})", Key(), "下发文件没有密文", "", ""},
      {"html", "<html>403</html>", Key(), "下发文件外层无法解析", "", ""},
      {"v as text", R"({"v":"1","d":"x"})", Key(), "下发文件外层无法解析", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseDistribution(c.body, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    if (!c.attr_key.empty()) {
      EXPECT_EQ(Attr(got.error(), c.attr_key), c.attr_value) << c.name;
    }
  }

  // A genuine file whose plaintext is not the payload.
  std::string nonce(12, '\x07');
  std::string bogus = crypto::AESGCMSeal(Key(), nonce, "[not json").value();
  auto got = ParseDistribution(WithSealed(nonce + bogus), Key());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "下发文件明文无法解析");
}

TEST(DistributionTest, WhiteSpaceAroundTheCiphertextIsIgnored) {
  auto outer = nlohmann::json::parse(Seal(R"({"api":["https://a"]})", 9));
  // dump writes the newline as an escape; parsing restores it, and DecryptPayload trims it before
  // Base64 decoding.
  outer["d"] = "  " + outer["d"].get<std::string>() + "\n";
  auto e = ParseDistribution(outer.dump(), Key());
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->IssuedAt, 9);
}

}  // namespace
}  // namespace velquora::endpoint
