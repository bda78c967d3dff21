// The supervisor's Windows path against the Windows stand-in core (run under
// Wine here): the core extracted from the payload, started directly as a
// hidden child in a job object, and gone when its client is killed.
#include "core/supervisor.h"
#include "core/test_profiles.h"
#include "core/testhelper/ready_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bundle/bundle.h"
#include "core/api.h"
#include "core/errors.h"
#include "logging/logging.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/temp_dir.h"

namespace velquora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProfile = test_profiles::kDownloaded;
constexpr const char* kRejected = test_profiles::kRejected;
using testhelper::ReadReadyLine;

// True once the process with this ID has ended (or cannot be opened any
// more because it has). Bounded for a process that should end at once.
bool EventuallyGone(int pid) {
  auto watch = platform::WatchProcess(pid);
  if (!watch) return true;
  return (*watch)->Wait(*base::Context::WithTimeout(base::Context::Background(), 20s));
}

bool Alive(int pid) {
  auto watch = platform::WatchProcess(pid);
  return watch && !(*watch)->Wait(*base::Context::WithTimeout(base::Context::Background(), 0ms));
}

class SupervisorWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bundle::Extract(home_.str(), "test"));
    core_ = (home_ / platform::CoreExeName()).string();
  }
  std::unique_ptr<Supervisor> Make(SupervisorOptions opts = {}) {
    return std::make_unique<Supervisor>(SupervisorPaths{core_, home_.str(), (home_ / "config.yaml").string(),
                                                        (home_ / "geoip.metadb").string()},
                                        std::nullopt, std::move(opts));
  }

  testing::TempDir home_;
  std::string core_;
};

TEST_F(SupervisorWinTest, PayloadCoreStartsAnswersRestartsAndStops) {
  // The payload's core is a Windows program under the bundle's name.
  EXPECT_EQ(platform::CoreExeName(), "mihomo.exe");
  EXPECT_EQ(testing::ReadFileOrEmpty(core_).substr(0, 2), "MZ");

  auto sup = Make();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  std::string last_secret;
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(sup->Start(*ctx, kProfile, {})) << run;
    auto [port, secret] = sup->Endpoint();
    ASSERT_NE(port, 0);
    EXPECT_NE(secret, last_secret);
    last_secret = secret;

    API api("http://127.0.0.1:1/generate_204");
    api.SetEndpoint(port, secret);
    auto cfg = api.GetConfigs(*ctx);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->MixedPort, sup->MixedPort());
    EXPECT_TRUE(platform::ProbeLoopbackPort(sup->MixedPort(), 1000ms));
    // The controller really drives the core: a selection sticks.
    ASSERT_TRUE(api.Select(*ctx, "节点选择", "DIRECT"));
    auto group = api.MainGroup(*ctx);
    ASSERT_TRUE(group && *group) << (group ? "no group" : group.error().text());
    EXPECT_EQ((*group)->Now, "DIRECT");

    int pid = sup->CorePid();
    ASSERT_GT(pid, 0);
    sup->Stop();
    EXPECT_FALSE(sup->Running());
    EXPECT_TRUE(EventuallyGone(pid)) << run;
    EXPECT_FALSE(platform::ProbeLoopbackPort(port, 1000ms)) << run;
  }
}

// A port another program listens on when the configuration check binds it:
// the check's refusal is the port's, not the profile's, and the next attempt
// runs with new ports. The core reports the system's text for the error, or
// only its number where the system has no text for it (as under Wine).
TEST_F(SupervisorWinTest, PortTakenBeforeTheCheckIsRetriedNotRejected) {
  auto held = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(held) << held.error().text();
  const int taken = (*held)->Port();
  int picks = 0;
  SupervisorOptions opts;
  opts.free_port = [&]() -> base::Result<int> {
    if (++picks == 1) return taken;  // the controller's port of the first attempt
    return platform::FreeLoopbackPort();
  };
  auto sup = Make(opts);
  logging::CaptureForTest cap;
  auto st = sup->Start(*base::Context::WithTimeout(base::Context::Background(), 60s), kProfile, {});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(cap.Contains("检查配置时端口已被其他程序占用"));
  EXPECT_NE(sup->Endpoint().first, taken);
  sup->Stop();
}

TEST_F(SupervisorWinTest, RejectedProfileGivesTheCoresReasonAndNoCore) {
  auto sup = Make();
  auto st = sup->Start(*base::Context::Background(), kRejected, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrConfigRejected()));
  EXPECT_EQ(st.error().text().rfind("core: 内核拒绝了这份配置: ", 0), 0u) << st.error().text();
  EXPECT_NE(st.error().text().find("nobody"), std::string::npos) << st.error().text();
  EXPECT_FALSE(sup->Running());
  EXPECT_EQ(sup->CorePid(), 0);
}

TEST_F(SupervisorWinTest, CoreEndingByItselfClearsTheEndpoint) {
  auto sup = Make();
  ASSERT_TRUE(sup->Start(*base::Context::WithTimeout(base::Context::Background(), 60s), kProfile, {}));
  platform::ProcessOptions kill;
  kill.exe = "C:\\windows\\system32\\taskkill.exe";
  kill.args = {"/F", "/PID", std::to_string(sup->CorePid())};
  auto killed = platform::RunProcess(*base::Context::WithTimeout(base::Context::Background(), 20s), kill);
  ASSERT_TRUE(killed) << killed.error().text();
  auto ended = base::Context::WithTimeout(base::Context::Background(), 20s);
  while (sup->Running() && !ended->Done()) ended->Wait(10ms);
  EXPECT_FALSE(sup->Running());
  EXPECT_EQ(sup->Endpoint(), std::make_pair(0, std::string()));
  sup->Stop();
}

TEST_F(SupervisorWinTest, KilledClientLeavesNoCoreBehind) {
  std::string profile = (home_ / "profile.yaml").string();
  testing::WriteFileRaw(profile, kProfile);
  for (int round = 0; round < 3; ++round) {
    platform::ProcessOptions launch;
    launch.exe = VQ_CORE_HELPER;
    launch.args = {"supervise", core_, home_.str(), profile};
    auto client = platform::StartProcess(launch);
    ASSERT_TRUE(client);
    std::string ready = ReadReadyLine(**client);
    ASSERT_FALSE(ready.empty());
    int core_pid = std::stoi(ready.substr(6));
    ASSERT_TRUE(Alive(core_pid)) << round;
    ASSERT_TRUE((*client)->Kill());  // TerminateProcess: no clean-up of its own runs
    (void)(*client)->Wait();
    EXPECT_TRUE(EventuallyGone(core_pid)) << "round " << round;
  }
}

// With the virtual adapter the core runs under the host (here unelevated,
// the helper itself in host mode); killing the client ends the host through
// its watch on the parent, and the host's job object ends the core.
TEST_F(SupervisorWinTest, KilledClientEndsTheHostedCoreThroughTheParentWatch) {
  std::string profile = (home_ / "profile.yaml").string();
  testing::WriteFileRaw(profile, kProfile);
  platform::ProcessOptions launch;
  launch.exe = VQ_CORE_HELPER;
  launch.args = {"supervise", core_, home_.str(), profile, "tun"};
  auto client = platform::StartProcess(launch);
  ASSERT_TRUE(client);
  std::string ready = ReadReadyLine(**client);
  ASSERT_FALSE(ready.empty());
  int port = std::stoi(ready.substr(ready.rfind(' ') + 1));
  ASSERT_GT(port, 0);
  ASSERT_TRUE(platform::ProbeLoopbackPort(port, 1000ms));
  ASSERT_TRUE((*client)->Kill());
  (void)(*client)->Wait();
  auto ended = base::Context::WithTimeout(base::Context::Background(), 20s);
  while (platform::ProbeLoopbackPort(port, 300ms) && !ended->Done()) ended->Wait(50ms);
  EXPECT_FALSE(platform::ProbeLoopbackPort(port, 300ms));
}

}  // namespace
}  // namespace velquora::core
