// The Linux adapter's own failure texts (the texts both platforms share are
// in connect_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/internal.h"

namespace velquora::app {
namespace {

TEST(TUNFailureReasonPosixTest, LinuxTextsAreRecognised) {
  const std::pair<std::string, std::string> cases[] = {
      {"Start TUN listening error: open /dev/net/tun: operation not permitted",
       "创建虚拟网卡被拒绝，需要管理员权限。请在弹出授权时选择「是」"},
      {"Start TUN listening error: file exists",
       "检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除"},
      {"Start TUN listening error: configure tun interface: device or resource busy",
       "检测到上次残留的虚拟网卡尚未释放。请等待十几秒后重试；若反复出现，重启电脑可清除"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(TUNFailureReasonOf({line}), want) << line;
}

}  // namespace
}  // namespace velquora::app
