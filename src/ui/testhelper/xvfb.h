// A private X server for the tests that need a display: one Xvfb per test
// process, on a display number the server picks itself (-displayfd), so
// parallel tests never collide. Killed when the process ends (and with it,
// through the parent-death signal, should the test crash).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      why_ = "fork failed";
      close(fds[0]);
      return;
    }
    std::string number;
    // A fail-safe for a server that never comes up, not a protocol wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not report a display (is the xvfb package installed?)";
      return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    ok_ = true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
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
