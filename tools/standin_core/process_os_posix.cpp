#include <signal.h>
#include <sys/resource.h>

#include "standin_core/process_os.h"

namespace velquora::standin {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::vector<std::string> UTF8Args(int argc, char** argv) { return {argv + 1, argv + argc}; }

void PrepareForStopRequest() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Signals are taken synchronously by the main thread; every thread
  // started later inherits the mask.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStopRequest() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace velquora::standin
