#include "base/ascii.h"

#include <gtest/gtest.h>

namespace velquora::base {
namespace {

// Bytes above 0x7F (UTF-8 text, Latin-1 letters a locale might map) pass
// through every helper unchanged.
TEST(Ascii, CaseMappingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerASCII("MiXed-09_中文\xC4\xB0\xE0"), "mixed-09_中文\xC4\xB0\xE0");
  EXPECT_EQ(ToUpperASCII("rule-set é"), "RULE-SET é");
  EXPECT_TRUE(EqualFoldASCII("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualFoldASCII("\xC4\xB0", "\xC4\xB1"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
}

TEST(Ascii, TrimTakesTheGivenSet) {
  struct Case {
    std::string_view in, set, want;
  };
  const Case cases[] = {
      {" \t\r\n\v\fx y\r\n", kASCIISpace, "x y"},
      {"\r\n", kASCIISpace, ""},
      {"", kASCIISpace, ""},
      {"\xC2\xA0x\xC2\xA0", kASCIISpace, "\xC2\xA0x\xC2\xA0"},  // not ASCII space
      {" \tchunked\r", " \t", "chunked\r"},
      {"x", " \t", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimASCII(c.in, c.set), c.want) << c.in;
}

TEST(Ascii, HexDigits) {
  std::string_view digits = "0123456789abcdefABCDEF";
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), want[i]);
  for (char c : std::string_view("gG/:@`x \xff")) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

// Every byte, against the classes as the ASCII table defines them: bytes above
// 0x7F (UTF-8 lead and continuation bytes) are in no class, whatever the
// locale.
TEST(Ascii, ByteClassesAreTheASCIIRangesOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool upper = b >= 'A' && b <= 'Z';
    const bool alpha = upper || (b >= 'a' && b <= 'z');
    const bool hex = digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    EXPECT_EQ(IsDigit(c), digit) << b;
    EXPECT_EQ(IsUpper(c), upper) << b;
    EXPECT_EQ(IsAlpha(c), alpha) << b;
    EXPECT_EQ(IsAlnum(c), digit || alpha) << b;
    EXPECT_EQ(IsHexDigit(c), hex) << b;
    EXPECT_EQ(HexDigitValue(c) >= 0, hex) << b;
  }
}

}  // namespace
}  // namespace velquora::base
