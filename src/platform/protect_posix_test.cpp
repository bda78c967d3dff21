/*
 * Exercises sealing and opening against a real key file, with the configuration directory pointed
 * at temporary ones through the environment. The tests seal with ProtectForUser, open with
 * UnprotectForUser, and inspect the key file on disk between the calls. The environment is
 * process-wide state, so the fixture sets it before a test body runs and clears it afterwards.
 */
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/protect.h"
#include "support/temp_dir.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntropy = "0123456789abcdefghijklm";

class ProtectPosixTest : public ::testing::Test {
 protected:
  // config_ is declared below but is already constructed when this body runs, so its path can be
  // used here.
  ProtectPosixTest() { ::setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1); }
  ~ProtectPosixTest() override { ::unsetenv("XDG_CONFIG_HOME"); }
  fs::path KeyFile() const { return config_ / "velquora" / "protect.key"; }

  velquora::testing::TempDir config_;
};

TEST_F(ProtectPosixTest, RoundTripCreatesAPrivateKeyOnce) {
  const std::string secret = "{\"auth_header\":\"Bearer s3cret\"}";
  auto blob = ProtectForUser(secret, kEntropy);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->find("s3cret"), std::string::npos);

  ASSERT_TRUE(fs::exists(KeyFile()));
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_EQ(fs::status(KeyFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(KeyFile().parent_path()).permissions(), fs::perms::owner_all);
  const std::string key = velquora::testing::ReadFileOrEmpty(KeyFile());

  auto again = ProtectForUser(secret, kEntropy);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);  // fresh nonce each time
  EXPECT_EQ(velquora::testing::ReadFileOrEmpty(KeyFile()), key);

  for (const auto& b : {*blob, *again}) {
    auto plain = UnprotectForUser(b, kEntropy);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, secret);
  }
}

TEST_F(ProtectPosixTest, OpensOnlyWhatThisUserSealedWithTheSameEntropy) {
  auto blob = ProtectForUser("secret", kEntropy);
  ASSERT_TRUE(blob);
  std::string flipped = *blob;
  // The last byte belongs to the 16-byte GCM tag, so the length and version checks still pass and
  // only authentication can refuse the blob.
  flipped.back() ^= 0x80;

  struct Case {
    const char* name;
    std::string blob;
    std::string_view entropy;
  };
  // The 20-byte, empty and wrong-version blobs fail the format check before a key is read, the
  // minimum being 1 + 12 + 16 = 29 bytes; the first two cases get as far as AesGcmOpen.
  const Case cases[] = {
      {"other entropy", *blob, "0123456789abcdefghijklM"},
      {"tampered", flipped, kEntropy},
      {"truncated", blob->substr(0, 20), kEntropy},
      {"empty", "", kEntropy},
      {"unknown version", "\x07" + blob->substr(1), kEntropy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = UnprotectForUser(c.blob, c.entropy);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text().find("secret"), std::string::npos);
  }

  // Another user: another configuration directory, another key.
  velquora::testing::TempDir other;
  ::setenv("XDG_CONFIG_HOME", other.str().c_str(), 1);
  // Fails for lack of a key file; once the seal below has created one, the same blob fails again
  // because the key differs.
  EXPECT_FALSE(UnprotectForUser(*blob, kEntropy));
  EXPECT_FALSE(fs::exists(other / "velquora" / "protect.key"));  // opening creates no key
  ASSERT_TRUE(ProtectForUser("x", kEntropy));
  EXPECT_FALSE(UnprotectForUser(*blob, kEntropy));
}

TEST_F(ProtectPosixTest, FallsBackToHomeConfig) {
  velquora::testing::TempDir home;
  const char* old_home = ::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", home.str().c_str(), 1);
  auto blob = ProtectForUser("v", kEntropy);
  ::setenv("HOME", saved.c_str(), 1);
  // Asserted only after HOME is put back, since a failed ASSERT returns from the test at once.
  ASSERT_TRUE(blob);
  EXPECT_TRUE(fs::exists(home / ".config" / "velquora" / "protect.key"));
}

TEST_F(ProtectPosixTest, RacingFirstUsersAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      auto b = ProtectForUser("value " + std::to_string(t), kEntropy);
      // Each thread writes only its own preallocated element, so no lock is needed; a failed seal
      // leaves an empty blob, which the opening loop then reports.
      if (b) blobs[t] = *b;
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) {
    auto plain = UnprotectForUser(blobs[t], kEntropy);
    ASSERT_TRUE(plain) << t;
    EXPECT_EQ(*plain, "value " + std::to_string(t));
  }
  // Nothing but the key is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(KeyFile().parent_path())) {
    EXPECT_EQ(e.path().filename(), "protect.key");
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(ProtectPosixTest, DamagedKeyIsReplacedWhenSealing) {
  fs::create_directories(KeyFile().parent_path());
  velquora::testing::WriteFileRaw(KeyFile(), "short");
  // Forty bytes of value 1 pass the format check (at least 29 long, version 1), so the refusal
  // comes from the 5-byte key file, which opening leaves in place for the next seal to replace.
  EXPECT_FALSE(UnprotectForUser(std::string(40, '\x01'), kEntropy));
  auto blob = ProtectForUser("v", kEntropy);
  ASSERT_TRUE(blob);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  auto plain = UnprotectForUser(*blob, kEntropy);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "v");
}

}  // namespace
}  // namespace velquora::platform
