// Idle cost of the real client while connected: what a user pays for a
// connected session left open in the background. The velquora binary runs
// against the sandbox with a 200-node profile, connected, a request going
// through it once a second (so that its usage counters move and the page is
// pushed a state once a second, as in a session in use). Over the measured
// time: CPU of the client's UI process and WebKit's web and network processes
// (the core's own share shown apart), and their resident memory at the end,
// beside, in the same run and on the same display:
//   floor "line"  a bare window whose page changes one line per second
//                 (ui_idle_cost line): the CPU floor
//   floor "empty" a bare window on an empty page (ui_idle_cost empty): the
//                 memory floor
// Each memory difference is split into the process's own (anonymous) memory
// and mapped file pages: most of the latter are library code and font data
// the kernel maps in blocks around each page touched, shared with every other
// process using the same files.
//   entry_idle_bench [seconds]     (60 by default)
// Runs under its own Xvfb and network namespace with the end-to-end tests' rig.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/rig.h"
#include "sandbox/large_profile.h"
#include "bench/ui/procs.h"

namespace {

using namespace std::chrono_literals;
using velquora::e2e::Rig;

// Counts the states the page's handler is given.
constexpr char kCountHook[] = R"JS((() => {
  let inner;
  window.__vqPushes = 0;
  function onState(s) { window.__vqPushes++; return inner(s); }
  Object.defineProperty(window, '__onState', {
    configurable: true,
    get() { return inner ? onState : undefined; },
    set(fn) { inner = fn; },
  });
})();
)JS";

// One plain request to the echo service through the client's HTTP proxy.
void OneRequest(int proxy_port, uint16_t echo_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string target = fmt::format("127.0.0.1:{}", echo_port);
    std::string req = fmt::format("GET http://{0}/ip HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", target);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  close(fd);
}

struct Floor {
  pid_t pid = -1;
  int out = -1;
  std::string Read() {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out);
    waitpid(pid, nullptr, 0);
    return text;
  }
};

Floor StartFloor(const char* mode, int seconds) {
  int fds[2];
  Floor f;
  if (pipe(fds) != 0) return f;
  f.pid = fork();
  if (f.pid == 0) {
    dup2(fds[1], 1);
    std::string secs = std::to_string(seconds);
    execl(VQ_IDLE_COST, VQ_IDLE_COST, mode, secs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  f.out = fds[0];
  return f;
}

struct Figures {
  double cpu = 0;  // ui + web + network, percent of one CPU
  double ui_cpu = 0, web_cpu = 0;
  double ui_mb = 0, web_mb = 0;
  double ui_anon_mb = 0, web_anon_mb = 0;  // the anonymous part (see procs.h)
};

// "line    ui 0.10% 60MB  web 0.40% 120MB  network 0.00% 20MB  total 0.50%  own ui 20MB web 30MB"
Figures ParseFloor(const std::string& text) {
  Figures f;
  double ui = 0, web = 0, net = 0, uim = 0, webm = 0, netm = 0;
  char mode[16];
  if (std::sscanf(text.c_str(), "%15s ui %lf%% %lfMB web %lf%% %lfMB network %lf%% %lfMB", mode, &ui, &uim, &web,
                  &webm, &net, &netm) == 7) {
    f.cpu = ui + web + net;
    f.ui_cpu = ui;
    f.web_cpu = web;
    f.ui_mb = uim;
    f.web_mb = webm;
  }
  if (auto own = text.find(" own "); own != std::string::npos) {
    std::sscanf(text.c_str() + own, " own ui %lfMB web %lfMB", &f.ui_anon_mb, &f.web_anon_mb);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  if (auto why = velquora::e2e::EnterPrivateNetwork()) {
    std::fprintf(stderr, "entry_idle_bench: %s\n", why->c_str());
    return 1;
  }
  Rig rig;
  if (!rig.Unusable().empty() || !rig.StartSandbox()) {
    std::fprintf(stderr, "entry_idle_bench: %s\n", rig.Unusable().c_str());
    return 1;
  }
  velquora::sandbox::LargeProfileOptions o;
  o.nodes = 200;
  o.servers = rig.Sandbox().nodes();
  o.test_url = rig.Sandbox().ConnectivityURL();
  const std::string profile = velquora::sandbox::LargeProfile(o);
  rig.Sandbox().panel().fake().WithState([&](auto& s) { s.profile = profile; });
  if (!rig.SeedSession()) {
    std::fprintf(stderr, "entry_idle_bench: the session seed failed\n");
    return 1;
  }
  rig.SetUsersOwnProxy();
  const std::string hook = (rig.Home() / "count_hook.js").string();
  std::ofstream(hook) << kCountHook;
  pid_t pid = rig.Launch({}, {"VELQUORA_AUTOMATION_INIT=" + hook});
  auto phase = [&] {
    auto s = rig.PageState(2s);
    return s ? s->value("phase", "") + "/" + s->value("conn", "") : std::string();
  };
  if (!Rig::WaitFor([&] { return phase().starts_with("ready/"); }, 60s)) {
    std::fprintf(stderr, "entry_idle_bench: the client did not come up\n");
    rig.Reap(pid);
    return 1;
  }
  rig.Eval("goConnect()");
  if (!Rig::WaitFor([&] { return phase() == "ready/connected"; }, 60s)) {
    std::fprintf(stderr, "entry_idle_bench: the client did not connect\n%s", rig.LogText().c_str());
    rig.Reap(pid);
    return 1;
  }
  int proxy_port = std::atoi(rig.GSettings("get org.gnome.system.proxy.http port").c_str());
  uint16_t echo_port = rig.Sandbox().echo().port();
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop) {
      OneRequest(proxy_port, echo_port);
      std::this_thread::sleep_for(1s);
    }
  });

  // The floors settle for five seconds, then measure for the same time.
  Floor line = StartFloor("line", seconds);
  Floor empty = StartFloor("empty", seconds);
  std::this_thread::sleep_for(5s);
  auto pushes0 = rig.Ask("window.__vqPushes");
  auto before = velquora::Ours(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = velquora::Ours(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto pushes1 = rig.Ask("window.__vqPushes");
  stop = true;
  traffic.join();
  Figures floor_line = ParseFloor(line.Read());
  Figures floor_empty = ParseFloor(empty.Read());

  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto cpu = [&](const char* g) { return (after[g].ticks - before[g].ticks) / hz / wall * 100; };
  double client = cpu("ui") + cpu("web") + cpu("network");
  double pushes = pushes0 && pushes1 ? (std::atof(pushes1->c_str()) - std::atof(pushes0->c_str())) / wall : -1;
  std::printf("idle while connected, %d s, 200 nodes, %.2f pushes/s\n", seconds, pushes);
  std::printf("  client CPU (ui %.2f%% + web %.2f%% + network %.2f%%) %6.2f%%\n", cpu("ui"), cpu("web"),
              cpu("network"), client);
  std::printf("  floor: one changed line per second        %6.2f%%   ratio %.2fx  (target <= 1.5x)\n",
              floor_line.cpu, floor_line.cpu > 0 ? client / floor_line.cpu : 0.0);
  std::printf("    (floor ui %.2f%% + web %.2f%%)\n", floor_line.ui_cpu, floor_line.web_cpu);
  std::printf("  the core (not counted above)              %6.2f%%\n", cpu("other"));
  // Resident memory over the bare window, and how much of the difference is
  // the process's own (anonymous) memory rather than mapped file pages.
  auto memory = [&](const char* label, const char* g, double floor_mb, double floor_anon_mb, int target) {
    double mb = after[g].rss_kb / 1024.0, anon = after[g].anon_kb / 1024.0;
    std::printf("  %-21s RSS %6.0f MB, bare window %6.0f MB: %+.0f MB  (target <= +%d MB)\n", label, mb, floor_mb,
                mb - floor_mb, target);
    std::printf("    of which own (anonymous) memory %+.0f MB, mapped program, library and font pages %+.0f MB\n",
                anon - floor_anon_mb, (mb - anon) - (floor_mb - floor_anon_mb));
  };
  memory("client UI process", "ui", floor_empty.ui_mb, floor_empty.ui_anon_mb, 15);
  memory("web process", "web", floor_empty.web_mb, floor_empty.web_anon_mb, 30);
  rig.Eval("goQuit()");
  if (!rig.WaitExit(pid, 30s)) rig.Reap(pid);
  return 0;
}
