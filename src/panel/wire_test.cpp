/*
 * Checks the parsers that turn text from the panel into typed values: lenient booleans, version
 * strings, the subscription header, HTTP dates and JSON bodies. Most tests are tables whose rows
 * stream their input on failure, so a broken row names itself. The JSON tests follow the client's
 * path: DecodeBody or DecodeData fills a record, then a conversion function turns it into the
 * result type, which is where defaults, fallbacks and dropped entries appear. Decoding failures
 * and absent data are kept apart throughout, because the first is an error and the second is a
 * normal answer.
 */
#include "panel/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/account.h"
#include "panel/version.h"
#include "panel/http_date.h"
#include "panel/lenient_bool.h"
#include "panel/subscription_userinfo.h"

namespace velquora::panel {
namespace {

using ::testing::ElementsAre;

// Parse takes raw JSON text, so the escaped quotes in a row belong to the input and make it a JSON
// string. Strings are compared without surrounding blanks or letter case: " FALSE " is false,
// while "yes" is true. Null, blank input, containers and malformed text such as "tru" leave Set
// false, which later code can tell apart from an explicit false.
TEST(LenientBoolTest, DecodesEveryShapeThePanelSends) {
  struct Case {
    const char* raw;
    bool set;
    bool value;
  } cases[] = {
      {"true", true, true},    {"1", true, true},        {"2.5", true, true},
      {"\"1\"", true, true},   {"\"yes\"", true, true},  {"false", true, false},
      {"0", true, false},      {"\"0\"", true, false},   {"\"False\"", true, false},
      {"\"\"", true, false},   {"\" FALSE \"", true, false}, {"-0.0", true, false},
      {"null", false, false},  {"", false, false},       {"  ", false, false},
      {"{}", false, false},    {"[1]", false, false},    {"tru", false, false},
  };
  for (const auto& c : cases) {
    LenientBool b = LenientBool::Parse(c.raw);
    EXPECT_EQ(b.Set, c.set) << c.raw;
    EXPECT_EQ(b.Value, c.value) << c.raw;
  }
}

TEST(LenientBoolTest, EncodesValueOnlyWhenSet) {
  EXPECT_EQ(LenientBool({true, false}).ToJSON().dump(), "false");
  EXPECT_EQ(LenientBool({true, true}).ToJSON().dump(), "true");
  // Set decides and Value is ignored without it, so an unset flag is written as null even when
  // Value happens to be true.
  EXPECT_EQ(LenientBool({false, true}).ToJSON().dump(), "null");
}

// Each dot-separated part contributes its leading digits: "3-beta" still gives 3. A part without
// digits ends the list, so in "1.x.3" the final 3 is dropped and does not move up to second place.
// A number too large to hold ends it in the same way.
TEST(VersionTest, ParseVersionStopsAtFirstPartWithoutDigits) {
  EXPECT_THAT(ParseVersion(" v1.2.3-beta "), ElementsAre(1, 2, 3));
  EXPECT_THAT(ParseVersion("vV2.0"), ElementsAre(2, 0));
  EXPECT_THAT(ParseVersion("1.x.3"), ElementsAre(1));
  EXPECT_THAT(ParseVersion("1.99999999999999999999.3"), ElementsAre(1));
  EXPECT_TRUE(ParseVersion("v").empty());
  EXPECT_TRUE(ParseVersion("beta").empty());
}

TEST(VersionTest, IsNewerVersion) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.6.10", "0.6.4", true},  {"0.6.4", "0.6.10", false}, {"v1.0", "1.0.0", false},
      {"1.2.3-beta", "1.2.2", true}, {"1.x", "0.9", true},    {"beta", "0.0.1", false},
      {"1.0.0.1", "1.0", true},   {"1.0", "", false},         {"0.6.4", "0.6.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

// A broken value costs only its own field, which becomes 0, and the last duplicate wins:
// "upload=1;upload=5" gives 5. Fractions are cut, so 1024.5 becomes 1024. An expire of zero or
// less means no expiry. The whole result is absent only when no pair has a key, so "=1;=2" gives
// nothing while "upload=" would still count.
TEST(SubscriptionUserInfoTest, ParsesPairsLeniently) {
  struct Case {
    const char* header;
    std::optional<SubscriptionUserInfo> want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=0", SubscriptionUserInfo{1, 2, 3, std::nullopt}},
      {"upload=; download=2; total=abc", SubscriptionUserInfo{0, 2, 0, std::nullopt}},
      {" upload = 1024.5 ;expire= 1700000000 ", SubscriptionUserInfo{1024, 0, 0, 1700000000}},
      {"upload=1;upload=5;=7;junk", SubscriptionUserInfo{5, 0, 0, std::nullopt}},
      {"total=99999999999999999999;download=-3", SubscriptionUserInfo{0, -3, 0, std::nullopt}},
      {"expire=-5", SubscriptionUserInfo{0, 0, 0, std::nullopt}},
      {";;;", std::nullopt},
      {"=1;=2", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSubscriptionUserInfo(c.header), c.want) << c.header;
  }
}

// Unlike the header values above, an interval with trailing text is rejected outright instead of
// being read up to the "h". Zero stands for no usable interval, whether the text is empty,
// malformed or too large.
TEST(SubscriptionUserInfoTest, UpdateIntervalIsAWholeInteger) {
  EXPECT_EQ(ParseUpdateInterval(" 24 "), 24);
  EXPECT_EQ(ParseUpdateInterval("24h"), 0);
  EXPECT_EQ(ParseUpdateInterval(""), 0);
  EXPECT_EQ(ParseUpdateInterval("+12"), 12);
  EXPECT_EQ(ParseUpdateInterval("99999999999"), 0);
}

TEST(HTTPDateTest, AcceptsTheThreeFormsOnly) {
  const base::TimePoint want{std::chrono::seconds(784111777)};  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  // Each entry misses by one detail: a zone other than GMT, a day the month does not have, hour
  // 24, a one-digit day, or text after a complete date. Accepting any of them would mean the
  // parser had become more tolerant than the three forms.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "1994-11-06T08:49:37Z",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x",
                          // beyond what the clock holds: no overflow, no date
                          "Mon, 01 Jan 6728 00:00:00 GMT", "Fri Jan  1 00:00:00 9999"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
  // Two-digit years of the obsolete form: 69..99 are 19xx, the rest 20xx.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), base::TimePoint{});
  // 2145916800 is 2038-01-01 00:00:00 UTC, so the year 38 lands in the 2000s.
  EXPECT_EQ(ParseHTTPDate("Friday, 01-Jan-38 00:00:00 GMT"),
            base::TimePoint{std::chrono::seconds(2145916800)});
}

TEST(EnvelopeTest, DecodesDataByTypeAndRejectsWrongKinds) {
  // The balance 1050.0 is a floating literal with an integral value and must be accepted as 1050.
  // "banned" arrives as a string, plan_id is 0 yet present, and the unknown key "extra" is
  // skipped.
  auto ok = wire::DecodeBody<wire::UserRecord>(
      R"({"status":"success","message":"","data":{"email":"a@b.c","balance":1050.0,)"
      R"("banned":"1","plan_id":0,"extra":[1,2]}})");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(ok->data);
  AccountInfo info = wire::ToAccountInfo(*ok->data);
  EXPECT_EQ(info.Email, "a@b.c");
  EXPECT_EQ(info.BalanceCents, 1050);
  EXPECT_TRUE(info.Banned);
  EXPECT_TRUE(info.HasPlan);

  // Failures may come from the text, the envelope or the record inside it, and DecodeBody reports
  // all of them as one error. The balance 18446744073709551615 is 2^64-1, valid JSON but beyond
  // int64_t, so it must fail rather than wrap to -1. The last entry is a complete document
  // followed by stray text.
  for (const char* bad : {
           "", "<html>502</html>", "[]", R"({"data":{"balance":"12"}})",
           R"({"data":{"balance":1.5}})", R"({"data":{"email":7}})", R"({"message":3})",
           R"({"data":[]})", R"({"data":{"balance":18446744073709551615}})", "{\"data\":{}} x",
       }) {
    EXPECT_FALSE(wire::DecodeBody<wire::UserRecord>(bad)) << bad;
  }
  // A null body and null data are not decode failures: they are absent data.
  auto null_body = wire::DecodeBody<wire::UserRecord>("null");
  ASSERT_TRUE(null_body);
  EXPECT_FALSE(null_body->data);
  auto null_data = wire::DecodeBody<wire::UserRecord>(R"({"message":"m","data":null})");
  ASSERT_TRUE(null_data);
  EXPECT_FALSE(null_data->data);
  EXPECT_EQ(null_data->envelope.Message, "m");
}

// Only the presence of a non-null plan_id matters here, so 0 counts as having a plan.
// Subscriptions differ: there a plan_id of 0 is treated as missing.
TEST(EnvelopeTest, UserPlanIDPresenceDecidesHasPlan) {
  struct Case {
    const char* data;
    bool has_plan;
    bool banned;
  } cases[] = {
      {R"({"plan_id":0,"banned":1})", true, true},
      {R"({"plan_id":null,"banned":0})", false, false},
      {R"({"banned":null})", false, false},
      {R"({"plan_id":3,"banned":"false"})", true, false},
  };
  for (const auto& c : cases) {
    auto rec = wire::DecodeData<wire::UserRecord>(nlohmann::json::parse(c.data));
    ASSERT_TRUE(rec) << c.data;
    AccountInfo info = wire::ToAccountInfo(*rec);
    EXPECT_EQ(info.HasPlan, c.has_plan) << c.data;
    EXPECT_EQ(info.Banned, c.banned) << c.data;
  }
}

// A non-zero plan_id wins over the nested object's id, so 5 beats 7; a 0 or a missing value falls
// back to that id, giving 7. With neither, the result is 0. The name comes from the plan object in
// either case.
TEST(EnvelopeTest, SubscriptionPlanIDFallsBackToPlanObject) {
  struct Case {
    const char* data;
    int64_t plan_id;
    const char* plan_name;
    std::optional<int64_t> expired_at;
  } cases[] = {
      {R"({"plan_id":0,"plan":{"id":7,"name":"X"},"expired_at":null})", 7, "X", std::nullopt},
      {R"({"plan_id":5,"plan":{"id":7,"name":"X"},"expired_at":1800000000})", 5, "X",
       1800000000},
      {R"({"plan_id":null,"plan":null})", 0, "", std::nullopt},
      {R"({"plan":{"name":"Y"}})", 0, "Y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rec = wire::DecodeData<wire::SubscriptionRecord>(nlohmann::json::parse(c.data));
    ASSERT_TRUE(rec) << c.data;
    SubscriptionInfo info = wire::ToSubscriptionInfo(*rec);
    EXPECT_EQ(info.PlanID, c.plan_id) << c.data;
    EXPECT_EQ(info.PlanName, c.plan_name) << c.data;
    EXPECT_EQ(info.ExpiredAt, c.expired_at) << c.data;
  }
}

// Decodes a literal list of plans for the tests below. A helper that returns a value cannot use
// ASSERT macros, so a decoding failure is recorded with EXPECT and an empty list is returned.
std::vector<wire::PlanRecord> Plans(const char* json_text) {
  auto recs = wire::DecodeData<std::vector<wire::PlanRecord>>(nlohmann::json::parse(json_text));
  EXPECT_TRUE(recs) << recs.error().text();
  return recs.value_or(std::vector<wire::PlanRecord>{});
}

TEST(PlanTest, ConvertsPricesTrafficAndSell) {
  auto recs = Plans(R"([{"id":1,"name":"P","content":"<b>c</b>","tags":["a",null],
      "month_price":1000,"year_price":2499.5,"onetime_price":0,"reset_price":null,
      "quarter_price":-5,"half_year_price":0.5,"transfer_enable":100,"device_limit":null}])");
  ASSERT_EQ(recs.size(), 1u);
  auto plan = wire::ConvertPlan(recs[0]);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Prices.at(BillingCycle::kMonth), 1000);
  EXPECT_EQ(plan->Prices.at(BillingCycle::kYear), 2500);
  EXPECT_EQ(plan->Prices.at(BillingCycle::kHalfYear), 1);  // 0.5 rounds away from zero
  // Cycles follow the order of BillingCycle::All(), not that of the JSON, where the yearly price
  // comes before the half-yearly one. The zero, null and negative prices offer no cycle.
  EXPECT_THAT(plan->Cycles,
              ElementsAre(BillingCycle::kMonth, BillingCycle::kHalfYear, BillingCycle::kYear));
  // transfer_enable is in units of 2^30 bytes, so 100 becomes 107374182400.
  EXPECT_EQ(plan->TrafficBytes, int64_t{100} << 30);
  EXPECT_FALSE(plan->DeviceLimit);
  EXPECT_TRUE(plan->Sell);  // unset counts as on sale
  // A null element keeps its place as a default value, because the vector decoder appends an
  // untouched T for it.
  EXPECT_THAT(plan->Tags, ElementsAre("a", ""));

  // 9e15 units of 2^30 bytes would be about 9.7e24, far above the int64_t limit of about 9.2e18.
  // The "0" for "sell" shows that an explicit false is honoured, unlike an absent one.
  auto bare = wire::ConvertPlan(Plans(R"([{"id":2,"sell":"0","transfer_enable":9e15}])")[0]);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Prices.empty());
  EXPECT_TRUE(bare->Cycles.empty());
  EXPECT_FALSE(bare->Sell);
  EXPECT_EQ(bare->TrafficBytes, INT64_MAX);  // saturates instead of wrapping

  // Having no id is not a decoding error: the record decodes and only the conversion gives
  // nothing. A price sent as text, by contrast, already fails in the decoder.
  EXPECT_FALSE(wire::ConvertPlan(Plans(R"([{"name":"no id"}])")[0]));
  EXPECT_FALSE(wire::DecodeData<wire::PlanRecord>(nlohmann::json::parse(R"({"month_price":"9"})")));
}

// A and D share sort 3 and must keep their input order. B has no sort and counts as 2^30, or
// 1073741824, so E with 1073741825 comes after it. The null entry decodes to a record without an
// id and is dropped like the one named "no id"; the hidden plan is dropped despite its low sort.
TEST(PlanTest, ShownPlansAreSortedStably) {
  auto plans = wire::ShownPlansSorted(Plans(R"([
      {"id":1,"name":"A","sort":3},
      {"id":2,"name":"B"},
      {"id":3,"name":"C","sort":1},
      {"id":4,"name":"D","sort":3},
      {"id":5,"name":"hidden","sort":0,"show":"0"},
      {"name":"no id","sort":0},
      null,
      {"id":6,"name":"E","sort":1073741825}])"));
  std::vector<std::string> names;
  for (const auto& p : plans) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("C", "A", "D", "B", "E"));
}

// Covers values the client does not know: a period outside the list leaves Cycle empty, and status
// 4 or no status at all becomes Unknown. An empty plan name and a null plan share one placeholder.
// The entry with a blank trade_no is left out, so four records give three orders.
TEST(OrderTest, ConvertsStatusCycleAndPlanName) {
  auto recs = wire::DecodeData<std::vector<wire::OrderRecord>>(nlohmann::json::parse(R"([
      {"trade_no":"T1","period":"month_price","status":0,"total_amount":1000,
       "balance_amount":0,"created_at":10,"paid_at":null,"plan":{"name":"Pro"}},
      {"trade_no":"T2","period":"weekly","status":4,"plan":{"name":""}},
      {"trade_no":"T3","period":"year_price","paid_at":20,"plan":null},
      {"trade_no":"","status":0}])"));
  ASSERT_TRUE(recs);
  auto orders = wire::ConvertOrders(*recs);
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].Cycle, BillingCycle::kMonth);
  EXPECT_EQ(orders[0].Status, OrderStatus::Pending);
  EXPECT_EQ(orders[0].PlanName, "Pro");
  EXPECT_FALSE(orders[0].PaidAt);
  EXPECT_TRUE(orders[1].Cycle.empty());
  EXPECT_EQ(orders[1].Status, OrderStatus::Unknown);
  EXPECT_EQ(Display(orders[1].Status), "未知");
  EXPECT_EQ(orders[1].PlanName, "未知套餐");
  EXPECT_EQ(orders[2].Status, OrderStatus::Unknown);
  EXPECT_EQ(orders[2].PaidAt, 20);
  EXPECT_EQ(orders[2].PlanName, "未知套餐");
}

// The order of All() matters beyond display, since the prices in a PlanRecord are stored by
// position in it. An unknown cycle shows its raw text. Paid already holds while an order is still
// activating.
TEST(BillingCycleTest, LabelsAndUnknownValues) {
  std::vector<std::string> labels;
  for (const auto& c : BillingCycle::All()) labels.push_back(c.Display());
  EXPECT_THAT(labels, ElementsAre("月付", "季付", "半年付", "年付", "两年付", "三年付", "一次性",
                                  "流量重置包"));
  EXPECT_EQ(BillingCycle("weekly").Display(), "weekly");
  EXPECT_FALSE(BillingCycle("weekly").Known());
  EXPECT_TRUE(Paid(OrderStatus::Activating));
  EXPECT_TRUE(Paid(OrderStatus::Completed));
  EXPECT_FALSE(Paid(OrderStatus::Pending));
}

}  // namespace
}  // namespace velquora::panel
