// What a user waits for after "export diagnostics": the report built and
// written with both log rings full (800 application lines, 500 core lines)
// and a 2,000-node group in the state, every value passed through the
// sanitizer. BM_Build is the text alone, BM_Export adds the atomic write.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/state.h"
#include "diag/diag.h"

namespace velquora::diag {
namespace {

// The automatic entry counts towards the total, so the loop starts at 1: 2000 gives that entry
// plus 1,999 numbered ones.
app::State FullState(int nodes) {
  app::State s;
  s.Phase = app::Phase::Ready;
  s.Conn = app::ConnState::Connected;
  s.Account = std::make_shared<app::AccountView>(app::AccountView{"user@example.com", 12345, false, true});
  s.Subscription = std::make_shared<app::SubscriptionView>(
      app::SubscriptionView{3, "标准版", 1 << 30, 5LL << 30, 100LL << 30, 1800000000, 1700000000});
  s.ExitIP = "203.0.113.7 · 香港";
  auto g = std::make_shared<app::GroupView>();
  g->Name = "节点选择";
  g->Now = "自动选择";
  g->Nodes.push_back({"自动选择", "URLTest", 120, true});
  for (int i = 1; i < nodes; ++i) {
    // The four-digit prefix keeps names distinct although the suffix wraps at 97. For i = 117 this
    // gives "0117 香港 IPLC 20", delay 157 and true; multiples of 17 get false. Delays stay within
    // 40 to 339.
    g->Nodes.push_back({fmt::format("{:04d} 香港 IPLC {:02d}", i, i % 97), "Shadowsocks", 40 + i % 300, i % 17 != 0});
  }
  s.Group = g;
  s.PendingOrder = std::make_shared<app::PendingOrderView>(
      app::PendingOrderView{"2026000000000000000042", "高级版", "年付", 29900, 2, 1700000000});
  // The node named here is the one the loop makes for i = 1, so keep the two formats in step.
  s.Session = std::make_shared<app::SessionView>(
      app::SessionView{1700000000, 1000, 2000, 2500, 3750, "0001 香港 IPLC 01", 1.5});
  return s;
}

Source FullSource() {
  auto state = FullState(2000);
  auto app_log = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 800; ++i) {
    // Token and email differ on each line, so no two lines are alike. The last one, i = 799, is
    // stamped 21:13:19.799.
    app_log->push_back(fmt::format(
        "time=2026-12-31T21:{:02d}:{:02d}.{:03d}+08:00 level=INFO msg=订阅已更新 component=app "
        "url=https://sub.example.com/api/v1/client/subscribe?token=abcdef{:06d} nodes=2000 email=user{}@example.com",
        i / 60 % 60, i % 60, i % 1000, i, i));
  }
  auto core_log = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 500; ++i) {
    core_log->push_back(fmt::format(
        "time=\"2026-12-31T21:00:{:02d}\" level=info msg=\"[TCP] 127.0.0.1:{} --> www.example{}.com:443 "
        "match DomainSuffix(example.com) using 节点选择[{:04d} 香港 IPLC 01]\"",
        i % 60, 40000 + i, i, i % 2000));
  }
  Source src;
  // The lambdas own what they return, so the Source stays valid after this function ends. Each
  // call hands out a copy: both logs are copied line by line, while the state's copy shares its
  // node list through a pointer.
  src.State = [state] { return state; };
  src.AppLog = [app_log] { return *app_log; };
  src.CoreLog = [core_log] { return *core_log; };
  src.ProxySettings = []() -> base::Result<sysproxy::Settings> {
    return sysproxy::Settings{.Enabled = true, .Server = "127.0.0.1:7890"};
  };
  return src;
}

// The Source is made once outside the loop, so filling the logs is not timed, but the copies its
// callbacks make are.
void BM_Build(benchmark::State& st) {
  Source src = FullSource();
  size_t bytes = 0;
  for (auto _ : st) bytes = Build(src).size();
  st.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& st) {
  Source src = FullSource();
  // The process id keeps runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vq-diag-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  for (auto _ : st) {
    auto path = Export(src, dir.string());
    if (!path) st.SkipWithError(path.error().text().c_str());
    // Emptying the directory is left out of the timing, and each export starts with an existing,
    // empty one instead of a growing pile of reports.
    st.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    st.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquora::diag

BENCHMARK_MAIN();
