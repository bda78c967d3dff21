/*
 * Checks the store against real files in a temporary directory, from the exact JSON written to
 * what happens when a file is missing, damaged or sealed for somebody else. Most tests plant a
 * file with Write or a save call, run one operation and then look at its result, the directory and
 * the captured log lines. The fixture supplies a store, a manual clock and a private configuration
 * directory for the protection key. Log capture starts after the setup, so that only the lines of
 * the operation under test count.
 */
#include "store/store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "platform/protect.h"
#include "store/store_test_util.h"

namespace velquora::store {
namespace {

namespace fs = std::filesystem;

// Complete credentials, with a mixed-case address so that the round trip shows whether its case is
// kept.
Credentials SampleCredentials() { return {"Bearer abc.def", "tok123", "Me@Example.com", 1700000000}; }

// The texts are compared as whole strings, so a change in key order, white space or the escaping
// of non-ASCII names fails here. Files already on users' disks depend on these key names.
TEST_F(StoreTest, RecordsAreWrittenCompactInKeyOrderWithOwnerOnlyAccess) {
  struct Case {
    std::string_view file;
    std::function<void()> save;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kSettingsFile, [&] { store_->UpdateSettings([](Settings& s) { s = {"tun", "香港 01", true, "global"}; }); },
       R"({"mode":"tun","node":"香港 01","remote_dns":true,"routing":"global"})"},
      {kNodesFile,
       [&] { store_->SaveNodeList({"节点选择", {{"自动选择", "URLTest"}, {"HK", "Shadowsocks"}}}); },
       R"({"group":"节点选择","nodes":[{"name":"自动选择","type":"URLTest"},{"name":"HK","type":"Shadowsocks"}]})"},
      {kPendingOrderFile,
       [&] { store_->SavePendingOrder({"T1", "标准版", "month_price", 1500, 0, 1700000001}); },
       R"({"trade_no":"T1","plan_name":"标准版","cycle":"month_price","price_cents":1500,"method_id":0,"created_at":1700000001})"},
      {kTrafficHistoryFile, [&] { store_->AppendTrafficRecord({1700000002, 10, 20, 45}); },
       R"([{"at":1700000002,"up":10,"down":20,"billed":45}])"},
      {kSubscriptionMetaFile,
       [&] { ASSERT_TRUE(store_->SaveSubscription("proxies: []\n", {1700000003, "https://s/x", 24})); },
       R"({"fetched_at":1700000003,"source_url":"https://s/x","update_interval_hours":24})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file));
    // The directory starts empty, so each save creates its file and the permission check sees the
    // mode of a new file, not one inherited from an older file.
    c.save();
    EXPECT_EQ(Read(c.file), c.want);
    EXPECT_EQ(fs::status(File(c.file)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(StoreTest, OpeningSweepsStaleTemporariesOfKilledWrites) {
  namespace fs = std::filesystem;
  Write("settings.json.tmp-4021", "{\"half");
  Write("credentials.dat.tmp-7", "x");
  // This name has the same form as the two that get swept. It is left out of the ageing loop
  // below, so its recent modification time is what keeps it.
  Write("nodes.json.tmp-99", "fresh: another process may be writing it");
  Write("nodes.json", "{}");
  // Aged like the swept files, yet it must survive: being old and having ".tmp-" in the name is
  // not enough for deletion.
  Write("backup.tmp-old", "not ours");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* n : {"settings.json.tmp-4021", "credentials.dat.tmp-7", "nodes.json", "backup.tmp-old"})
    fs::last_write_time(File(n), old);

  logging::CaptureForTest logs;
  // The sweep runs in the constructor, so a second store on the same directory is needed after the
  // files are planted; the fixture's own store was opened before they existed.
  Store reopened(data_.str(), std::nullopt, clock_);
  EXPECT_FALSE(fs::exists(File("settings.json.tmp-4021")));
  EXPECT_FALSE(fs::exists(File("credentials.dat.tmp-7")));
  EXPECT_TRUE(fs::exists(File("nodes.json.tmp-99")));
  EXPECT_TRUE(fs::exists(File("nodes.json")));
  EXPECT_TRUE(fs::exists(File("backup.tmp-old")));
  EXPECT_TRUE(logs.Contains("已清理中断写入留下的临时文件"));
  EXPECT_TRUE(logs.Contains("count=2"));
}

// Default values are omitted, not written as empty strings or false, so an unset preference reads
// back as "leave the target as it is".
TEST_F(StoreTest, EmptySettingsLeaveEveryKeyOut) {
  store_->UpdateSettings([](Settings& s) { s = {}; });
  EXPECT_EQ(Read(kSettingsFile), "{}");
}

TEST_F(StoreTest, SettingsWithByteOrderMarkAreRead) {
  Write(kSettingsFile, "\xEF\xBB\xBF{\"mode\":\"tun\",\"routing\":\"global\"}");
  Settings s;
  EXPECT_TRUE(store_->ReadJSON(kSettingsFile, s));
  EXPECT_EQ(s.Mode, "tun");
  EXPECT_EQ(s.Routing, "global");
}

TEST_F(StoreTest, ReadJSONOnDamagedFiles) {
  // Every field differs from the default, so a reader that resets the target instead of leaving it
  // alone is caught.
  const Settings prefilled{"proxy", "keep", true, "rule"};
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    Settings want;
  };
  // A false result does not mean that nothing was read. In the wrong-type case node is 7, so Node
  // stays "keep", while the other three fields take the file's values and the call still returns
  // false. A null counts as absent and does not make the call fail.
  const Case cases[] = {
      {"does not parse: untouched", "{\"mode\":\"tun\",", false, prefilled},
      {"not an object: untouched", "[\"tun\"]", false, prefilled},
      {"wrong type costs one field", R"({"mode":"tun","node":7,"remote_dns":false,"routing":"global"})",
       false, {"tun", "keep", false, "global"}},
      {"unknown keys and nulls are ignored", R"({"mode":"tun","extra":1,"node":null})", true,
       {"tun", "keep", true, "rule"}},
      {"only a BOM", "\xEF\xBB\xBF", false, prefilled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(kSettingsFile, c.content);
    Settings s = prefilled;
    logging::CaptureForTest logs;
    EXPECT_EQ(store_->ReadJSON(kSettingsFile, s), c.ok);
    EXPECT_EQ(s.Mode, c.want.Mode);
    EXPECT_EQ(s.Node, c.want.Node);
    EXPECT_EQ(s.RemoteDNS, c.want.RemoteDNS);
    EXPECT_EQ(s.Routing, c.want.Routing);
    if (!c.ok) {
      EXPECT_TRUE(logs.Contains("内容损坏，忽略"));
      EXPECT_TRUE(logs.Contains("settings.json"));
    }
  }
}

// A missing file is the normal state on a first start, so it returns false like a damaged one but
// must not log anything.
TEST_F(StoreTest, MissingFileReadsAsNothingWithoutAWarning) {
  Settings s{"proxy", "", false, ""};
  logging::CaptureForTest logs;
  EXPECT_FALSE(store_->ReadJSON(kSettingsFile, s));
  EXPECT_EQ(s.Mode, "proxy");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(StoreTest, UnreadableFileIsReportedAndNotTouched) {
  fs::create_directory(File(kPendingOrderFile));  // a directory cannot be read as a file
  PendingOrder o;
  logging::CaptureForTest logs;
  EXPECT_FALSE(store_->ReadJSON(kPendingOrderFile, o));
  EXPECT_TRUE(logs.Contains("读取失败"));
}

TEST_F(StoreTest, CredentialsRoundTripEncrypted) {
  ASSERT_TRUE(store_->SaveCredentials(SampleCredentials()));
  std::string raw = Read(kCredentialsFile);
  // Neither a secret value nor a JSON key name may appear in the raw bytes, which shows that the
  // whole record is sealed and not just its values.
  EXPECT_EQ(raw.find("tok123"), std::string::npos);
  EXPECT_EQ(raw.find("auth_header"), std::string::npos);
  EXPECT_EQ(fs::status(File(kCredentialsFile)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = store_->LoadCredentials();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AuthHeader, "Bearer abc.def");
  EXPECT_EQ(loaded->SubscribeToken, "tok123");
  EXPECT_EQ(loaded->Email, "Me@Example.com");
  EXPECT_EQ(loaded->SavedAt, 1700000000);
}

TEST_F(StoreTest, IncompleteCredentialsAreRefused) {
  // The header and the token are each required, so each is left empty in turn while the rest is
  // filled. The refusal comes before anything is written, hence no file afterwards.
  for (Credentials c : {Credentials{"", "tok", "e", 1}, Credentials{"auth", "", "e", 1}}) {
    auto s = store_->SaveCredentials(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "store: 凭据不完整，拒绝保存");
  }
  EXPECT_FALSE(fs::exists(File(kCredentialsFile)));
}

TEST_F(StoreTest, CredentialsOfAnotherUserAreDeletedAndAskForSignIn) {
  ASSERT_TRUE(store_->SaveCredentials(SampleCredentials()));
  // Taken before XDG_CONFIG_HOME changes, so the blob is sealed under the first user's key.
  const std::string blob = Read(kCredentialsFile);

  // Another user of the machine: their own configuration directory and key,
  // and a copy of this user's credentials file in their data directory.
  velquora::testing::TempDir other_config, other_data;
  ::setenv("XDG_CONFIG_HOME", other_config.str().c_str(), 1);
  Store other(other_data.str(), std::nullopt, clock_);
  // Shows that protection works for this user, so the failed load below comes from the foreign
  // blob and not from a broken setup.
  ASSERT_TRUE(other.SaveCredentials({"x", "y", "z", 1}));
  velquora::testing::WriteFileRaw(other_data / std::string(kCredentialsFile), blob);

  logging::CaptureForTest logs;
  EXPECT_FALSE(other.LoadCredentials());
  EXPECT_TRUE(logs.Contains("凭据无法解密，已清除（需要重新登录）"));
  EXPECT_FALSE(fs::exists(other_data / std::string(kCredentialsFile)));
}

TEST_F(StoreTest, DamagedCredentialsAreDeleted) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* warning;  // nullptr: silently
  };
  // The cases go through the load layer by layer: the blob does not unseal, it unseals but is not
  // JSON, it is JSON but lacks the token. The file is deleted each time; only the last case stays
  // silent.
  const Case cases[] = {
      {"empty file", [&] { Write(kCredentialsFile, ""); }, "凭据无法解密，已清除（需要重新登录）"},
      {"flipped byte",
       [&] {
         std::string blob = Read(kCredentialsFile);
         // Flips the lowest bit of the middle byte. The length stays the same, so only an
         // integrity check over the content can notice it.
         blob[blob.size() / 2] ^= 0x01;
         Write(kCredentialsFile, blob);
       },
       "凭据无法解密，已清除（需要重新登录）"},
      {"sealed garbage",
       [&] {
         // Sealed with the store's own associated data, so unsealing succeeds and the failure has
         // to come from parsing the JSON.
         auto blob = platform::ProtectForUser("not json", kProtectEntropy);
         Write(kCredentialsFile, *blob);
       },
       "凭据内容损坏，已清除"},
      {"sealed but incomplete",
       [&] {
         auto blob = platform::ProtectForUser(R"({"auth_header":"a","subscribe_token":""})",
                                              kProtectEntropy);
         Write(kCredentialsFile, *blob);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved again for each case, because the previous load deleted the file and the flipped-byte
    // case needs a valid blob to damage.
    ASSERT_TRUE(store_->SaveCredentials(SampleCredentials()));
    c.damage();
    logging::CaptureForTest logs;
    EXPECT_FALSE(store_->LoadCredentials());
    EXPECT_FALSE(fs::exists(File(kCredentialsFile)));
    if (c.warning) {
      EXPECT_TRUE(logs.Contains(c.warning));
    } else {
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
}

TEST_F(StoreTest, EmptySubscriptionIsRefusedAndKeepsTheCache) {
  ASSERT_TRUE(store_->SaveSubscription("old: 1\n", {100, "u", 0}));
  // The refused call carries different metadata on purpose: FetchedAt must still be 100
  // afterwards, not 200, so the refusal has to come before either file is replaced.
  auto s = store_->SaveSubscription("", {200, "v", 0});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store: 订阅内容为空，拒绝缓存");
  auto cached = store_->LoadSubscription();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Content, "old: 1\n");
  EXPECT_EQ(cached->Meta.FetchedAt, 100);
}

TEST_F(StoreTest, SubscriptionMetadataDamageKeepsTheProfile) {
  const std::string profile = "\xEF\xBB\xBFproxies: []\n";  // kept byte for byte
  struct Case {
    const char* name;
    std::optional<std::string> meta;
    SubscriptionMeta want;
    bool warns;
  };
  // Metadata is optional next to the profile, so no kind of damage may cost the cached content.
  // With "soon" as fetched_at, that field alone falls back to 0 while the URL and the 12 hours are
  // kept.
  const Case cases[] = {
      {"missing", std::nullopt, {}, false},
      {"malformed", "{\"fetched_at\":", {}, true},
      {"one wrong type", R"({"fetched_at":"soon","source_url":"https://a/b","update_interval_hours":12})",
       {0, "https://a/b", 12}, true},
      {"with BOM", "\xEF\xBB\xBF{\"fetched_at\":5}", {5, "", 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(kSubscriptionFile, profile);
    // Removes what the previous case left, without which "missing" would depend on the order of
    // the cases.
    fs::remove(File(kSubscriptionMetaFile));
    if (c.meta) Write(kSubscriptionMetaFile, *c.meta);
    logging::CaptureForTest logs;
    auto cached = store_->LoadSubscription();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->Content, profile);
    EXPECT_EQ(cached->Meta.FetchedAt, c.want.FetchedAt);
    EXPECT_EQ(cached->Meta.SourceURL, c.want.SourceURL);
    EXPECT_EQ(cached->Meta.UpdateIntervalHours, c.want.UpdateIntervalHours);
    EXPECT_EQ(logs.Contains("订阅元数据损坏，配置仍可用"), c.warns);
  }
}

// An empty profile file counts as no profile, matching the save side, which refuses empty content.
TEST_F(StoreTest, EmptyOrMissingProfileIsNotFound) {
  EXPECT_FALSE(store_->LoadSubscription());
  Write(kSubscriptionFile, "");
  EXPECT_FALSE(store_->LoadSubscription());
}

TEST_F(StoreTest, ClearSubscriptionRemovesBothFiles) {
  ASSERT_TRUE(store_->SaveSubscription("a: 1\n", {1, "u", 2}));
  store_->ClearSubscription();
  EXPECT_FALSE(fs::exists(File(kSubscriptionFile)));
  EXPECT_FALSE(fs::exists(File(kSubscriptionMetaFile)));
  store_->ClearSubscription();  // nothing left: still fine
}

TEST_F(StoreTest, NodeListNeedsGroupAndNodes) {
  // A list is usable only with a group name and at least one node. The last case, with a bare
  // string among its nodes, is rejected as a whole and not cut down to the valid entry.
  const std::pair<const char*, bool> cases[] = {
      {R"({"group":"G","nodes":[{"name":"A","type":"urltest"}]})", true},
      {R"({"group":"","nodes":[{"name":"A","type":"URLTest"}]})", false},
      {R"({"group":"G","nodes":[]})", false},
      {R"({"group":"G"})", false},
      {R"({"group":"G","nodes":[{"name":"A","type":"Selector"},"junk"]})", false},
  };
  for (const auto& [content, found] : cases) {
    SCOPED_TRACE(content);
    Write(kNodesFile, content);
    EXPECT_EQ(store_->LoadNodeList().has_value(), found);
  }
  Write(kNodesFile, R"({"group":"G","nodes":[{"name":"HK","type":"Shadowsocks"},{"name":"Auto","type":"urltest"}]})");
  auto list = store_->LoadNodeList();
  ASSERT_TRUE(list);
  // AutoName finds the node by its type, here second in the list and with the type in lower case,
  // whereas Has compares names with case.
  EXPECT_EQ(list->AutoName(), "Auto");
  EXPECT_TRUE(list->Has("HK"));
  EXPECT_FALSE(list->Has("hk"));
  store_->ClearNodeList();
  EXPECT_FALSE(store_->LoadNodeList());
}

TEST_F(StoreTest, TrafficHistoryKeepsTheFiftyNewest) {
  std::vector<TrafficRecord> old;
  // Writes 60 records directly, past the cap, with times from 1000 down to 941. Appending one
  // makes 61, so the eleven oldest, 951 to 941, must go and the last one kept is 952.
  for (int i = 0; i < 60; ++i) old.push_back({1000 - i, i, i, i});  // newest first
  ASSERT_TRUE(store_->WriteJSON(kTrafficHistoryFile, old));

  store_->AppendTrafficRecord({2000, 7, 8, 9});

  std::vector<TrafficRecord> got;
  ASSERT_TRUE(store_->ReadJSON(kTrafficHistoryFile, got));
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0].At, 2000);
  // Up plus down, 7 + 8, and not the billed 9.
  EXPECT_EQ(got[0].Used(), 15);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].At, 1000 - int64_t(i - 1));
}

TEST_F(StoreTest, DamagedTrafficHistoryStartsOver) {
  // A history that cannot be parsed counts as empty, so the append must succeed and leave just the
  // new record.
  Write(kTrafficHistoryFile, "not json");
  store_->AppendTrafficRecord({5, 1, 1, 1});
  std::vector<TrafficRecord> got;
  ASSERT_TRUE(store_->ReadJSON(kTrafficHistoryFile, got));
  ASSERT_EQ(got.size(), 1u);
  store_->ClearTrafficHistory();
  EXPECT_FALSE(fs::exists(File(kTrafficHistoryFile)));
}

TEST_F(StoreTest, PendingOrderRoundTripAndClear) {
  store_->SavePendingOrder({"T9", "年付", "year_price", 9900, 3, 1700000000});
  PendingOrder o;
  ASSERT_TRUE(store_->ReadJSON(kPendingOrderFile, o));
  EXPECT_EQ(o.TradeNo, "T9");
  EXPECT_EQ(o.MethodID, 3);
  EXPECT_EQ(o.PriceCents, 9900);
  store_->ClearPendingOrder();
  EXPECT_FALSE(fs::exists(File(kPendingOrderFile)));
}

TEST_F(StoreTest, IntegersOutsideSixtyFourBitsAreWrongTyped) {
  // The price is 2^64 - 1, too large for a signed 64-bit field, and 1.5 is not an integer, so both
  // are wrong-typed. The creation time is the largest signed 64-bit value and must still be
  // accepted.
  Write(kPendingOrderFile,
        R"({"trade_no":"T","price_cents":18446744073709551615,"method_id":1.5,"created_at":9223372036854775807})");
  PendingOrder o;
  // A non-zero start value tells a field left alone from one reset to 0.
  o.PriceCents = 1;
  EXPECT_FALSE(store_->ReadJSON(kPendingOrderFile, o));
  EXPECT_EQ(o.TradeNo, "T");
  EXPECT_EQ(o.PriceCents, 1);
  EXPECT_EQ(o.MethodID, 0);
  EXPECT_EQ(o.CreatedAt, 9223372036854775807);
}

}  // namespace
}  // namespace velquora::store
