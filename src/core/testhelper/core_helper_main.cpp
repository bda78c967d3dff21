// A stand-in for the client process in supervision tests.
//   <host arguments...>             runs the elevated core host, as the program
//                                   does in core-host mode
//   supervise <core> <home> <profile-file> [tun]
//                                   starts the core through a Supervisor (the
//                                   elevated path through the unelevated
//                                   launcher with "tun"), prints "ready <pid>
//                                   <controller port>" (pid 0 for a hosted
//                                   core) and waits to be killed
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bundle/bundle.h"
#include "core/host.h"
#include "core/supervisor.h"
#include "platform/path.h"

using namespace velquora;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  // Host mode is recognised anywhere on the command line, as the program's
  // entry does; the supervisor starts us with the host arguments alone.
  std::vector<std::string> all(argv + 1, argv + argc);
  bool is_host = false;
  core::HostOptions opts = core::ParseHostArgs(all, &is_host);
  if (is_host) {
    auto digests = bundle::BuiltInDigests();
    auto st = core::RunHost(opts, {digests.Core, digests.GeoIP}, &std::cout);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "supervise" && argc >= 5) {
    std::string core_exe = argv[2], home = argv[3];
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream profile;
    profile << in.rdbuf();
    bool tun = argc >= 6 && std::string(argv[5]) == "tun";
    core::SupervisorOptions opts;
    opts.elevator = platform::NewUnelevatedLauncher();
    opts.host_exe = argv[0];
    core::Supervisor sup({core_exe, home, platform::JoinPath(home, "config.yaml"),
                          platform::JoinPath(home, "geoip.metadb")},
                         std::nullopt, opts);
    core::StartOptions start;
    if (tun) start.TUN = core::DefaultTUNOptions();
    auto st = sup.Start(*base::Context::Background(), profile.str(), start);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    std::printf("ready %d %d\n", sup.CorePid(), sup.Endpoint().first);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
