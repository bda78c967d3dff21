/*
 * Pins the text line format in two ways: tables compare exact output for tokens, level names, time
 * stamps, durations and floats, and a random round trip covers mixtures no table lists. There,
 * AppendToken's output must pass ValidUTF8WithoutControls, and ReadToken, a decoder that shares no
 * code with the writer, must give the original bytes back. The FormatLine tests check how the
 * pieces join into one record.
 */
#include "logging/text_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "logging/logging.h"

namespace velquora::logging {
namespace {

// name becomes the end of the gtest name, so it must be unique in the suite and hold only letters,
// digits and underscores.
struct TokenCase {
  const char* name;
  std::string in;
  std::string out;
};

class TokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTest, WritesValueAsKeyValueReaderExpects) {
  std::string out;
  AppendToken(out, GetParam().in);
  EXPECT_EQ(out, GetParam().out);
}

// Inputs holding a NUL need the explicit length: std::string("a\0b", 3) keeps three bytes, where
// the pointer constructor would stop after "a". Broken UTF-8 is expected as one \xNN per byte, and
// replacement_char as quoted but not escaped.
INSTANTIATE_TEST_SUITE_P(
    Values, TokenTest,
    ::testing::Values(
        TokenCase{"plain", "ready", "ready"},
        TokenCase{"empty", "", R"("")"},
        TokenCase{"space", "a b", R"("a b")"},
        TokenCase{"equals", "a=b", R"("a=b")"},
        TokenCase{"lone_equals", "=", R"("=")"},
        TokenCase{"quotes", R"(say "hi")", R"("say \"hi\"")"},
        TokenCase{"backslash_alone_stays_bare", R"(C:\Users\x)", R"(C:\Users\x)"},
        TokenCase{"backslash_in_quoted", R"(C:\Program Files)", R"("C:\\Program Files")"},
        TokenCase{"newline", "one\ntwo", R"("one\ntwo")"},
        TokenCase{"tab_cr", "a\tb\r", R"("a\tb\r")"},
        TokenCase{"other_controls", std::string("\x01\x1b\x7f", 3), R"("\x01\x1b\x7f")"},
        TokenCase{"nul", std::string("a\0b", 3), R"("a\x00b")"},
        TokenCase{"chinese", "连接失败", "连接失败"},
        TokenCase{"chinese_with_space", "core: 内核未运行", R"("core: 内核未运行")"},
        TokenCase{"ideographic_space", "全角\u3000空格", R"("全角\u3000空格")"},
        TokenCase{"no_break_space", "a\u00a0b", R"("a\u00a0b")"},
        TokenCase{"zero_width_space", "a\u200bb", R"("a\u200bb")"},
        TokenCase{"astral_format_char", "\U000E0001", R"("\U000e0001")"},
        TokenCase{"emoji_printable", "\U0001F600", "\U0001F600"},
        TokenCase{"invalid_byte", "ab\xff", R"("ab\xff")"},
        TokenCase{"truncated_sequence", "\xe8\xbf", R"("\xe8\xbf")"},
        TokenCase{"encoded_surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        TokenCase{"overlong_slash", "\xc0\xaf", R"("\xc0\xaf")"},
        TokenCase{"replacement_char", "\uFFFD", "\"\uFFFD\""},
        TokenCase{"url", "https://127.0.0.1:18443/oss/endpoints.json?a=1",
                  R"("https://127.0.0.1:18443/oss/endpoints.json?a=1")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads a token back as a key=value log reader would: bare text as it
// stands, or a quoted text with its escapes undone. Nothing may follow the
// closing quote.
std::optional<std::string> ReadToken(std::string_view t) {
  if (t.empty() || t[0] != '"') return std::string(t);
  std::string out;
  // Reads exactly n digits, four bits each, so "1b" gives 1 * 16 + 11 = 27. Upper-case digits are
  // refused, which also pins the writer to lower-case hex.
  auto hex = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    if (at + n > t.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = t[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else return std::nullopt;
    }
    return v;
  };
  // Encodes a code point in one to four bytes: U+3000 falls in the three-byte range and becomes E3
  // 80 80.
  auto put_utf8 = [&](uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  };
  for (size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    // An unescaped quote must be the last character; with text after it the whole token is
    // refused, not cut short.
    if (c == '"') return i + 1 == t.size() ? std::optional(out) : std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= t.size()) return std::nullopt;
    switch (t[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        auto v = hex(i + 1, 2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = t[i] == 'u' ? 4 : 8;
        auto v = hex(i + 1, n);
        if (!v) return std::nullopt;
        put_utf8(*v);
        // Stops on the last digit; the loop's own ++i steps past it.
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

// Walks s one sequence at a time: the lead byte gives the length, and the bytes after it must have
// the form 10xxxxxx. Tabs and newlines count as controls, so a token must carry them escaped.
bool ValidUTF8WithoutControls(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // Tested from the highest range down, so E8 gives 3 and C2 gives 2. Zero marks a byte that
    // cannot start a sequence: 80 to BF are continuations, and C0 and C1 could only begin overlong
    // forms.
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Whatever text a component logs (panel messages, core output, paths), its
// token stays one well-formed token that reads back to exactly that text.
TEST(TokenPropertyTest, AnyInputReadsBackExactlyFromOneCleanToken) {
  // Neighbouring pieces can change each other's meaning: "\xe8\xbf" followed by "\x80" becomes the
  // valid U+8FC0. The NUL is built by count because the literal "\0" would convert to an empty
  // string.
  const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "=", "\"", "\\", "\n", "\t", "\r", std::string(1, '\0'), "\x1b", "\x7f",
      "连接", "失败", "\u3000", "\u00a0", "\u200b", "\U0001F600", "\U000E0001", "\uFFFD",
      "\xff", "\xc0", "\xe8\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", ":", "/"};
  // The fixed seed repeats the same inputs on every run, so a failing round can be reproduced.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) in += pieces[rng() % pieces.size()];
    // About one round in four ends in an arbitrary byte, which reaches values the pieces lack.
    if (rng() % 4 == 0) in.push_back(static_cast<char>(rng() % 256));

    std::string token;
    AppendToken(token, in);
    ASSERT_TRUE(ValidUTF8WithoutControls(token)) << token;
    if (token.empty() || token[0] != '"') {
      ASSERT_EQ(token.find_first_of(" =\""), std::string::npos) << token;
    }
    auto back = ReadToken(token);
    ASSERT_TRUE(back.has_value()) << token;
    ASSERT_EQ(*back, in) << token;
  }
}

TEST(FormatLineTest, FieldsInOrderWithQuotedKeysAndValues) {
  std::vector<Attr> attrs = {{"component", "app"},
                             {"err", base::Error("paths: 定位程序自身失败: x")},
                             {"a key", "v"},
                             {"n", -42},
                             {"ok", true},
                             {"took", std::chrono::milliseconds(1500)}};
  std::string line = FormatLine(std::chrono::system_clock::now(), Level::kWarn, "启动 完成", attrs);
  ASSERT_TRUE(line.starts_with("time=")) << line;
  // The time field depends on the clock, so the comparison starts at the space that ends it.
  std::string rest = line.substr(line.find(' '));
  EXPECT_EQ(rest,
            R"( level=WARN msg="启动 完成" component=app err="paths: 定位程序自身失败: x")"
            R"( "a key"=v n=-42 ok=true took=1.5s)");
}

TEST(FormatLineTest, TimeFieldIsLocalTimeOfTheRecord) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'496'062'345));
  // Built through ToLocal because the zone of the machine running the test is not known.
  std::string want = "time=";
  AppendTimeMillis(want, base::ToLocal(t));
  std::string line = FormatLine(t, Level::kInfo, "x", {});
  EXPECT_EQ(line, want + " level=INFO msg=x");
}

// The last two numbers of each CivilTime are nanoseconds and the UTC offset in seconds.
// 345'999'999 ns must give .345, where rounding would give .346, and -12600 s must give -03:30.
TEST(TimeFormatTest, MillisecondsTruncatedAndOffsetWritten) {
  struct Case {
    base::CivilTime c;
    const char* want;
  } cases[] = {
      {{2026, 12, 15, 12, 1, 2, 345'999'999, 8 * 3600}, "2026-12-15T12:01:02.345+08:00"},
      {{2026, 1, 5, 3, 4, 5, 0, 0}, "2026-01-05T03:04:05.000Z"},
      {{2026, 7, 1, 23, 59, 59, 999'000'000, -(3 * 3600 + 1800)},
       "2026-07-01T23:59:59.999-03:30"},
      {{2026, 7, 1, 0, 0, 0, 1'000'000, 5 * 3600 + 45 * 60}, "2026-07-01T00:00:00.001+05:45"},
  };
  for (const auto& tc : cases) {
    std::string out;
    AppendTimeMillis(out, tc.c);
    EXPECT_EQ(out, tc.want);
  }
}

// Named levels lie four apart and the offset counts from the one below, so -1 is -4 + 3, DEBUG+3
// and not INFO-1.
TEST(LevelNameTest, NamedLevelsAndOffsetsBetweenThem) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"},   {4, "WARN"},     {8, "ERROR"},
               {2, "INFO+2"}, {-6, "DEBUG-2"}, {12, "ERROR+4"}, {-1, "DEBUG+3"}};
  for (const auto& tc : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(tc.level)), tc.want) << tc.level;
  }
}

// One nanosecond under a second stays in ms, unrounded. Once minutes appear, seconds stay even at
// zero (2m0s), and hours do not roll over into days. INT64_MIN is the edge case whose magnitude
// does not fit in int64_t, so plain negation would overflow.
TEST(FormatDurationTest, MatchesCompactUnitText) {
  using namespace std::chrono;
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatDuration(tc.d), tc.want) << tc.d.count();
  }
}

// The cases sit on both sides of the layout limits: 123456 has exponent 5 and stays plain, 1e6 has
// 6 and switches; 0.0001 has -4 and stays plain, 1.5e-5 has -5 and switches.
TEST(FormatFloatTest, ShortestDigitsInGeneralLayout) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.25, "0.25"},      {3.0, "3"},           {100.0, "100"},
      {123456.0, "123456"}, {1e6, "1e+06"},       {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},  {1.5e-5, "1.5e-05"},  {-2.5, "-2.5"},
      {0.1, "0.1"},        {1e21, "1e+21"},      {0.0, "0"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatFloat(tc.v), tc.want) << tc.v;
  }
}

}  // namespace
}  // namespace velquora::logging
