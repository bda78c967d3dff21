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
// the end-to-end tests' rig; floor and client take turns. The client's page
// is reached through the automation channel: a script run before the page's
// own hooks its state handler and answers with the time of the frame that
// paints the first state from App, taken in the page, so the figure carries
// no polling delay and nothing is sent to the page while it starts. The
// floor keeps its web data on disk, as the client does; two more bare
// windows show the empty page with ephemeral web data and the client's own
// page (what the page itself costs). The client runs
// with VELQUORA_TIMING=1 and its marks give the median time of each step,
// from the launch (or from "goQuit").
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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

// The steps of a "velquora-timing <steady ms> <step>" log, first of each, as
// ms after t0.
std::map<std::string, double> ParseMarks(const std::string& text, Clock::time_point t0) {
  double base = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
  std::map<std::string, double> marks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, step;
    double ms = 0;
    if (words >> tag >> ms >> step && tag == "velquora-timing") marks.try_emplace(step, ms - base);
  }
  return marks;
}

// A bare window's launch: fork until it prints "painted"; its steps go to
// steps.
double FloorLaunch(std::vector<std::map<std::string, double>>& steps,
                   const std::vector<std::string>& args = {}) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    std::vector<char*> argv{const_cast<char*>(VQ_BARE_WINDOW)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VQ_BARE_WINDOW, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  double ms = -1;
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find("painted\n") != std::string::npos) {
      ms = Ms(Clock::now() - t0);
      break;
    }
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  steps.push_back(ParseMarks(text, t0));
  return ms;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The page's answers that arrived since the last call.
std::vector<std::string> NewAnswers(const std::string& out, size_t& seen) {
  std::istringstream in(ReadAll(out));
  std::vector<std::string> got;
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n >= seen) got.push_back(line);
  }
  seen = std::max(seen, n);
  return got;
}

// Runs at the start of the client's page (VELQUORA_AUTOMATION_INIT), before
// the page's own script: wraps the state handler the page installs, and the
// first state that holds a key the page's placeholder lacks (a state from
// App) answers with the wall-clock time of the frame that paints it, as the
// bare window does.
constexpr char kRenderHook[] = R"JS((() => {
  let inner;
  function onState(s) {
    inner(s);
    if (window.__vqPainted || state.routing === undefined) return;
    window.__vqPainted = true;
    requestAnimationFrame(() =>
      automationReply('painted ' + (performance.timeOrigin + performance.now())));
  }
  Object.defineProperty(window, '__onState', {
    configurable: true,
    get() { return inner ? onState : undefined; },
    set(fn) { inner = fn; },
  });
})();
)JS";

// Ms from the launch (wall0) until the first state from App was painted.
std::optional<double> WaitRendered(const std::string& out, size_t& seen,
                                   std::chrono::system_clock::time_point wall0) {
  auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    for (const std::string& a : NewAnswers(out, seen)) {
      if (!a.starts_with("painted ")) continue;
      double painted = std::stod(a.substr(8));
      double launched = std::chrono::duration<double, std::milli>(wall0.time_since_epoch()).count();
      return painted - launched;
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Waits until the web engine's processes of the last run (they end after
// their window's process) are gone, then a moment more, so no launch pays
// for the previous one's teardown.
void Settle(const Rig& rig) {
  const std::string home_var = "HOME=" + rig.Home().string() + std::string(1, '\0');
  auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    bool busy = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string comm = ReadAll(e.path() / "comm");
      if (!comm.starts_with("WebKit")) continue;
      if (ReadAll(e.path() / "environ").find(home_var) != std::string::npos) busy = true;
    }
    if (!busy) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
}

// The client's timing marks as ms after t0, from the newest client output
// file of the rig.
std::map<std::string, double> Marks(const Rig& rig, Clock::time_point t0) {
  std::filesystem::path newest;
  std::filesystem::file_time_type when{};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rig.Home(), ec)) {
    auto name = e.path().filename().string();
    if (!name.starts_with("client-") || !name.ends_with(".out")) continue;
    if (newest.empty() || e.last_write_time() > when) {
      newest = e.path();
      when = e.last_write_time();
    }
  }
  return ParseMarks(ReadAll(newest), t0);
}

void PrintSteps(const char* title, const std::vector<std::string>& order,
                const std::vector<std::map<std::string, double>>& runs) {
  std::printf("%s\n", title);
  for (const auto& step : order) {
    std::vector<double> v;
    for (const auto& r : runs) {
      if (auto it = r.find(step); it != r.end() && it->second >= 0) v.push_back(it->second);
    }
    if (!v.empty()) std::printf("  %-22s %8.1f\n", step.c_str(), Median(v));
  }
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
  const std::string hook = (rig.Home() / "render_hook.js").string();
  std::ofstream(hook) << kRenderHook;
  size_t seen = 0;

  std::vector<double> floor, ephemeral, page, launch, quit;
  std::vector<std::map<std::string, double>> floor_steps, other_steps, launch_steps, quit_steps;
  const std::string web_data = (rig.Home() / "bare-web-data").string();
  // Floor and client in turn, so a change in the machine's load falls on both.
  for (int i = 0; i < runs; ++i) {
    Settle(rig);
    floor.push_back(FloorLaunch(floor_steps, {web_data}));
    Settle(rig);
    ephemeral.push_back(FloorLaunch(other_steps));
    Settle(rig);
    page.push_back(FloorLaunch(other_steps, {"page", web_data}));
    Settle(rig);
    auto t0 = Clock::now();
    auto wall0 = std::chrono::system_clock::now();
    pid_t pid = rig.Launch({}, {"VELQUORA_TIMING=1", "VELQUORA_AUTOMATION_INIT=" + hook});
    auto rendered = WaitRendered(out, seen, wall0);
    if (rendered) {
      launch.push_back(*rendered);
      launch_steps.push_back(Marks(rig, t0));
      launch_steps.back()["painted"] = *rendered;
    }

    // Connected, then quit from the page.
    rig.Eval("goConnect()");
    std::string conn;
    Rig::WaitFor([&] {
      auto s = rig.PageState();
      return s && s->value("conn", "") == "connected";
    }, 60s);
    NewAnswers(out, seen);
    auto q0 = Clock::now();
    rig.Eval("goQuit()");
    if (rig.WaitExit(pid, 30s) == 0) {
      quit.push_back(Ms(Clock::now() - q0));
      quit_steps.push_back(Marks(rig, q0));
      quit_steps.back()["exited"] = quit.back();
    } else {
      rig.Reap(pid);
    }
  }
  std::printf("runs %d (median, ms)\n", runs);
  std::printf("floor launch (bare window, empty page)  %8.1f\n", Median(floor));
  std::printf("  the same with ephemeral web data        %8.1f\n", Median(ephemeral));
  std::printf("  bare window, the client's page          %8.1f\n", Median(page));
  std::printf("client launch -> first state rendered   %8.1f  (%zu ok)\n", Median(launch),
              launch.size());
  std::printf("client quit while connected -> exit     %8.1f  (%zu ok)\n", Median(quit),
              quit.size());
  PrintSteps("floor launch steps (ms after launch)", {"entry", "window", "page-load"},
             floor_steps);
  PrintSteps("client launch steps (ms after launch)",
             {"entry", "lock", "log", "payload", "deps", "window", "bridge", "tray", "page-load",
              "startup-task", "first-state-push", "startup-task-done", "painted"},
             launch_steps);
  PrintSteps("client quit steps (ms after goQuit)",
             {"quit", "disconnected", "settings-flushed", "loop-ended", "finish", "exit-actions",
              "joined", "exited"},
             quit_steps);
  return 0;
}
