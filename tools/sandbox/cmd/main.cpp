// velquora-sandbox: the whole sandbox service in the foreground, until
// Ctrl+C or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return velquora::sandbox::RunSandbox(args, std::cout, std::cerr, [&] {
    int sig = 0;
    sigwait(&stop, &sig);
    std::cout << "沙盒正在停止……" << std::endl;
  });
}
