/*
 * Pins the exact text ToJSON writes for a State, from the bare default to one filled nearly
 * throughout, by comparing whole strings, so key names, key order and the rule for leaving out
 * empty values are all part of the contract. Further tests go below that level: string escaping,
 * non-finite numbers, and the enum texts that end up as JSON values. The last ones cover parsing a
 * mode or routing back from its text and the lookups and copying of a GroupView. The tests share
 * no state; FullState builds a new value for its caller.
 */
#include "app/state.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/json_writer.h"

namespace velquora::app {
namespace {

TEST(StateJSONTest, FreshStateHasOnlyTheFourFixedKeys) {
  EXPECT_EQ(ToJSON(State{}),
            R"({"phase":"starting","conn":"disconnected","mode":"proxy","routing":"rule"})");
}

// Sets optional fields to non-default values, since a default would make ToJSON drop the key and
// the test could not see it. Neighbouring counters differ (upload 1, download 2), so two swapped
// fields would show up in the text.
State FullState() {
  State s;
  s.Phase = Phase::Ready;
  s.Progress = "正在加载";
  s.Error = "出错了";
  s.Retryable = true;
  s.Conn = ConnState::Connected;
  s.Mode = Mode::TUN;
  s.Routing = Routing::Global;
  s.ConnError = "上次失败";
  s.ConnProgress = "正在验证";
  s.Account = std::make_shared<AccountView>(AccountView{"a@b.c", 1234, true, true});
  // The views are filled by position, so a field inserted in the middle of one shifts the values
  // after it. The total, 10737418240, is 10 GiB and does not fit in 32 bits.
  s.Subscription = std::make_shared<SubscriptionView>(
      SubscriptionView{7, "标准版", 1, 2, 10737418240, 1800000000, 1700000000});
  s.ExitIP = "203.0.113.5 · 日本";
  // The first node has delay 0, and its delay_ms is still expected in the output: inside a node a
  // zero is written, not left out. The two values after the node list come out as offline and
  // auto_now.
  s.Group = std::make_shared<GroupView>(GroupView{
      "节点选择", "HK", {{"自动", "URLTest", 0, true}, {"HK", "Shadowsocks", 85, true}}, true, "HK"});
  s.Testing = true;
  s.TestingNodes = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"HK"});
  s.TestCooldown = 9;
  s.Notice = "维护通知";
  s.UpdateAvailable = std::make_shared<UpdateView>(UpdateView{"0.7.0", "https://u/x", true, "修复"});
  s.Access = Access::Exhausted;
  s.AccessPrompt = 2;
  s.PendingOrder = std::make_shared<PendingOrderView>(
      PendingOrderView{"T1", "标准版", "月付", 1500, 3, 1700000100});
  s.TipSeq = 4;
  s.Tip = "已切换";
  s.PurchaseSeq = 1;
  s.PurchaseMessage = "购买成功";
  s.RemoteDNS = true;
  s.RemoteDNSReady = true;
  s.RemoteDNSRelay = "127.0.0.1:1080";
  s.RemoteDNSDelayMs = 42;
  s.RemoteDNSTesting = true;
  // The figures fit together: of 300 bytes moved (100 up, 200 down) 250 were proxied, and 250 at
  // rate 1.5 bills 375.
  s.Session = std::make_shared<SessionView>(
      SessionView{1700000000, 100, 200, 250, 375, "HK 1.5x", 1.5});
  s.VerifyFailures = 3;
  s.VerifyAlert = true;
  s.Degraded = "使用缓存配置";
  s.Warning = "节点不通";
  s.ExitIPChecking = true;
  return s;
}

TEST(StateJSONTest, FullStateHasEveryKeyInFieldOrder) {
  EXPECT_EQ(ToJSON(FullState()),
            R"({"phase":"ready","progress":"正在加载","error":"出错了","retryable":true,)"
            R"("conn":"connected","mode":"tun","routing":"global","conn_error":"上次失败",)"
            R"("conn_progress":"正在验证",)"
            R"("account":{"email":"a@b.c","balance_cents":1234,"banned":true,"has_plan":true},)"
            R"("subscription":{"plan_id":7,"plan_name":"标准版","upload_bytes":1,"download_bytes":2,)"
            R"("total_bytes":10737418240,"expired_at":1800000000,"fetched_at":1700000000},)"
            R"("exit_ip":"203.0.113.5 · 日本",)"
            R"("group":{"name":"节点选择","now":"HK","nodes":[)"
            R"({"name":"自动","type":"URLTest","delay_ms":0,"usable":true},)"
            R"({"name":"HK","type":"Shadowsocks","delay_ms":85,"usable":true}],"offline":true,"auto_now":"HK"},)"
            R"("testing":true,"testing_nodes":["HK"],"test_cooldown":9,"notice":"维护通知",)"
            R"("update":{"version":"0.7.0","url":"https://u/x","force":true,"note":"修复"},)"
            R"("access":"exhausted","access_prompt":2,)"
            R"("pending_order":{"trade_no":"T1","plan_name":"标准版","cycle_label":"月付",)"
            R"("price_cents":1500,"method_id":3,"created_at":1700000100},)"
            R"("tip_seq":4,"tip":"已切换","purchase_seq":1,"purchase_message":"购买成功",)"
            R"("remote_dns":true,"remote_dns_ready":true,"remote_dns_relay":"127.0.0.1:1080",)"
            R"("remote_dns_delay_ms":42,"remote_dns_testing":true,)"
            R"("session":{"started_at":1700000000,"upload_bytes":100,"download_bytes":200,)"
            R"("proxied_bytes":250,"billed_bytes":375,"node_name":"HK 1.5x","rate":1.5},)"
            R"("verify_failures":3,"verify_alert":true,"degraded":"使用缓存配置",)"
            R"("warning":"节点不通","exit_ip_checking":true})");
}

// A view that is present is written even when all its values are defaults, but some of its keys
// go: plan_id and plan_name, offline and auto_now, force and note, method_id, node_name and rate.
// Zero counters, empty names and the empty nodes array stay, so a reader may rely on them.
TEST(StateJSONTest, ViewsLeaveOutTheirOptionalKeysButKeepTheRest) {
  State s;
  s.Subscription = std::make_shared<SubscriptionView>();
  s.Group = std::make_shared<GroupView>();
  s.UpdateAvailable = std::make_shared<UpdateView>();
  s.PendingOrder = std::make_shared<PendingOrderView>();
  s.Session = std::make_shared<SessionView>();
  s.TestingNodes = std::make_shared<std::vector<std::string>>();  // empty list: left out
  // The text of None is empty, so no access key appears.
  s.Access = Access::None;
  EXPECT_EQ(ToJSON(s),
            R"({"phase":"starting","conn":"disconnected","mode":"proxy","routing":"rule",)"
            R"("subscription":{"upload_bytes":0,"download_bytes":0,"total_bytes":0,"expired_at":0,"fetched_at":0},)"
            R"("group":{"name":"","now":"","nodes":[]},)"
            R"("update":{"version":"","url":""},)"
            R"("pending_order":{"trade_no":"","plan_name":"","cycle_label":"","price_cents":0,"created_at":0},)"
            R"("session":{"started_at":0,"upload_bytes":0,"download_bytes":0,"proxied_bytes":0,"billed_bytes":0}})");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold: a counter passing through one would
// come out ending in 992. The -1 shows that the counters are signed.
TEST(StateJSONTest, LargeCountersStaySixtyFourBit) {
  State s;
  s.Session = std::make_shared<SessionView>(
      SessionView{0, 9007199254740993, -1, 0, 0, "", 0.1});
  std::string json = ToJSON(s);
  EXPECT_NE(json.find(R"("upload_bytes":9007199254740993,"download_bytes":-1)"), std::string::npos);
  // The closing brace in the pattern pins the shortest form; 0.10000000000000001 would not match.
  EXPECT_NE(json.find(R"("rate":0.1})"), std::string::npos);
}

// Escapes <, > and & so that a string cannot end the script element around it, while "/" stays as
// it is. Malformed UTF-8 gives one U+FFFD per bad byte: in ff c3 ( both bytes are replaced, as c3
// lacks its continuation byte, and the bracket survives. The NUL case passes its length, 5,
// because a plain literal would stop at the NUL.
TEST(JSONStringTest, EscapesForEmbeddingInAScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中文", R"("plain 中文")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"</script>&", R"("\u003c/script\u003e\u0026")"},
      {"a\nb\rc\td\x01", R"("a\nb\rc\td\u0001")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& [in, want] : cases) {
    // AppendJSONString adds to what is there, so each case starts from an empty string.
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

// JSON has no notation for infinity or NaN, and writing either would make the whole document
// unparsable. A whole double such as 2 is written without a fraction.
TEST(JSONWriterTest, NonFiniteRateIsWrittenAsZero) {
  JSONWriter w;
  w.BeginArray().Float(std::numeric_limits<double>::infinity()).Float(std::nan("")).Float(2).EndArray();
  EXPECT_EQ(w.Take(), "[0,0,2]");
}

TEST(AccessTest, BlockedAndMessage) {
  struct Case {
    Access a;
    std::string_view text;
    bool blocked;
    std::string_view message;
  };
  const Case cases[] = {
      {Access::None, "", false, ""},
      {Access::NoPlan, "no_plan", true, "当前账号没有套餐，购买后即可连接"},
      {Access::Expired, "expired", true, "套餐已过期，续费后即可连接"},
      {Access::Exhausted, "exhausted", true, "本期流量已用完，购买流量或续费后即可连接"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.a), c.text);
    EXPECT_EQ(Blocked(c.a), c.blocked);
    EXPECT_EQ(Message(c.a), c.message);
  }
}

TEST(EnumTextTest, ExactTextsAndParsing) {
  EXPECT_EQ(Text(Phase::NeedLogin), "need_login");
  EXPECT_EQ(Text(Phase::Fatal), "fatal");
  EXPECT_EQ(Text(ConnState::Disconnecting), "disconnecting");
  EXPECT_EQ(Text(ConnState::Connecting), "connecting");
  EXPECT_EQ(ParseMode("tun"), Mode::TUN);
  EXPECT_EQ(ParseMode("proxy"), Mode::Proxy);
  // Parsing is case-sensitive, and an unknown text gives nothing instead of falling back to a
  // default mode.
  EXPECT_EQ(ParseMode("TUN"), std::nullopt);
  EXPECT_EQ(ParseRouting("global"), Routing::Global);
  EXPECT_EQ(ParseRouting(""), std::nullopt);
}

// AutoName takes the first node whose type is URLTest in any letter case, so "Auto" wins over the
// later "Auto2", whereas Has compares names exactly.
TEST(GroupViewTest, AutoNameHasAndClone) {
  auto g = std::make_shared<const GroupView>(GroupView{
      "G", "HK", {{"HK", "Shadowsocks", 10, true}, {"Auto", "urltest", 0, true}, {"Auto2", "URLTest", 0, true}}});
  EXPECT_EQ(g->AutoName(), "Auto");
  EXPECT_TRUE(g->Has("HK"));
  EXPECT_FALSE(g->Has("hk"));
  EXPECT_EQ(GroupView{}.AutoName(), "");

  auto copy = CloneGroup(g);
  copy->Now = "Auto";
  // Changing a node inside the copy proves that the node list was copied too; the shared original
  // is const and must keep its 10 ms.
  copy->Nodes[0].DelayMs = 999;
  EXPECT_EQ(g->Now, "HK");
  EXPECT_EQ(g->Nodes[0].DelayMs, 10);
  EXPECT_EQ(CloneGroup(nullptr), nullptr);
}

}  // namespace
}  // namespace velquora::app
