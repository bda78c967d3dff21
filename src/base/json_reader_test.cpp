/*
 * Checks how outside JSON is read: the parse, the integer policies, and the typed readers over one
 * object. Doc turns literal text into a value, and the later tests feed that value to ToInt,
 * Fields and Find. The expectations fix exact error texts and the rule that an output keeps its
 * old content unless a value was read.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace velquora::base::json {
namespace {

// EXPECT_TRUE does not stop the test, so a text that fails to parse is recorded as a failure and
// the caller goes on with a null value.
Value Doc(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(JSONParse, SyntaxErrorsAreValuesWithTheParserMessage) {
  for (std::string_view bad : {"", "{", "{\"a\":1,}", "[1 2]", "1e999", "{\"a\":1} x", "\"\xff\""}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_TRUE(v.error().text().starts_with("json: ")) << v.error().text();
    // Six is the length of "json: ", so a longer text proves that something follows the prefix.
    EXPECT_GT(v.error().text().size(), 6u) << "the parser's reason is kept: " << bad;
  }
  EXPECT_TRUE(Doc("null").is_null());
  // A null member still counts towards the size: Parse keeps it, and treating null as missing is
  // left to Find and the field readers.
  EXPECT_EQ(Doc(R"({"a":[1,{"b":null}]})")["a"][1].size(), 1u);
}

TEST(JSONToInt, PolicyDecidesFloats) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> strict, integral;
  };
  // The edges matter here: 9223372036854775808 is one above INT64_MAX, while
  // -9.2233720368547758e18 is exactly -2^63 as a double and so still fits.
  const Case cases[] = {
      {"1000", 1000, 1000},
      {"-7", -7, -7},
      {"1000.0", std::nullopt, 1000},
      {"1e3", std::nullopt, 1000},
      {"1.5", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9.3e18", std::nullopt, std::nullopt},  // above int64 even though integral
      {"-9.2233720368547758e18", std::nullopt, INT64_MIN},
      {"true", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = Doc(c.text);
    EXPECT_EQ(ToInt(v, Numbers::StrictIntegers), c.strict) << c.text;
    EXPECT_EQ(ToInt(v, Numbers::IntegralFloats), c.integral) << c.text;
  }
}

TEST(JSONFields, NullAndMissingLeaveOutputAndWrongKindFailsWithoutTouchingIt) {
  Value obj = Doc(R"({"s":"x","n":null,"i":5,"f":2.5,"b":true,"l":["a",null,"c"],"bad":[1]})");
  // Fields holds a reference to obj, so the document must be a named value that outlives f.
  Fields f(obj, Numbers::StrictIntegers);

  std::string s = "keep";
  EXPECT_TRUE(f.Str("n", s));
  EXPECT_TRUE(f.Str("missing", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(f.Str("s", s));
  EXPECT_EQ(s, "x");

  int64_t i = 42;
  auto wrong = f.Int("f", i);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "json: 字段 \"f\" 应为整数");
  EXPECT_EQ(i, 42);

  std::optional<int64_t> oi;
  EXPECT_TRUE(f.Int("n", oi));
  EXPECT_FALSE(oi.has_value());
  EXPECT_TRUE(f.Int("i", oi));
  EXPECT_EQ(oi, 5);

  std::optional<double> d;
  EXPECT_TRUE(f.Number("i", d));
  EXPECT_EQ(d, 5.0);
  EXPECT_FALSE(f.Number("s", d));

  bool b = false;
  EXPECT_TRUE(f.Bool("b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(f.Bool("i", b));

  std::vector<std::string> list{"old"};
  EXPECT_TRUE(f.Strings("l", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  std::vector<std::string> untouched{"old"};
  // One item of the wrong kind fails the whole array, and the error names the field, not the
  // item's index.
  EXPECT_EQ(f.Strings("bad", untouched).error().text(), "json: 字段 \"bad\" 应为文本数组");
  EXPECT_EQ(untouched, std::vector<std::string>{"old"});
}

TEST(JSONFields, NestedWhereNamesTheFieldAndNonObjectsHaveNoMembers) {
  Value obj = Doc(R"({"name":3})");
  std::string s;
  EXPECT_EQ(Fields(obj, Numbers::StrictIntegers, "nodes[2]").Str("name", s).error().text(),
            "json: 字段 \"nodes[2].name\" 应为文本");
  for (std::string_view text : {"[1]", "\"name\"", "7"}) {
    EXPECT_EQ(Find(Doc(text), "name"), nullptr) << text;
  }
}

}  // namespace
}  // namespace velquora::base::json
