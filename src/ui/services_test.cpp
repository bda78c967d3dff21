#include "ui/services.h"

#include <gtest/gtest.h>

namespace velquora::ui {
namespace {

// Only addresses that begin with exactly "http://" or "https://" reach the
// desktop's handler; everything else is refused before anything launches.
TEST(OpenURLTest, RefusesEveryOtherAddress) {
  for (const char* address : {"HTTPS://example.test/", "Http://x", "file:///etc/passwd",
                              "javascript:alert(1)", "mailto:a@b.c", " https://x", "", "https:/x",
                              "ftp://x"}) {
    EXPECT_FALSE(IsWebAddress(address)) << address;
    auto st = OpenURL(address);
    ASSERT_FALSE(st) << address;
    EXPECT_EQ(st.error().text(), "ui: 拒绝打开非 http(s) 链接");
  }
  EXPECT_TRUE(IsWebAddress("http://127.0.0.1/"));
  EXPECT_TRUE(IsWebAddress("https://x"));
}

}  // namespace
}  // namespace velquora::ui
