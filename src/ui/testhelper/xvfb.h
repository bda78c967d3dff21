// A private X server for the tests that need a display: one Xvfb per test
// process, killed when the process ends (and with it, through the
// parent-death signal, should the test crash).
//
// The display number must be unique on the machine, not only where the test
// can see it: the end-to-end tests run in network namespaces of their own,
// where a server left to pick its number (-displayfd) finds display 0 free in
// every one, takes no lock file, and servers of one number share the file
// their keyboard map is compiled into, so two of them starting together can
// fail each other. A server told its number takes that number's lock file in
// /tmp, which every namespace shares; one whose number is held exits at once,
// and the next number is tried.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <glib.h>

namespace velquora::ui::testing {

class Xvfb {
 public:
  static Xvfb& Get() {
    static Xvfb server;
    return server;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  static constexpr int kFirst = 200, kNumbers = 800, kTries = 40;

  Xvfb() {
    // A random place to start keeps parallel tests from trying the same
    // numbers in the same order.
    const int start = static_cast<int>(std::random_device{}() % kNumbers);
    for (int i = 0; i < kTries && !ok_; ++i) {
      if (!TryDisplay(kFirst + (start + i) % kNumbers)) break;
    }
    if (!ok_ && why_.empty()) why_ = "Xvfb did not start (is the xvfb package installed?)";
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Whether a server accepts connections on display n in this network
  // namespace: its abstract socket, the one clients try first. (The socket
  // file is shared with every namespace and may be another server's.)
  static bool Accepts(int n) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    close(fd);
    return ok;
  }

  // Whether display n's lock file (shared by every namespace) names pid.
  static bool LockedBy(int n, pid_t pid) {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    long holder = 0;
    return static_cast<bool>(lock >> holder) && holder == pid;
  }

  // Starts a server on display n and waits until it accepts clients. False
  // when no further number is worth trying (no server can be started).
  bool TryDisplay(int n) {
    const std::string display = ":" + std::to_string(n);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      why_ = "fork failed";
      return false;
    }
    // A fail-safe for a server that never comes up, not a protocol wait. A
    // server whose number is held by another exits at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Exec failed: no server is to be had on any number.
        return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
      }
      // The number is ours once its lock file names our server; only then
      // is the socket that accepts its own. A server whose number another
      // holds exits, but until it has, the other's socket already accepts,
      // and a test that took that display would lose it (and GDK would end
      // the process) when the other test's server goes.
      if (LockedBy(n, pid) && Accepts(n)) {
        pid_ = pid;
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        ok_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    why_ = "Xvfb did not come up on " + display;
    return false;
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  std::string why_;
};

// Runs the default main context until done() or until the fail-safe limit.
//
// The tick only wakes the loop so that done() and the limit are looked at
// again; it runs below everything else. GLib dispatches only the most urgent
// of the sources that are ready, so a tick at the default priority that is
// due again after every done() (a screenshot per call takes longer than the
// tick on an instrumented build) would keep GTK's redraw from ever running,
// and WebKit, whose next frame waits for the window to draw the last one,
// would stop painting.
inline bool Pump(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  guint tick = g_timeout_add_full(G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                  nullptr, nullptr);
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs the main context for a stretch of real time (to let a page paint).
inline void PumpFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  Pump([&] { return std::chrono::steady_clock::now() >= end; }, d + std::chrono::seconds(1));
}

}  // namespace velquora::ui::testing
