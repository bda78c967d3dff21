/*
 * Checks that an error keeps its exact text while the sentinels and payloads beneath it stay
 * reachable through several layers of wrapping. The tests build small chains with Errorf and
 * MarkedErrorf, then query the outermost error with Is and As. The last test covers Result as a
 * return value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velquora::base {
namespace {

struct HTTPPayload {
  int code;
};

TEST(Error, WrapTextsAndSentinelsThroughAnyDepth) {
  const Error kFirst = Error::Sentinel("first");
  const Error kSecond = Error::Sentinel("second");
  const Error kOther = Error::Sentinel("first");  // same text, different identity

  Error inner = Errorf("layer one: {}", kFirst);
  Error doubled = Errorf("{}: {}", kSecond, inner);
  Error outer = Errorf("app: 连接失败: {}", doubled);

  EXPECT_EQ(outer.text(), "app: 连接失败: second: layer one: first");
  EXPECT_TRUE(Is(outer, kFirst));
  // The outer error wraps one cause, which itself wraps two, so the search has to follow both
  // branches to find both sentinels.
  EXPECT_TRUE(Is(outer, kSecond));
  EXPECT_FALSE(Is(outer, kOther));
  EXPECT_TRUE(Is(kFirst, kFirst));
}

TEST(Error, MarkedErrorIsItsSentinelWithItsOwnText) {
  const Error kRejected = Error::Sentinel("core: 内核拒绝了这份配置");
  Error detail("bad port");
  Error e = MarkedErrorf(kRejected, "core: 内核拒绝了这份配置: {}", detail);
  EXPECT_EQ(e.text(), "core: 内核拒绝了这份配置: bad port");
  EXPECT_TRUE(Is(Errorf("app: {}", e), kRejected));
  // Marking with a sentinel does not replace the causes: the formatted argument is still found by
  // identity.
  EXPECT_TRUE(Is(e, detail));
}

TEST(Error, PayloadFoundThroughWrapping) {
  Error base = Error("服务器内部错误").WithPayload(HTTPPayload{500});
  // The payload sits in the second branch, two wraps down, behind a first cause that carries none.
  Error wrapped = Errorf("{}: {}", Error("x"), Errorf("y: {}", base));
  ASSERT_NE(As<HTTPPayload>(wrapped), nullptr);
  EXPECT_EQ(As<HTTPPayload>(wrapped)->code, 500);
  EXPECT_EQ(As<SysError>(wrapped), nullptr);
  // Plain errors without identity still match themselves (and copies).
  Error copy = base;
  EXPECT_TRUE(Is(wrapped, copy));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd: {}", v));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().text(), "odd: 3");
}

}  // namespace
}  // namespace velquora::base
