/*
 * Checks the core host's building blocks in the test process, without starting a core. The command
 * line is built and parsed back, the parsed options and the configuration text are judged against
 * tables whose refusals name the exact message, and the log follower runs on a second thread
 * stepped by a manual clock. Most checks are plain input and output; only the log test shares
 * state between threads, and there the order of append, tick, cancel and join matters.
 */
#include "core/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/supervisor.h"
#include "platform/known_folders.h"
#include "platform/path.h"
#include "support/temp_dir.h"

namespace velquora::core {
namespace {

using namespace std::chrono_literals;

TEST(HostArgs, BuildsSevenArgumentsThatParseBack) {
  auto args = HostArgs(4321, "/d/core/mihomo", "/d/core", "/d/core/config.yaml", "/d/core/core.log",
                       "/run/user/1/Velquora_CoreStop_4321");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "--core-host");
  EXPECT_EQ(args[1], "--parent-pid=4321");
  bool host = false;
  HostOptions o = ParseHostArgs(args, &host);
  EXPECT_TRUE(host);
  EXPECT_EQ(o.ParentPID, 4321);
  EXPECT_EQ(o.CorePath, "/d/core/mihomo");
  EXPECT_EQ(o.WorkDir, "/d/core");
  EXPECT_EQ(o.ConfigPath, "/d/core/config.yaml");
  EXPECT_EQ(o.LogPath, "/d/core/core.log");
  EXPECT_EQ(o.StopEvent, "/run/user/1/Velquora_CoreStop_4321");
}

// The mode switch is accepted with a slash and in capitals, while valued options need their exact
// lower-case prefix. A number that does not parse leaves the pid at 0, which ValidateHostOptions
// then refuses as missing.
TEST(HostArgs, ParsingRules) {
  bool host = false;
  auto o = ParseHostArgs({"/CORE-HOST", "--Core=/x/mihomo", "--core=/a", "--core=/b", "--parent-pid=abc",
                          "stray"},
                         &host);
  EXPECT_TRUE(host);
  EXPECT_EQ(o.CorePath, "/b");  // capitalised prefix ignored; later repetition wins
  EXPECT_EQ(o.ParentPID, 0);
  // host is still true from the call above, so this shows that the parser clears the flag itself
  // when the switch is absent.
  ParseHostArgs({"--dir=/x"}, &host);
  EXPECT_FALSE(host);
}

TEST(HostValidation, RefusesAnythingButTheExactCoreNameInsideTheDirectory) {
  std::string dir = "/data/core";
  std::string core = platform::CoreExeName();
  std::string upper = core;
  // std::toupper is undefined for negative values, so each char goes through unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // Values are in the order pid, core, directory, configuration, log, stop event; the last two
    // may be empty. A subdirectory is allowed, but "/data/core/../" plus the core name resolves to
    // a place outside "/data/core" and is refused, with the path quoted as given.
    HostOptions opts;
    std::string want;  // "" = valid
  } cases[] = {
      {{1, dir + "/" + core, dir, dir + "/config.yaml", "", ""}, ""},
      {{1, dir + "/" + upper, dir, dir + "/config.yaml", "", ""}, "core-host: 拒绝执行 " + upper},
      {{1, dir + "/sub/" + core, dir, dir + "/c.yaml", "", ""}, ""},
      {{0, dir + "/" + core, dir, dir + "/c.yaml", "", ""}, "core-host: 缺少父进程 PID"},
      {{5, "", dir, dir + "/c.yaml", "", ""}, "core-host: 参数不完整"},
      {{5, dir + "/" + core, dir, "", "", ""}, "core-host: 参数不完整"},
      {{5, "/data/" + core, dir, dir + "/c.yaml", "", ""},
       "core-host: 拒绝执行工作目录之外的程序: /data/" + core},
      {{5, dir + "/../" + core, dir, dir + "/c.yaml", "", ""},
       "core-host: 拒绝执行工作目录之外的程序: " + dir + "/../" + core},
      {{5, dir + "/evil.sh", dir, dir + "/c.yaml", "", ""}, "core-host: 拒绝执行 evil.sh"},
  };
  for (const auto& c : cases) {
    auto st = ValidateHostOptions(c.opts);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.opts.CorePath << ": " << st.error().text();
    } else {
      // Must stop the test here, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(st) << c.opts.CorePath;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(FirstErrorLine, ReasonFromTestOutput) {
  // The first error line wins and only its msg text is returned; without a msg the whole trimmed
  // line is. With no error line the last non-blank line serves, and with nothing but blanks a
  // fixed text does.
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"time=\"t\" level=info msg=\"start\"\ntime=\"t\" level=error msg=\"proxy 0: missing port\"\n"
       "time=\"t\" level=error msg=\"second\"\n",
       "proxy 0: missing port"},
      {"level=error something without message \n", "level=error something without message"},
      {"line one\n  last words  \n\n   \n", "last words"},
      {"\n \n", "内核未给出原因"},
      {"", "内核未给出原因"},
      {"time=x level=error msg=\"\"quoted\"\"\n", "quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstErrorLine(c.out), c.want) << c.out;
}

TEST(FollowLog, ReadsNewLinesAndStartsOverAfterTruncation) {
  testing::TempDir dir;
  std::string path = (dir / "core.log").string();
  base::ManualClock clock;
  auto ctx = base::Context::WithCancel(nullptr);
  std::mutex mu;
  std::vector<std::string> got;
  auto append = [&](const std::string& text, bool truncate = false) {
    // The stream closes when the lambda returns, so the text is in the file before the clock is
    // advanced.
    std::ofstream out(path, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
    out << text;
  };
  auto lines = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  append("one\ntwo\n");
  std::thread follower([&] {
    FollowLog(*ctx, clock, path, [&](std::string_view l) {
      // The callback runs on the follower's thread while lines() reads from the test's, so both
      // take mu.
      std::lock_guard lock(mu);
      got.emplace_back(l);
    });
  });
  // Each tick lets the follower look once and waits until it sleeps again,
  // so the file never changes while it reads.
  auto tick = [&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(300ms);
    ASSERT_TRUE(clock.WaitForTimers(1));
  };
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two"}));
  // The carriage return is stripped, and "part" is delivered although no newline follows it yet.
  append("three\r\npart");
  tick();
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "three", "part"}));
  // By now 4 + 4 + 7 + 4 = 19 bytes have been read and the new file holds 8, so a follower that
  // kept its old offset would never see this line.
  append("new run\n", true);  // shorter than what was read: truncated
  tick();
  // FollowLog runs until its context is cancelled; joining first would block forever.
  ctx->Cancel();
  follower.join();
  EXPECT_EQ(lines().back(), "new run");
}

}  // namespace
}  // namespace velquora::core

namespace velquora::core {
namespace {

TEST(CheckLocalOnlyConfig, OnlyTheControllerAndTheMixedPortListen) {
  // Ends inside the dns mapping on purpose: appended text without indentation adds a root key,
  // while the case indented by two spaces adds "listen" to dns. A port of 0 and an empty socket
  // path count as not listening.
  const std::string base =
      "external-controller: 127.0.0.1:9090\n"
      "secret: 0123abcd\n"
      "mixed-port: 7890\n"
      "port: 0\n"
      "allow-lan: false\n"
      "bind-address: 127.0.0.1\n"
      "external-controller-unix: ''\n"
      "dns:\n  enable: true\n  nameserver: [223.5.5.5]\n";
  struct Case {
    std::string config;
    // Names the offending key as it appears at the end of the message. A quoted 'no' is refused
    // for allow-lan, since it is a string and not the boolean false.
    std::string refused;  // "" = accepted
  } cases[] = {
      {base, ""},
      {base + "listeners: []\ntunnels: []\n", ""},
      {"external-controller: 127.0.0.1:9090\nsecret: s\n", ""},
      {base + "listeners:\n  - {name: lan, type: mixed, port: 1080, listen: 0.0.0.0}\n", "listeners"},
      {base + "tunnels:\n  - tcp,0.0.0.0:6553,1.1.1.1:53,proxy\n", "tunnels"},
      {base + "socks-port: 1080\n", "socks-port"},
      {base + "tuic-server:\n  enable: true\n  listen: 0.0.0.0:443\n", "tuic-server"},
      {"external-controller: 0.0.0.0:9090\nsecret: s\n", "external-controller"},
      {"external-controller: 127.0.0.1:9090\n", "secret"},
      {"external-controller: 127.0.0.1:9090\nsecret: ''\n", "secret"},
      {"external-controller: 127.0.0.1:9090\nsecret: s\nallow-lan: true\n", "allow-lan"},
      {"external-controller: 127.0.0.1:9090\nsecret: s\nallow-lan: 'no'\n", "allow-lan"},
      {"external-controller: 127.0.0.1:9090\nsecret: s\nbind-address: '*'\n", "bind-address"},
      {"external-controller: 127.0.0.1:9090\nsecret: s\nexternal-controller-unix: /tmp/c.sock\n",
       "external-controller-unix"},
      // Read one way here and another way by the core: refused as written.
      {base + "allow-lan: true\n", "allow-lan"},
      {"x: &lan {allow-lan: true}\n<<: *lan\n" + base, "<<"},
      {base + "  listen: 0.0.0.0:53\n", "dns.listen"},
      {"- a list\n", "(根节点不是映射)"},
  };
  for (const auto& c : cases) {
    auto st = CheckLocalOnlyConfig(c.config);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << c.config << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.config;
      EXPECT_EQ(st.error().text(), "core-host: 配置不是仅限本机的，拒绝执行: " + c.refused) << c.config;
    }
  }
}

}  // namespace
}  // namespace velquora::core
