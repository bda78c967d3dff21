// Launch and quit of the real client, beside the floor of the web engine.
//   entry_bench [runs]
// Each figure is the median of `runs` (default 5), in milliseconds:
//   floor launch   a bare window's start until its empty page has painted
//   client launch  the client's start until its page has rendered the first
//                  State from App (the page's state carries "routing", which
//                  the page's own placeholder lacks)
//   quit connected "goQuit" from the page of a connected client until the
//                  process has exited (disconnect and proxy restore included)
// Runs under its own Xvfb and network namespace against the sandbox, with
// the end-to-end tests' rig. The client's page is polled every 10 ms through
// the automation channel, which adds up to that much to its launch figure.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "e2e/rig.h"

namespace {

using namespace std::chrono_literals;
using velquora::e2e::Rig;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A bare window's launch: fork until it prints "painted".
double FloorLaunch() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl(VQ_BARE_WINDOW, VQ_BARE_WINDOW, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[16];
  double ms = read(fds[0], buf, sizeof buf) > 0 ? Ms(Clock::now() - t0) : -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ms;
}

// Polls the page every 10 ms until its state holds a key the page's
// placeholder lacks.
bool Rendered(Rig& rig, const std::string& out, size_t& seen) {
  rig.Eval("automationReply(String(state.routing !== undefined))");
  for (int i = 0; i < 10; ++i) {
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lines > seen) {
      seen = lines;
      return text.ends_with("true\n");
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = velquora::e2e::EnterPrivateNetwork()) {
    std::fprintf(stderr, "entry_bench: %s\n", why->c_str());
    return 1;
  }
  Rig rig;
  if (!rig.Unusable().empty()) {
    std::fprintf(stderr, "entry_bench: %s\n", rig.Unusable().c_str());
    return 1;
  }
  if (!rig.StartSandbox() || !rig.SeedSession()) {
    std::fprintf(stderr, "entry_bench: the sandbox or the session seed failed\n");
    return 1;
  }
  const std::string out = (rig.Home() / "automation.out").string();
  size_t seen = 0;

  std::vector<double> floor, launch, quit;
  for (int i = 0; i < runs; ++i) floor.push_back(FloorLaunch());
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t pid = rig.Launch();
    bool ok = Rig::WaitFor([&] { return Rendered(rig, out, seen); }, 60s);
    if (ok) launch.push_back(Ms(Clock::now() - t0));

    // Connected, then quit from the page.
    rig.Eval("goConnect()");
    std::string conn;
    Rig::WaitFor([&] {
      auto s = rig.PageState();
      return s && s->value("conn", "") == "connected";
    }, 60s);
    seen = 0;
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    seen = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    auto q0 = Clock::now();
    rig.Eval("goQuit()");
    if (rig.WaitExit(pid, 30s) == 0) {
      quit.push_back(Ms(Clock::now() - q0));
    } else {
      rig.Reap(pid);
    }
  }
  std::printf("runs %d (median, ms)\n", runs);
  std::printf("floor launch (bare window, empty page)  %8.1f\n", Median(floor));
  std::printf("client launch -> first state rendered   %8.1f  (%zu ok)\n", Median(launch),
              launch.size());
  std::printf("client quit while connected -> exit     %8.1f  (%zu ok)\n", Median(quit),
              quit.size());
  return 0;
}
