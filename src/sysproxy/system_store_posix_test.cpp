// The manager over the desktop's store on a system without the proxy schema.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "sysproxy/manager.h"

namespace velquora::sysproxy {
namespace {

using ::testing::StartsWith;

// Creating the store succeeds even without the schema; the error first appears when settings are
// read. Enable reads before it saves or writes, so it stops with no backup file and active_ still
// false, and Current fails on the same kind of read.
TEST(ManagerOnDesktop, MissingSchemaFailsClearlyAndChangesNothing) {
  testing::TempDir dir;
  std::string state = (dir / "sysproxy.json").string();
  auto m = Manager::NewWithStore(
      platform::NewSystemProxySettingsStore({.gsettings_schema = "org.example.velquora.absent"}),
      state);
  auto st = m->Enable(7890);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(),
              StartsWith("sysproxy: 读取当前系统代理设置失败: 系统没有 GSettings 架构 "
                         "org.example.velquora.absent"));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_FALSE(m->Active());
  auto current = m->Current();
  EXPECT_FALSE(current.has_value());
}

}  // namespace
}  // namespace velquora::sysproxy
