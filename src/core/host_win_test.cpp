// The real velquora.exe in core-host mode on Windows (under Wine here),
// started the way the supervisor starts it, with the test process as its
// client: it runs the payload's stand-in core and ends, with the core, when
// the named stop event is set.
#include "core/host.h"
#include "core/host_test_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/api.h"
#include "platform/elevation.h"
#include "platform/host_files.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/stop_event.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velquora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileOrEmpty;
using testing::WriteFileRaw;

// Tells whether something answers on the loopback port, giving the probe 300 ms.
bool Accepts(int port) { return platform::ProbeLoopbackPort(port, 300ms).has_value(); }

class HostWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareHostHome(home_, files_));
    core_ = files_.core;
    config_ = files_.config;
    log_ = files_.log;
    port_ = files_.port;
    mixed_ = files_.mixed;
    auto name = platform::StopEventName(platform::CurrentProcessId());
    ASSERT_TRUE(name);
    stop_ = *name;
  }

  base::Result<std::unique_ptr<platform::ElevatedProcess>> Launch() {
    auto args = HostArgs(platform::CurrentProcessId(), core_, home_.str(), config_, log_, stop_);
    return platform::NewUnelevatedLauncher()->Launch(*base::Context::WithTimeout(base::Context::Background(), 60s),
                                                     VQ_VELQUORA_EXE, args, kHostReadyLine);
  }

  // Launches the host and waits until its core reports its controller on
  // port_ (new ports when another program took one first).
  base::Result<std::unique_ptr<platform::ElevatedProcess>> LaunchListening() {
    auto host = core::LaunchListening(files_, [&] { return Launch(); });
    port_ = files_.port;
    mixed_ = files_.mixed;
    return host;
  }

  testing::TempDir home_;
  HostHome files_;
  std::string core_, config_, log_, stop_;
  int port_ = 0, mixed_ = 0;
};

TEST_F(HostWinTest, RunsThePayloadCoreUntilTheStopEventIsSet) {
  auto ev = platform::CreateOrOpenStopEvent(stop_);
  ASSERT_TRUE(ev) << ev.error().text();
  auto host = LaunchListening();
  ASSERT_TRUE(host) << host.error().text();
  ASSERT_TRUE(testing::WaitUntil([&] { return Accepts(port_); }, 20s, 50ms)) << ReadFileOrEmpty(log_);
  // It is our configuration's core: the controller takes our secret and
  // reports our mixed port.
  API api("http://127.0.0.1:1/generate_204");
  api.SetEndpoint(port_, "s3cret");
  auto cfg = api.GetConfigs(*base::Context::WithTimeout(base::Context::Background(), 20s));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->MixedPort, mixed_);
  EXPECT_TRUE((*host)->Running());

  ASSERT_TRUE((*ev)->Set());
  EXPECT_TRUE((*host)->WaitFor(10s));
  EXPECT_TRUE(testing::WaitUntil([&] { return !Accepts(port_) && !Accepts(mixed_); }, 10s, 50ms));
}

// The file keeps the expected name and place, so the name and directory rules cannot catch it;
// only the check of its content can.
TEST_F(HostWinTest, SwappedCoreIsRefusedAndNothingRuns) {
  fs::remove(core_);
  WriteFileRaw(core_, "MZ not the payload");
  auto host = Launch();
  ASSERT_FALSE(host);
  // Searched for within the text, because the launcher's error may carry more than the host's own
  // message.
  EXPECT_NE(host.error().text().find("core-host: 内核校验失败，拒绝执行: " + core_), std::string::npos)
      << host.error().text();
  EXPECT_FALSE(Accepts(port_));
}

}  // namespace
}  // namespace velquora::core
