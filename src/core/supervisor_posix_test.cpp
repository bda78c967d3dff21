// The supervisor against the stand-in core: real processes, real ports.
#include "core/supervisor.h"
#include "core/test_profiles.h"
#include "core/testhelper/ready_line.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bundle/bundle.h"
#include "core/api.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "support/proc_posix.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velquora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AllProcesses;
using testing::Alive;
using testing::CmdLine;
using testing::ParentOf;

// This profile carries its own mixed-port 7890 and Chinese names, so a start with it also
// exercises the rewriting to the attempt's ports.
constexpr const char* kProfile = test_profiles::kDownloaded;
constexpr const char* kRejected = test_profiles::kRejected;
using testhelper::ReadReadyLine;

// Polls every 10 ms and gives up after the limit, 5 s by default. A false result means the process
// was still alive at the end of it.
bool EventuallyGone(int pid, std::chrono::milliseconds limit = 5000ms) {
  return testing::WaitUntil([pid] { return !Alive(pid); }, limit, 10ms);
}

// Searches a snapshot of the kept lines for a substring. The output reaches the log
// asynchronously, so a caller expecting a line that may still be on its way wraps this in
// WaitUntil.
bool LogHas(Supervisor& sup, std::string_view text) {
  for (const auto& line : sup.RecentLog()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Hosts started for this core home (their arguments name it).
std::vector<int> HostsFor(const std::string& home) {
  std::vector<int> out;
  for (int pid : AllProcesses()) {
    std::string cmd = CmdLine(pid);
    // Arguments in the command line end with a NUL, so including it matches the whole argument: a
    // home /tmp/a does not match --dir=/tmp/ab. Alive comes last, to drop a process that ended
    // during the scan.
    if (cmd.find("--core-host") != std::string::npos &&
        cmd.find(std::string("--dir=") + home + '\0') != std::string::npos && Alive(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

// Cores started by a host for this core home.
std::vector<int> HostedCores(const std::string& home) {
  // A core is recognised only by its parent being a live host of this home. Once the host has
  // ended its core can no longer be found this way, so a test that watches a core end takes its
  // pid beforehand.
  std::vector<int> out;
  auto hosts = HostsFor(home);
  for (int pid : AllProcesses()) {
    int parent = ParentOf(pid);
    if (std::find(hosts.begin(), hosts.end(), parent) != hosts.end() && Alive(pid)) out.push_back(pid);
  }
  return out;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and so its own home with a freshly extracted core. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(bundle::Extract(home_.str(), "test"));
    core_ = (home_ / platform::CoreExeName()).string();
  }
  // All paths lie inside the temporary home. The tests hold the result in a local variable, so the
  // supervisor is destroyed before home_ is.
  std::unique_ptr<Supervisor> Make(SupervisorOptions opts = {}) {
    return std::make_unique<Supervisor>(
        SupervisorPaths{core_, home_.str(), (home_ / "config.yaml").string(),
                        (home_ / "geoip.metadb").string()},
        std::nullopt, std::move(opts));
  }
  std::string Config() { return testing::ReadFileOrEmpty(home_ / "config.yaml"); }
  // Keeps only the hex digits of the rest of the line, which drops spaces and quotes: secret:
  // "0a1f" gives 0a1f. With the key at 10 and the newline at 25, the text starts at 17 (7 is the
  // length of "secret:") and has 25 - 10 - 7 = 8 characters. Without a newline the count is huge
  // and substr stops at the end of the text.
  static std::string SecretIn(const std::string& config) {
    auto at = config.find("secret:");
    if (at == std::string::npos) return "";
    auto line = config.substr(at + 7, config.find('\n', at) - at - 7);
    std::string out;
    for (char c : line) {
      if (std::isxdigit(static_cast<unsigned char>(c))) out += c;
    }
    return out;
  }

  testing::TempDir home_;
  std::string core_;
};

TEST_F(SupervisorTest, StartsReadyWithFreshPortsAndSecretAndStops) {
  auto sup = Make();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  std::string last_secret;
  for (int run = 0; run < 2; ++run) {
    // Holds before the first start and again in the second run, where it shows that Stop left
    // nothing of the first endpoint behind.
    EXPECT_EQ(sup->Endpoint(), std::make_pair(0, std::string()));
    ASSERT_TRUE(sup->Start(*ctx, kProfile, {})) << run;
    auto [port, secret] = sup->Endpoint();
    EXPECT_NE(port, 0);
    EXPECT_NE(sup->MixedPort(), 0);
    EXPECT_NE(sup->MixedPort(), port);
    // 48 lower-case hex digits, that is 24 bytes. The comparison with config.yaml below shows that
    // the core was given the same secret that Endpoint hands out.
    EXPECT_EQ(secret.size(), 48u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(SecretIn(Config()), secret);
    EXPECT_NE(secret, last_secret);
    last_secret = secret;
    EXPECT_TRUE(sup->Running());

    API api("http://127.0.0.1:1/generate_204");
    // The query uses exactly what Endpoint returned, so an answer proves that port and secret
    // belong to the running core. The mixed port is then compared with the core's own view of it.
    api.SetEndpoint(port, secret);
    auto cfg = api.GetConfigs(*ctx);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->MixedPort, sup->MixedPort());
    EXPECT_TRUE(platform::ProbeLoopbackPort(sup->MixedPort(), 1000ms));

    // A second Start does not replace a running core, it is refused. The core from the first call
    // is the one whose pid is taken and stopped below.
    auto again = sup->Start(*ctx, kProfile, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "core: 内核已在运行");

    // Must be read before Stop, since CorePid returns 0 once there is no core.
    int pid = sup->CorePid();
    sup->Stop();
    EXPECT_FALSE(sup->Running());
    EXPECT_EQ(sup->Endpoint(), std::make_pair(0, std::string()));
    EXPECT_TRUE(EventuallyGone(pid));
  }
  // The kept output outlives Stop, so it can still be read for diagnostics when no core runs.
  EXPECT_FALSE(sup->RecentLog().empty());
}

TEST_F(SupervisorTest, RejectedProfileRunsOneCheckAndNoCore) {
  auto sup = Make();
  logging::CaptureForTest cap;
  auto st = sup->Start(*base::Context::Background(), kRejected, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrConfigRejected()));
  // rfind with position 0 compares only at the start, so this is a prefix test. The core's reason
  // follows the prefix, and the next check makes sure it is the bare message and not the raw log
  // line with its level= field.
  EXPECT_EQ(st.error().text().rfind("core: 内核拒绝了这份配置: ", 0), 0u) << st.error().text();
  EXPECT_EQ(st.error().text().find("level="), std::string::npos) << st.error().text();
  EXPECT_FALSE(sup->Running());
  // New ports cannot cure a refused profile, so the retry message must not appear.
  EXPECT_FALSE(cap.Contains("换一组端口重试"));

  // A profile of nothing but white space counts as empty and yields the same error kind as one the
  // core refuses, with its own reason in the text.
  auto empty = sup->Start(*base::Context::Background(), "  \n", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrConfigRejected()));
  EXPECT_EQ(empty.error().text(), "core: 内核拒绝了这份配置: core: 订阅配置为空");
}

// The caller giving up while the core checks the profile is not a refusal:
// the check is killed, and the caller gets its own reason back at once,
// without further attempts and without a core.
TEST_F(SupervisorTest, CheckCutShortByTheCallerReturnsTheCallersReason) {
  std::string started = (home_ / "checking").string();
  // Replaces the core with a script that adds one line per run, so the file doubles as a run
  // counter. The exec turns the shell itself into sleep; without it, killing the shell would leave
  // the sleep behind as an orphan.
  testing::WriteFileRaw(core_, "#!/bin/sh\necho x >> '" + started + "'\nexec sleep 60\n");
  fs::permissions(core_, fs::perms(0755));
  auto sup = Make();
  logging::CaptureForTest cap;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // The whole line, not just the file: ">>" creates the file before echo
    // writes, and a cancel in between would leave it empty.
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ReadFileOrEmpty(started) == "x\n"; }));
    // Runs even if the wait above failed, because EXPECT does not return. Start is therefore
    // released in either case instead of sitting out the script's sleep.
    ctx->Cancel();
  });
  auto st = sup->Start(*ctx, kProfile, {});
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable would terminate the whole program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::Canceled())) << st.error().text();
  EXPECT_FALSE(base::Is(st.error(), ErrConfigRejected())) << st.error().text();
  EXPECT_EQ(testing::ReadFileOrEmpty(started), "x\n");  // one check, no retry
  EXPECT_FALSE(cap.Contains("换一组端口重试"));
  EXPECT_FALSE(sup->Running());
}

TEST_F(SupervisorTest, CoreExitingByItselfClearsTheEndpoint) {
  auto sup = Make();
  ASSERT_TRUE(sup->Start(*base::Context::Background(), kProfile, {}));
  int pid = sup->CorePid();
  // Guards the kill below, since kill with pid 0 would signal the test's entire process group.
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  // Nobody called Stop, so the state changes only when the supervisor notices the exit in the
  // background; hence the wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return !sup->Running(); }, 5s));
  EXPECT_EQ(sup->Endpoint(), std::make_pair(0, std::string()));
  sup->Stop();  // nothing to do, returns at once
}

// Another program's web server: answers every request "404 Not Found", as
// any HTTP service would for the controller's paths.
class StrangersServer {
 public:
  explicit StrangersServer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~StrangersServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

// A port picked as free can be taken by another program before the core
// binds it. That attempt fails and the next one, on other ports, succeeds:
// the endpoint handed out is always the core's own controller, never the
// other program's listener on the port the core could not have.
TEST_F(SupervisorTest, StolenPortFailsOneAttemptAndTheNextSucceeds) {
  struct Case {
    const char* name;
    bool controller;  // which of the attempt's ports is taken
  };
  for (const Case& c : {Case{"the mixed port", false}, Case{"the controller's port", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StrangersServer> stranger;
    int stolen = 0;
    SupervisorOptions opts;
    opts.before_launch = [&](int controller, int mixed) {
      if (stranger) return;
      stolen = c.controller ? controller : mixed;
      stranger = std::make_unique<StrangersServer>(stolen);
      ASSERT_TRUE(stranger->bound());
    };
    auto sup = Make(opts);
    logging::CaptureForTest cap;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto st = sup->Start(*ctx, kProfile, {});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(cap.Contains("内核启动未成功，换一组端口重试"));
    auto [port, secret] = sup->Endpoint();
    EXPECT_NE(port, stolen);
    EXPECT_NE(sup->MixedPort(), stolen);
    API api("http://127.0.0.1:1/generate_204");
    api.SetEndpoint(port, secret);
    auto cfg = api.GetConfigs(*ctx);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->MixedPort, sup->MixedPort());
    sup->Stop();
  }
}

// A port another program takes between the pick and the configuration check
// makes the check refuse the configuration; that refusal is the port's, not
// the profile's, so the next attempt runs with new ports.
TEST_F(SupervisorTest, PortTakenBeforeTheCheckIsRetriedNotRejected) {
  struct Case {
    const char* name;
    int taken_pick;  // which pick of the first attempt hands out the taken port
  } cases[] = {{"controller", 1}, {"mixed", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int taken = ntohs(a.sin_port);

    int picks = 0;
    SupervisorOptions opts;
    opts.free_port = [&]() -> base::Result<int> {
      if (++picks == c.taken_pick) return taken;
      return platform::FreeLoopbackPort();
    };
    auto sup = Make(opts);
    logging::CaptureForTest cap;
    auto st = sup->Start(*base::Context::WithTimeout(base::Context::Background(), 60s), kProfile, {});
    close(held);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(cap.Contains("检查配置时端口已被其他程序占用")) << c.name;
    EXPECT_TRUE(cap.Contains("内核启动未成功，换一组端口重试"));
    EXPECT_NE(sup->MixedPort(), taken);
    EXPECT_NE(sup->Endpoint().first, taken);
    sup->Stop();
  }
}

TEST_F(SupervisorTest, KilledClientLeavesNoCoreBehind) {
  std::string profile = (home_ / "profile.yaml").string();
  testing::WriteFileRaw(profile, kProfile);
  for (int round = 0; round < 20; ++round) {
    platform::ProcessOptions launch;
    launch.exe = VQ_CORE_HELPER;
    // The client is a separate process, because its death must be real: neither Stop nor the
    // supervisor's destructor gets to run in it.
    launch.args = {"supervise", core_, home_.str(), profile};
    auto client = platform::StartProcess(launch);
    ASSERT_TRUE(client);
    std::string ready = ReadReadyLine(**client);
    ASSERT_FALSE(ready.empty());
    // Skips the six characters of "ready "; stoi then stops at the next space, so "ready 4711
    // 35001" gives 4711.
    int core_pid = std::stoi(ready.substr(6));
    ASSERT_TRUE(Alive(core_pid));
    ASSERT_TRUE((*client)->Kill());
    (void)(*client)->Wait();
    EXPECT_TRUE(EventuallyGone(core_pid)) << "round " << round;
  }
}

TEST_F(SupervisorTest, ElevatedHostStopsWithTheEventAndWithItsParent) {
  SupervisorOptions opts;
  opts.elevator = platform::NewUnelevatedLauncher();
  // Left empty, this would mean the running executable, which here is the test program; the helper
  // is the one that understands the host arguments.
  opts.host_exe = VQ_CORE_HELPER;
  auto sup = Make(opts);
  StartOptions start;
  start.TUN = DefaultTUNOptions();
  ASSERT_TRUE(sup->Start(*base::Context::WithTimeout(base::Context::Background(), 30s), kProfile, start));
  EXPECT_TRUE(sup->Running());
  // Taken while the host is alive, because the core is found through its parent.
  auto cores = HostedCores(home_.str());
  ASSERT_EQ(cores.size(), 1u);
  // The client's tail reads what the core writes into core.log.
  EXPECT_TRUE(testing::WaitUntil([&] { return LogHas(*sup, "Initial configuration complete"); }));

  logging::CaptureForTest cap;
  auto t0 = std::chrono::steady_clock::now();
  sup->Stop();
  EXPECT_TRUE(cap.Contains("提权内核已停止"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(EventuallyGone(cores[0]));
  EXPECT_FALSE(sup->Running());

  // Killing the client ends host and core through the parent watch.
  std::string profile = (home_ / "profile.yaml").string();
  testing::WriteFileRaw(profile, kProfile);
  platform::ProcessOptions launch;
  launch.exe = VQ_CORE_HELPER;
  // With "tun" the helper reports pid 0 for the core, so the ready line only marks the moment and
  // the pid comes from HostedCores.
  launch.args = {"supervise", core_, home_.str(), profile, "tun"};
  auto client = platform::StartProcess(launch);
  ASSERT_TRUE(client);
  ASSERT_FALSE(ReadReadyLine(**client).empty());
  cores = HostedCores(home_.str());
  ASSERT_EQ(cores.size(), 1u);
  ASSERT_TRUE((*client)->Kill());
  (void)(*client)->Wait();
  EXPECT_TRUE(EventuallyGone(cores[0]));
  EXPECT_FALSE(testing::ReadFileOrEmpty(home_ / "core.log").empty());
}

TEST_F(SupervisorTest, StopLetsTheCoreShutDownGracefully) {
  auto sup = Make();
  ASSERT_TRUE(sup->Start(*base::Context::Background(), kProfile, {}));
  int pid = sup->CorePid();
  logging::CaptureForTest cap;
  sup->Stop();
  EXPECT_TRUE(EventuallyGone(pid));
  // The core saw the request (SIGTERM) and shut down by itself; the reaper
  // records an asked-for exit at info, not as a failure.
  EXPECT_TRUE(testing::WaitUntil([&] { return LogHas(*sup, "received signal, shutting down"); }));
  EXPECT_TRUE(cap.Contains("内核进程已退出"));
  // Goes through every captured line, as the exit message may appear beside others: the exit
  // itself must not be a warning, and no line may mention an exit status.
  for (const auto& line : cap.Lines()) {
    if (line.find("内核进程已退出") != std::string::npos) {
      EXPECT_EQ(line.find("level=WARN"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("exit status"), std::string::npos) << line;
  }
}

TEST_F(SupervisorTest, ClientKilledAsTheHostAppearsLeavesNoCore) {
  std::string profile = (home_ / "profile.yaml").string();
  testing::WriteFileRaw(profile, kProfile);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    platform::ProcessOptions launch;
    launch.exe = VQ_CORE_HELPER;
    launch.args = {"supervise", core_, home_.str(), profile, "tun"};
    launch.output = platform::ProcessOptions::Output::Null;
    auto client = platform::StartProcess(launch);
    ASSERT_TRUE(client);
    // Kill the client the moment its host process exists.
    std::vector<int> hosts;
    testing::WaitUntil([&] { return !(hosts = HostsFor(home_.str())).empty(); }, 20s, 0ms);
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_TRUE((*client)->Kill());
    (void)(*client)->Wait();
    EXPECT_TRUE(EventuallyGone(hosts[0]));
    EXPECT_TRUE(HostedCores(home_.str()).empty());
    if (Alive(hosts[0])) kill(hosts[0], SIGKILL);
  }
}

// A stand-in for pkexec: counts the prompts, waits for the test's answer
// (kept for later prompts), then behaves as pkexec does for it.
class FakePkexec {
 public:
  // Each run appends a line to "asked" and then blocks until "answer" exists. Approval runs the
  // given command in the same process through exec, so its pid stays that of the launched one. The
  // codes follow pkexec: 126 for a dismissed dialog, 127 for a refused authorisation.
  FakePkexec() {
    std::string asked = (dir_ / "asked").string(), answer = (dir_ / "answer").string();
    testing::WriteFileRaw(dir_ / "pkexec", "#!/bin/sh\necho x >> '" + asked + "'\n"
                                           "while [ ! -f '" + answer + "' ]; do sleep 0.01; done\n"
                                           "case $(cat '" + answer + "') in\n"
                                           "  approve) exec \"$@\" ;;\n"
                                           "  cancel) exit 126 ;;\n"
                                           "  deny) echo 'Not authorized' >&2; exit 127 ;;\n"
                                           "esac\n");
    fs::permissions(dir_ / "pkexec", fs::perms(0755));
  }
  std::string path() const { return dir_.str(); }
  // One line per prompt; a file that does not exist yet reads as empty and counts as 0.
  int Prompts() {
    std::string text = testing::ReadFileOrEmpty(dir_ / "asked");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  bool WaitPrompt() {
    return testing::WaitUntil([&] { return Prompts() > 0; }, 20s, 10ms);
  }
  void Answer(const std::string& a) { testing::WriteFileRaw(dir_ / "answer", a); }

 private:
  testing::TempDir dir_;
};

TEST_F(SupervisorTest, ElevationWaitsForTheUsersAnswer) {
  struct Case {
    const char* answer;
    const base::Error* want;  // null: started
    int prompts;
  } cases[] = {{"approve", nullptr, 1}, {"cancel", &ErrElevationCanceled(), 3},
               {"deny", &ErrElevationUnavailable(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakePkexec pkexec;
    base::ManualClock clock;
    SupervisorOptions opts;
    opts.elevator = platform::NewPkexecElevator(pkexec.path());
    opts.host_exe = VQ_CORE_HELPER;
    opts.clock = &clock;
    auto sup = Make(opts);
    StartOptions start;
    start.TUN = DefaultTUNOptions();
    std::atomic<bool> done = false;
    base::Status st = base::Ok();
    std::thread starter([&] {
      st = sup->Start(*base::Context::Background(), kProfile, start);
      done = true;
    });
    ASSERT_TRUE(pkexec.WaitPrompt());
    // The user takes longer than the controller wait to type a password.
    clock.Advance(6s);
    pkexec.Answer(c.answer);
    // From here the clock keeps pace with real time, for the controller wait.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          clock.Advance(20ms);
          return done.load();
        },
        60s, 20ms));
    starter.join();
    EXPECT_EQ(pkexec.Prompts(), c.prompts);
    if (c.want) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().text();
      EXPECT_FALSE(sup->Running());
      EXPECT_TRUE(HostsFor(home_.str()).empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(sup->Running());
    EXPECT_EQ(HostedCores(home_.str()).size(), 1u);
    std::thread stopper([&] { sup->Stop(); });
    stopper.join();
    EXPECT_FALSE(sup->Running());
  }
}

}  // namespace
}  // namespace velquora::core
