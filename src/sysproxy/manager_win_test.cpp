// The manager over the real registry store (run under Wine in CI).
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "support/temp_dir.h"
#include "sysproxy/manager.h"

namespace velquora::sysproxy {
namespace {

TEST(ManagerOnRegistry, SwitchesAndRestoresTheUserInternetSettings) {
  testing::TempDir dir;
  std::string state = (dir / "sysproxy.json").string();
  auto store = platform::NewSystemProxySettingsStore();
  const Settings user{false, "http=proxy.corp:80;https=proxy.corp:443", "*.corp;<local>"};
  ASSERT_TRUE(store->Write(user).has_value());

  logging::CaptureForTest logs;
  auto m = Manager::New(state);
  ASSERT_TRUE(m->Enable(7890).has_value());
  EXPECT_EQ(m->Current().value(), (Settings{true, "127.0.0.1:7890", std::string(platform::kWindowsBypassList)}));

  // A crash here leaves the backup; a new manager (the next start or a
  // cleanup run) restores from it.
  auto next = Manager::New(state);
  auto restored = next->RecoverStale();
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(store->Read().value(), user);
  EXPECT_FALSE(logs.Contains("sysproxy: "));  // no operation failed on the way
}

}  // namespace
}  // namespace velquora::sysproxy
