// A process that switches the proxy can die at any moment - before, during or
// after its writes. Whatever it leaves behind, a new manager's RecoverStale
// must bring back exactly the settings from before its first Enable. This
// runs the real desktop store (GSettings' keyfile backend, which persists
// across processes without a session bus) in helper processes started from
// this test binary, and kills the switching helper with SIGKILL.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "sysproxy/manager.h"

namespace velquora::sysproxy {
namespace {

std::string Describe(const Settings& s) {
  return std::string(s.Enabled ? "1" : "0") + "|" + s.Server + "|" + s.Override + "|" + s.Mode +
         "|" + s.AutoConfigURL;
}

// The helper's side: what it does depends on VQ_SYSPROXY_HELPER.
//   seed     write the settings given in VQ_SYSPROXY_SEED_* to the store
//   switch   enable, re-enable with new ports, disable, ... until killed
//   recover  RecoverStale, then report the live settings
TEST(SysproxyCrashHelper, Run) {
  const char* role = std::getenv("VQ_SYSPROXY_HELPER");
  if (role == nullptr) GTEST_SKIP() << "runs only as a helper of the crash recovery test";
  std::string state = std::getenv("VQ_SYSPROXY_STATE");
  std::string out = std::getenv("VQ_SYSPROXY_OUT");
  std::string r = role;
  if (r == "seed") {
    std::string mode = std::getenv("VQ_SYSPROXY_SEED_MODE");
    Settings s{mode == "manual", std::getenv("VQ_SYSPROXY_SEED_SERVER"),
               std::getenv("VQ_SYSPROXY_SEED_OVERRIDE"), mode,
               std::getenv("VQ_SYSPROXY_SEED_URL")};
    auto st = platform::NewSystemProxySettingsStore()->Write(s);
    std::ofstream(out) << (st ? "ok" : "error: " + st.error().text());
  } else if (r == "switch") {
    auto m = Manager::New(state);
    std::ofstream(out) << "started";
    for (int i = 0;; ++i) {
      (void)m->Enable(20000 + i % 1000);
      if (i % 3 == 2) (void)m->Disable();
    }
  } else if (r == "recover") {
    auto m = Manager::New(state);
    auto restored = m->RecoverStale();
    auto live = platform::NewSystemProxySettingsStore()->Read();
    std::ostringstream o;
    if (!restored) o << "error: " << restored.error().text();
    else if (!live) o << "error: " << live.error().text();
    else o << Describe(*live);
    std::ofstream(out) << o.str();
  }
}

class Helper {
 public:
  Helper(const testing::TempDir& dir, std::string role,
         std::vector<std::pair<std::string, std::string>> extra = {})
      : out_((dir / ("out-" + role)).string()) {
    std::filesystem::remove(out_);
    platform::ProcessOptions launch;
    launch.exe = platform::ExecutablePath().value();
    launch.args = {"--gtest_filter=SysproxyCrashHelper.Run"};
    launch.output = platform::ProcessOptions::Output::Null;
    launch.env = {{"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"VQ_SYSPROXY_HELPER", role},
                {"VQ_SYSPROXY_STATE", (dir / "sysproxy.json").string()},
                {"VQ_SYSPROXY_OUT", out_}};
    launch.env.insert(launch.env.end(), extra.begin(), extra.end());
    auto p = platform::StartProcess(launch);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    if (p) proc_ = std::move(*p);
  }
  ~Helper() {
    if (proc_ && !proc_->Exited()) (void)proc_->Kill();
    if (proc_) (void)proc_->Wait();
  }
  std::string Finish() {
    if (proc_) (void)proc_->Wait();
    return testing::ReadFileOrEmpty(out_);
  }
  // Waits (at most 30 s) until the helper has written `text` to its output.
  bool AwaitOutput(const std::string& text) {
    return testing::WaitUntil([&] { return testing::ReadFileOrEmpty(out_) == text; },
                              std::chrono::seconds(30), std::chrono::milliseconds(1));
  }
  void Kill() {
    (void)proc_->Kill();
    (void)proc_->Wait();
  }

 private:
  std::string out_;
  std::unique_ptr<platform::Process> proc_;
};

TEST(SysproxyCrashRecovery, RecoverStaleRestoresTheOriginalAfterAKillAtAnyMoment) {
  std::mt19937 rng(std::random_device{}());
  bool killed_while_switched = false;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::TempDir dir;
    // The user's desktop in each of its modes; "auto" with its script.
    static constexpr const char* kModes[] = {"auto", "manual", "none"};
    std::string mode = kModes[run % 3];
    Settings original{mode == "manual", "proxy-" + std::to_string(run) + ".corp:3128",
                      "localhost;*.corp;10.0." + std::to_string(run) + ".0/24", mode,
                      mode == "auto" ? "http://wpad.corp/" + std::to_string(run) + ".pac" : ""};
    ASSERT_EQ(Helper(dir, "seed",
                     {{"VQ_SYSPROXY_SEED_MODE", original.Mode},
                      {"VQ_SYSPROXY_SEED_SERVER", original.Server},
                      {"VQ_SYSPROXY_SEED_OVERRIDE", original.Override},
                      {"VQ_SYSPROXY_SEED_URL", original.AutoConfigURL}})
                  .Finish(),
              "ok");

    {
      // Killed anywhere from before its first write to deep into its loop:
      // the kill point is found by watching the helper's progress (its
      // report, the backup of the original appearing and going away again
      // as it enables and disables), so that a slow start (sanitizers, a
      // loaded machine) cannot make every kill land before the first write.
      Helper switcher(dir, "switch");
      const auto backup = dir / "sysproxy.json";
      switch (run % 4) {
        case 0:  // as it starts
          break;
        case 1:  // about to switch
          EXPECT_TRUE(switcher.AwaitOutput("started"));
          break;
        case 2:  // the original just saved, the new settings on their way
          EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(backup); },
                                         std::chrono::seconds(30), std::chrono::milliseconds(0)));
          break;
        case 3: {  // after a random number of enable and disable rounds
          // Looks may miss a short absence, which only takes the kill deeper.
          int changes = 0, want = std::uniform_int_distribution<int>(1, 12)(rng);
          bool present = false;
          EXPECT_TRUE(testing::WaitUntil(
              [&] {
                bool now = std::filesystem::exists(backup);
                changes += now != present;
                present = now;
                return changes >= want;
              },
              std::chrono::seconds(30), std::chrono::milliseconds(0)));
          break;
        }
      }
      switcher.Kill();
    }
    killed_while_switched |= std::filesystem::exists(dir / "sysproxy.json");

    EXPECT_EQ(Helper(dir, "recover").Finish(), Describe(original));
    EXPECT_FALSE(std::filesystem::exists(dir / "sysproxy.json"));
  }
  // Otherwise every kill came before the first write and nothing was tested.
  EXPECT_TRUE(killed_while_switched);
}

}  // namespace
}  // namespace velquora::sysproxy
