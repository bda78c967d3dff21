/*
 * Checks the URL parser, the query and path escaping and the white space and ASCII case helpers
 * from base/trim.h against fixed texts. The URL table runs each text through ParseURL, compares
 * the fields, writes the result with String() and parses that once more, so parsing and writing
 * are held to one another. The remaining tests cover rejected input, splitting a host from its
 * port, lenient query parsing and trimming. The tests share no state.
 */
#include "base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/trim.h"

namespace velquora::base {
namespace {

using ::testing::ElementsAre;

TEST(URLTest, ParsesAndSerialisesBack) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    const char* serialised;  // nullptr: same as raw
  } cases[] = {
      {"https://panel.example/api/v1/x?a=1&b=2#f", "https", "panel.example", "/api/v1/x",
       "a=1&b=2", "f", nullptr},
      {"HTTP://H.example:8080", "http", "H.example:8080", "", "", "", "http://H.example:8080"},
      {"https://u:p%40ss@h/a%20b/c%2Fd", "https", "h", "/a b/c/d", "", "", nullptr},
      {"https://h/a b", "https", "h", "/a b", "", "", "https://h/a%20b"},
      {"//cdn.example/p", "", "cdn.example", "/p", "", "", nullptr},
      {"example.com/sub?token=1", "", "", "example.com/sub", "token=1", "", nullptr},
      {"http://[::1]:9/x?", "http", "[::1]:9", "/x", "", "", nullptr},
      {"http://h\xC3\xA9.example/", "http", "h\xC3\xA9.example", "/", "", "",
       "http://h%C3%A9.example/"},
      {"http://h%C3%A9.example/", "http", "h\xC3\xA9.example", "/", "", "", nullptr},
      {"mailto:a@b", "mailto", "", "", "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->Host, c.host) << c.raw;
    EXPECT_EQ(u->Path, c.path) << c.raw;
    EXPECT_EQ(u->RawQuery, c.query) << c.raw;
    EXPECT_EQ(u->Fragment, c.fragment) << c.raw;
    EXPECT_EQ(u->String(), c.serialised ? c.serialised : c.raw);
    EXPECT_TRUE(ParseURL(u->String())) << "serialised form must parse again: " << c.raw;
  }
}

// The texts cover, in order, a control byte, an escape that is not hexadecimal, one cut short, a
// port with a letter, a space in the host, an escaped slash in the host, an empty scheme and two
// schemes that begin with a digit.
TEST(URLTest, RejectsMalformedInput) {
  for (const char* bad : {"http://h/\x01", "http://h/%zz", "http://h/%4", "http://h:80x/",
                          "http://exa mple.com/", "http://h%2F/", ":no-scheme", "1a:b",
                          "1http://h:x"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URLTest, HostnameAndPort) {
  auto u = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  u = ParseURL("https://h.example/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "h.example");
  EXPECT_EQ(u->Port(), "");
}

TEST(QueryTest, ParseDropsMalformedPairsAndEncodeSorts) {
  QueryValues q = ParseQuery("b=2&a=x+y&a=%E4%B8%AD&bad=%zz&semi=1;2&&flag");
  EXPECT_THAT(q["a"], ElementsAre("x y", "中"));
  EXPECT_THAT(q["flag"], ElementsAre(""));
  // contains() leaves the map as it is, while q["bad"] would insert the very key whose absence is
  // tested. The exact text expected from EncodeQuery below also shows that the empty piece in "&&"
  // adds no key.
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("semi"));
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%E4%B8%AD&b=2&flag=");
  EXPECT_EQ(QueryEscape("a b&c/~"), "a+b%26c%2F~");
  EXPECT_EQ(QueryUnescape("a+b%26").value(), "a b&");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(TrimTest, TrimsUnicodeWhiteSpace) {
  // The trailing characters are U+3000 and U+00A0, several bytes each in UTF-8, so trimming has to
  // work on whole characters and not on single bytes.
  EXPECT_EQ(TrimSpace(" \t\r\n x y \xE3\x80\x80\xC2\xA0"), "x y");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80"), "");
  EXPECT_EQ(TrimSpace("\xE4\xB8\xAD"), "\xE4\xB8\xAD");  // not white space
  // The line end goes, but U+00A0 is not ASCII, so it stays and also shields the space before it.
  EXPECT_EQ(TrimASCIISpace(" \t x \xC2\xA0\r\n"), "x \xC2\xA0");
  EXPECT_TRUE(EqualFoldASCII("FaLsE", "false"));
  EXPECT_FALSE(EqualFoldASCII("false", "fals"));
  // Only ASCII letters change case; UTF-8 bytes pass through untouched.
  EXPECT_EQ(ToUpperASCII("get \xC3\xA9z"), "GET \xC3\xA9Z");
  EXPECT_EQ(ToLowerASCII("HTTPS \xC3\x89"), "https \xC3\x89");
}

}  // namespace
}  // namespace velquora::base
