/*
 * Drives the address parsers through tables of accepted and rejected texts, then checks joining
 * and individual bytes. Each row runs under a trace of its input, so a failure names the text that
 * caused it. Expected host, port and v4 values count only in rows marked ok.
 */
#include "base/net_address.h"

#include <gtest/gtest.h>

namespace velquora::base {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"8.8.8.8:53", true, "8.8.8.8", "53"},
      {"[::1]:53", true, "::1", "53"},
      {"[2001:db8::1]:", true, "2001:db8::1", ""},
      {":80", true, "", "80"},
      {"8.8.8.8", false, "", ""},
      {"::1:53", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:53", false, "", ""},
      {"[::1:53", false, "", ""},
      {"a]:53", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // ASSERT leaves the test here on a mismatch, so r is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  // Joining restores the brackets that splitting removed, but only for a host with a colon.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "53"), "1.2.3.4:53");
}

TEST(ParseIP, AcceptsLiteralsOnly) {
  struct Case {
    const char* in;
    bool ok;
    bool v4;
  };
  // The two "::ffff:" rows spell the same 16 bytes, once with a dotted tail and once in hex, and
  // both count as IPv4. "1:2:3:4:5:6:7::8" fails because eight groups leave nothing for "::" to
  // stand for.
  const Case cases[] = {
      {"8.8.8.8", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"::ffff:1.2.3.4", true, true},
      {"::ffff:0102:0304", true, true},
      {"::1", true, false},
      {"::", true, false},
      {"2001:db8::8:800:200c:417a", true, false},
      {"1:2:3:4:5:6:7:8", true, false},
      {"1:2:3:4:5:6:1.2.3.4", true, false},
      {"fe80::1:2", true, false},
      {"256.1.1.1", false, false},
      {"01.2.3.4", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"dns.google", false, false},
      {"", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1::2::3", false, false},
      {"12345::1", false, false},
      {"fe80::1%eth0", false, false},
      {":1", false, false},
      {"1:", false, false},
      {"1:2:3:4:5:6:7::8", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(ip->Is4(), c.v4);
    }
  }
  auto ip = ParseIP("2001:db8::1");
  ASSERT_TRUE(ip);
  // The first group, 2001, is stored high byte first, and the final 1 lands in byte 15 after the
  // gap is filled.
  EXPECT_EQ(ip->bytes[0], 0x20);
  EXPECT_EQ(ip->bytes[1], 0x01);
  EXPECT_EQ(ip->bytes[15], 0x01);
  EXPECT_EQ(ParseIP("10.1.2.3")->V4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
}

}  // namespace
}  // namespace velquora::base
