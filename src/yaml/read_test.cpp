#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace velquora::yaml {
namespace {

// Guards the border between typed and untyped text. Words such as "yes" and "on", "0b1", "1:20"
// and "1_000" stay strings, as do "0x" and ".", which have no digits.
TEST(Read, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* text;
    std::string_view tag;
  } cases[] = {
      {"", kTagNull},       {"~", kTagNull},       {"Null", kTagNull},     {"true", kTagBool},
      {"FALSE", kTagBool},  {"yes", kTagStr},      {"on", kTagStr},        {"0", kTagInt},
      {"-12", kTagInt},     {"+7", kTagInt},       {"0x1F", kTagInt},      {"0o17", kTagInt},
      {"0b1", kTagStr},     {"1.5", kTagFloat},    {".5", kTagFloat},      {"1e3", kTagFloat},
      {"-.inf", kTagFloat}, {".NaN", kTagFloat},   {"1.2.3", kTagStr},     {"1:20", kTagStr},
      {"0x", kTagStr},      {"127.0.0.1", kTagStr}, {"1_000", kTagStr},    {".", kTagStr},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.text), c.tag) << c.text;
}

TEST(Read, TypedAccessors) {
  auto t = Parse(
      "port: 7890\nhex: 0x10\nneg: -3\nbig: 9223372036854775808\nstr: '7890'\n"
      "tagged: !!str 12\nflag: True\nquoted_flag: \"true\"\nratio: 2.5\nnothing:\n"
      "list: [a, 'b', 3]\nmixed: [a, [b]]\n");
  ASSERT_TRUE(t) << t.error().text();
  const Node* r = t->root();
  EXPECT_EQ(GetInt(r, "port"), 7890);
  EXPECT_EQ(GetInt(r, "hex"), 16);
  EXPECT_EQ(GetInt(r, "neg"), -3);
  // The text is 2^63, one more than the largest int64_t, 9223372036854775807.
  EXPECT_EQ(GetInt(r, "big"), std::nullopt);  // out of range, not wrapped
  EXPECT_EQ(GetInt(r, "str"), std::nullopt);  // a quoted number is a string
  EXPECT_EQ(GetString(r, "str"), "7890");
  // The explicit tag beats the look of the text: 12 would resolve to int, but "!!str" makes the
  // integer accessor refuse it.
  EXPECT_EQ(GetInt(r, "tagged"), std::nullopt);
  EXPECT_EQ(ResolvedTag(Get(r, "tagged")), kTagStr);
  EXPECT_EQ(GetBool(r, "flag"), true);
  EXPECT_EQ(GetBool(r, "quoted_flag"), std::nullopt);
  EXPECT_EQ(AsDouble(Get(r, "ratio")), 2.5);
  EXPECT_EQ(AsDouble(Get(r, "port")), 7890.0);
  // A key without a value and a missing key both count as null; the non-null pointer from Get is
  // what tells them apart.
  EXPECT_TRUE(IsNull(Get(r, "nothing")));
  EXPECT_NE(Get(r, "nothing"), nullptr);
  EXPECT_EQ(GetString(r, "nothing"), std::nullopt);
  EXPECT_TRUE(IsNull(Get(r, "absent")));
  EXPECT_EQ(AsStrings(Get(r, "list")), (std::vector<std::string>{"a", "b", "3"}));
  // One nested list spoils the whole result; the item is not skipped.
  EXPECT_EQ(AsStrings(Get(r, "mixed")), std::nullopt);
}

TEST(Read, LookupsFollowAliasesAndMergeKeys) {
  auto t = Parse(
      "base: &b {interval: 300, url: http://x}\n"
      "other: &o {tolerance: 5}\n"
      "g1:\n  <<: *b\n  url: http://own\n"
      "g2:\n  <<: [*o, *b]\n"
      "g3:\n  '<<': *b\n"
      "alias: *b\n");
  ASSERT_TRUE(t) << t.error().text();
  const Node* r = t->root();
  EXPECT_EQ(GetString(Get(r, "g1"), "url"), "http://own");  // own key wins over the merge
  EXPECT_EQ(GetInt(Get(r, "g1"), "interval"), 300);
  // The two g2 lookups reach different members of the merge list: tolerance is in the first,
  // interval in the second.
  EXPECT_EQ(GetInt(Get(r, "g2"), "tolerance"), 5);
  EXPECT_EQ(GetInt(Get(r, "g2"), "interval"), 300);
  EXPECT_EQ(Get(Get(r, "g3"), "interval"), nullptr);  // a quoted "<<" is an ordinary key
  EXPECT_EQ(GetInt(Get(r, "alias"), "interval"), 300);
  EXPECT_TRUE(IsMapping(Get(r, "alias")));
  EXPECT_EQ(Items(Get(r, "g1")).size(), 0u);
  // Entries leaves merges unexpanded, so g1 has two pairs, "<<" and url, although interval can
  // also be looked up in it.
  EXPECT_EQ(Entries(Get(r, "g1")).size(), 2u);
}

// A block scalar of empty lines only reads the same whether it ends the
// input or a less indented line follows it: the empty lines set its
// indentation, not that line.
TEST(Read, BlockScalarOfEmptyLinesBeforeTheNextEntry) {
  struct Case {
    const char* text;
    std::vector<std::string> path;
    std::string want;
  } cases[] = {
      {"a: |+\n  \n", {"a"}, "\n"},
      {"a: |+\n  \nz: 1\n", {"a"}, "\n"},
      {"a: >+\n   \n \nz: 1\n", {"a"}, "\n\n"},
      {"a: |\n  \n\nz: 1\n", {"a"}, ""},
      {"m:\n  a: |+\n     \n  z: 1\n", {"m", "a"}, "\n"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    const Node* n = t->root();
    for (const auto& k : c.path) n = Get(n, k);
    ASSERT_NE(n, nullptr) << c.text;
    EXPECT_EQ(n->value, c.want) << c.text;
  }
}

TEST(Read, SelfMergeDoesNotLoop) {
  auto t = Parse("a: &a\n  x: 1\n  <<: *a\n");
  // An alias to an enclosing node is rejected or harmless; either way no hang.
  if (t) {
    // Looking for a key that does not exist forces the search into the merge, which leads back to
    // the same mapping.
    EXPECT_EQ(Get(Get(t->root(), "a"), "missing"), nullptr);
  }
}

TEST(Parse, ErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {"a: 1\nb: [1, 2\n", "第 3 行第 1 列"},
      {"a: 1\n  b: 2\n", "第 2 行第 4 列"},
      {"a: \"x\n", "第 1 行第 4 列"},
      {"k: v\n中文: *nope\n", "第 2 行第 5 列"},
      {"a: 1\n\tb: 2\n", "第 2 行第 2 列"},
      {"a: b\x01\n", "第 1 行第 5 列"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_TRUE(t.error().text().starts_with("yaml: ")) << t.error().text();
    EXPECT_NE(t.error().text().find(c.where), std::string::npos) << c.text << " -> " << t.error().text();
  }
}

TEST(Parse, SpansCoverNodeTextAndKeyIndicators) {
  const std::string src =
      "# head\r\nname: &n \"a\\tb\"   # c\r\nlist:\r\n  - x\r\n  - {k: v}\r\nblock: |\r\n  l1\r\n  l2\r\nnext: 1";
  auto t = Parse(src);
  ASSERT_TRUE(t) << t.error().text();
  const Node* r = t->root();
  // Spans are half-open byte ranges, so end minus begin is the length.
  auto text = [&](const Node* n) { return src.substr(n->span.begin, n->span.end - n->span.begin); };
  EXPECT_EQ(text(r->Value(0)), "&n \"a\\tb\"");
  EXPECT_EQ(r->Value(0)->value, "a\tb");
  // The span starts at the anchor, whereas content_begin skips it and points at the opening quote.
  EXPECT_EQ(src.substr(r->Value(0)->content_begin, 1), "\"");
  EXPECT_EQ(src[r->Key(0)->colon], ':');
  // Node lines count from 0, unlike the 1-based lines in error texts: name is on the second line.
  EXPECT_EQ(r->Value(0)->line, 1);
  const Node* list = r->Value(1);
  EXPECT_EQ(list->indent, 2);
  EXPECT_EQ(text(list), "- x\r\n  - {k: v}");
  EXPECT_EQ(src[list->children[1]->dash], '-');
  EXPECT_EQ(text(list->children[1]), "{k: v}");
  // The span stops before the final line break, yet the value ends in a newline, and CRLF inside
  // the block is read as a plain newline.
  EXPECT_EQ(text(r->Value(2)), "|\r\n  l1\r\n  l2");
  EXPECT_EQ(r->Value(2)->value, "l1\nl2\n");
  EXPECT_EQ(text(r), src.substr(src.find("name")));
}

TEST(Parse, TreeSurvivesMoves) {
  Tree moved;
  {
    auto t = Parse("k: v\n");  // short enough for the small-string buffer
    ASSERT_TRUE(t);
    moved = std::move(*t);
  }
  // A small-string buffer changes address when moved, so views into it would dangle here, after
  // the source has gone.
  EXPECT_EQ(GetString(moved.root(), "k"), "v");
  EXPECT_EQ(moved.root()->Key(0)->value, "k");
}

TEST(Parse, DeepNestingIsRejectedNotACrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep));
  std::string block;
  // Line i is a dash indented by i spaces, so each one nests in the line before. Unlike the
  // brackets above, nothing is left unclosed here, so the depth alone has to cause the rejection.
  for (int i = 0; i < 1000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "- \n";
  EXPECT_FALSE(Parse(block));
}

}  // namespace
}  // namespace velquora::yaml
