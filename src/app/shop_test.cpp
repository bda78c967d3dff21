// Plan descriptions as lines, character references, cycle labels and the
// text of an error as the page shows it.
#include <gtest/gtest.h>

#include "app/account_rules.h"
#include "panel/error.h"

namespace velquora::app {
namespace {

// The complete output is compared, so a stray blank line or a trailing line break fails too. The
// markdown case ends in a newline and uses CR LF, yet the wanted text has neither.
TEST(HTMLToTextTest, TurnsMarkupIntoLines) {
  struct Case {
    const char* what;
    const char* in;
    const char* want;
  };
  // Tags have to go before references are decoded. In the other order "&lt;b&gt;" would turn into
  // a tag and vanish, where the wanted text shows "<b>". "&nbsp;" must stay the no-break space
  // U+00A0, bytes C2 A0, and not become a plain space.
  const Case cases[] = {
      {"paragraph with bold, then a list",
       "<p>适合<strong>**日常**</strong>使用</p><ul><li>不限设备</li><li>专线</li></ul>",
       "适合日常使用\n• 不限设备\n• 专线"},
      {"markdown", "## 标准版\r\n\r\n- 100 GB\n* __高速__\n", "标准版\n\n• 100 GB\n• 高速"},
      {"line breaks in every spelling", "a<br>b<BR/>c< br / >d</DIV>e</h3>f</tr>g",
       "a\nb\nc\nd\ne\nf\ng"},
      {"blank lines collapse to one", "a<br><br><br><br>b", "a\n\nb"},
      {"references decoded after the tags", "&lt;b&gt; &amp; &#20320;&#x597D;&nbsp;!",
       "<b> & 你好\xC2\xA0!"},
      {"a heading needs a space; seven marks are not one", "#tag\n####### x\n# 标题",
       "#tag\n####### x\n标题"},
      {"list item opener with attributes", "<li class=\"x\">一</li>", "• 一"},
      {"unknown tags dropped", "<span style=\"color:red\">红</span><img src=x>", "红"},
      {"unclosed tag kept as text", "价格 < 10 元", "价格 < 10 元"},
      {"a stray < before a tag keeps the text between", "速率<100Mbps<br>不限设备",
       "速率<100Mbps\n不限设备"},
      {"a stray < before a list item", "少于<3台<li>专线", "少于<3台• 专线"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLToText(c.in), c.want) << c.what;
}

// Deeply nested or unclosed markup costs no more than its length.
TEST(HTMLToTextTest, DeepOrUnclosedMarkupStaysLinear) {
  // Every tag here is balanced, and none of the 200,000 may leave a line break around the text.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "内容";
  for (int i = 0; i < 100000; ++i) deep += "</div>";
  std::string out = HTMLToText(deep);
  EXPECT_EQ(out, "内容");

  // 1,048,576 openers and no closer. Looking ahead to the end from each one would take about 5.5 *
  // 10^11 steps, so a quadratic scan shows up as a run that does not finish. Comparing sizes keeps
  // a failure from printing the whole megabyte twice.
  std::string opens(1 << 20, '<');
  EXPECT_EQ(HTMLToText(opens).size(), opens.size());
}

// A reference counts only with a known name or valid digits and a closing semicolon. Anything else
// has to come through byte for byte, since plan text may contain a bare ampersand.
TEST(DecodeHTMLEntitiesTest, LeavesWhatIsNotAReferenceAlone) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Well-formed numbers that name no usable character, here 0, the surrogate D800 and 110000 (one
  // past the last code point), each become U+FFFD, bytes EF BF BD. Missing or wrong digits, as in
  // "&#12a;", leave the text alone instead.
  const Case cases[] = {
      {"&copy;&euro;&hellip;", "\xC2\xA9\xE2\x82\xAC\xE2\x80\xA6"},
      {"&unknown; &amp", "&unknown; &amp"},
      {"&#0; &#xD800; &#x110000;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#; &#x; &#12a;", "&#; &#x; &#12a;"},
      {"A&B;C", "A&B;C"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHTMLEntities(c.in), c.want) << c.in;
}

// An unknown key comes back unchanged, so a cycle without a label still shows something on the
// page.
TEST(CycleLabelTest, KnownKeysHaveLabelsOthersStandAsTheyAre) {
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"month_price", "月付"},         {"quarter_price", "季付"},
      {"half_year_price", "半年付"},   {"year_price", "年付"},
      {"two_year_price", "两年付"},    {"three_year_price", "三年付"},
      {"onetime_price", "一次性"},     {"reset_price", "流量重置包"},
      {"weekly_price", "weekly_price"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CycleLabel(c.key), c.want) << c.key;
}

TEST(UserTextTest, PanelMessageOrTextWithoutThePanelPrefix) {
  // The panel error sits inside another error, so UserText has to look through the wrapping and
  // drop the outer words.
  auto wrapped = base::Errorf("app: 下单失败: {}", panel::MakeError("余额不足", 400));
  EXPECT_EQ(UserText(wrapped), "余额不足");
  // With no panel error inside, only the "panel: " prefix is removed; the next check shows that
  // "app: " stays.
  EXPECT_EQ(UserText(base::Error("panel: 连接超时")), "连接超时");
  EXPECT_EQ(UserText(base::Error("app: 尚未登录")), "app: 尚未登录");
}

}  // namespace
}  // namespace velquora::app
