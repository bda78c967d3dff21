// A small program that platform tests start as a child process.
//   out <text>        writes "<text>" to stdout and "err:<text>" to stderr, exits 0
//   exit <n>          exits with status n
//   sleep             writes "sleeping" on one line, then sleeps until killed
//   env <name>        prints the variable's value
//   parent <exe>      starts "<exe> sleep" in a kill-on-close group, prints
//                     its pid on one line, then sleeps until killed
//   host <event>      waits for the stop event named <event>, then exits 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/stop_event.h"

using namespace velquora;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "out" && argc > 2) {
    std::printf("%s\n", argv[2]);
    std::fflush(stdout);
    std::fprintf(stderr, "err:%s\n", argv[2]);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "env" && argc > 2) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "");
    return 0;
  }
  if (mode == "sleep") {
    std::printf("sleeping\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "parent" && argc > 2) {
    auto group = platform::NewKillOnCloseGroup();
    if (!group) return 3;
    platform::ProcessOptions launch;
    launch.exe = argv[2];
    launch.args = {"sleep"};
    launch.output = platform::ProcessOptions::Output::Null;
    auto child = platform::StartProcess(launch);
    if (!child) return 4;
    if (!(*group)->Add(**child)) return 5;
    std::printf("%d\n", (*child)->pid());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "host" && argc > 2) {
    auto ev = platform::CreateOrOpenStopEvent(argv[2]);
    if (!ev) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      auto r = (*ev)->Wait(std::chrono::milliseconds(1000));
      if (!r) return 4;
      if (*r) return 0;
    }
  }
  return 2;
}
