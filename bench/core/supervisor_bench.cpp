// What a user waits for between "connect" and a core that answers: the time
// from Supervisor::Start to ready with the stand-in core, against the floor
// of the same steps done by hand in the same run (the profile rewritten, the
// core's configuration test, spawning the core, and the first accepted
// connection on its controller port). Argument 0 is a minimal profile,
// 1 a 5 MB one (a large subscription: 12 groups listing every node, 3,000
// rules).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "bundle/bundle.h"
#include "core/rewrite.h"
#include "core/test_profiles.h"
#include "core/supervisor.h"
#include "sandbox/large_profile.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "platform/process.h"

using namespace velquora;

namespace {

const std::string& Profile(int64_t which) {
  static const std::string minimal = core::test_profiles::kMinimal;
  static const std::string large = [] {
    sandbox::LargeProfileOptions o;
    std::string text;
    for (o.nodes = 10000; (text = sandbox::LargeProfile(o)).size() < (5u << 20); o.nodes += 500) {
    }
    return text;
  }();
  return which == 0 ? minimal : large;
}

// Holds the extracted bundle in a temp directory named after the process id, so two runs at the
// same time don't share one. Extraction failure aborts, since neither benchmark has a core to
// start without it.
struct Home {
  Home() {
    dir = std::filesystem::temp_directory_path() / ("vqbench-" + std::to_string(platform::CurrentProcessId()));
    std::filesystem::create_directories(dir);
    if (!bundle::Extract(dir.string(), "bench")) std::abort();
    core = (dir / platform::CoreExeName()).string();
  }
  ~Home() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string core;
};

// The static is built on the first call and destroyed at exit, so both benchmarks share one
// extraction, and it happens before either timed loop.
Home& TheHome() {
  static Home h;
  return h;
}

void BM_SupervisorStartToReady(benchmark::State& state) {
  Home& h = TheHome();
  core::Supervisor sup(core::SupervisorPaths{h.core, h.dir.string(), (h.dir / "config.yaml").string(),
                                             (h.dir / "geoip.metadb").string()});
  const std::string& profile = Profile(state.range(0));
  state.counters["profile_bytes"] = static_cast<double>(profile.size());
  for (auto _ : state) {
    if (!sup.Start(*base::Context::Background(), profile, {})) state.SkipWithError("start failed");
    state.PauseTiming();
    sup.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SupervisorStartToReady)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FloorByHand(benchmark::State& state) {
  Home& h = TheHome();
  std::string cfg = (h.dir / "floor.yaml").string();
  const std::string& profile = Profile(state.range(0));
  state.counters["profile_bytes"] = static_cast<double>(profile.size());
  for (auto _ : state) {
    // The ports are picked free but not reserved; a core that finds one taken
    // by another program exits, and the round starts over on new ports, as
    // the supervisor's attempts do.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      int port = *platform::FreeLoopbackPort();
      int mixed = *platform::FreeLoopbackPort();
      auto text = core::Rewrite(profile, "127.0.0.1:" + std::to_string(port), "secret", mixed, nullptr, nullptr);
      (void)atomicfile::Write(cfg, *text, 0600);
      platform::ProcessOptions check;
      check.exe = h.core;
      check.args = {"-d", h.dir.string(), "-f", cfg, "-t"};
      auto r = platform::RunProcess(*base::Context::Background(), check);
      if (!r || r->exit_code != 0) continue;
      platform::ProcessOptions run = check;
      run.args.pop_back();
      run.output = platform::ProcessOptions::Output::Null;
      auto p = platform::StartProcess(run);
      if (!p) continue;
      while (!(up = platform::ProbeLoopbackPort(port, std::chrono::milliseconds(300)).has_value()) &&
             !(*p)->Exited()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      state.PauseTiming();
      (void)(*p)->Kill();
      (void)(*p)->Wait();
      state.ResumeTiming();
    }
    if (!up) state.SkipWithError("core did not start");
  }
}
BENCHMARK(BM_FloorByHand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
