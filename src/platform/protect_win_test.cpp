/*
 * Checks the DPAPI versions of ProtectForUser and UnprotectForUser under the running Windows
 * account: what is sealed opens again, and altered input or entropy is refused with a Windows
 * error code.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/protect.h"

namespace velquora::platform {
namespace {

constexpr std::string_view kEntropy = "0123456789abcdefghijklm";

TEST(ProtectWinTest, RoundTripForTheCurrentUser) {
  const std::string secret = "{\"auth_header\":\"Bearer s3cret\",\"email\":\"用户@例子.cn\"}";
  auto blob = ProtectForUser(secret, kEntropy);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->find("s3cret"), std::string::npos);
  auto plain = UnprotectForUser(*blob, kEntropy);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, secret);
}

TEST(ProtectWinTest, RefusesOtherEntropyAndDamagedBlobs) {
  auto blob = ProtectForUser("secret", kEntropy);
  ASSERT_TRUE(blob);
  std::string flipped = *blob;
  // The length stays the same, so this case differs from the truncated one: only the content of
  // the blob can give it away.
  flipped[flipped.size() - 3] ^= 0x55;
  const std::pair<const char*, std::pair<std::string, std::string_view>> cases[] = {
      {"other entropy", {*blob, "0123456789abcdefghijklM"}},
      {"no entropy", {*blob, ""}},
      {"tampered", {flipped, kEntropy}},
      {"truncated", {blob->substr(0, blob->size() / 2), kEntropy}},
      {"garbage", {std::string(64, 'x'), kEntropy}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    auto plain = UnprotectForUser(c.first, c.second);
    ASSERT_FALSE(plain);
    // The payload shows that the refusal came from CryptUnprotectData through LastError; the size
    // check's error carries none.
    const auto* sys = plain.error().As<base::SysError>();
    ASSERT_NE(sys, nullptr);
    EXPECT_TRUE(sys->windows);
    EXPECT_NE(sys->code, 0);
  }
}

}  // namespace
}  // namespace velquora::platform
