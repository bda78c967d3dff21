// Our format-preserving rewrite of a large profile versus a plain
// load + emit round trip through yaml-cpp (which, unlike the rewrite, loses
// comments and formatting). Run:
//   cmake --preset release -B build/yaml-rel && cmake --build build/yaml-rel --target yaml_bench
//   build/yaml-rel/bench/yaml/yaml_bench
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "core/rewrite.h"
#include "yaml/testing/profile_gen.h"
#include "yaml/yaml.h"

namespace {

using velquora::yaml::testing::ProfileGenerator;
using velquora::yaml::testing::ProfileOptions;

// 2,000 proxies as flow mappings, 300 groups, 40,000 rules, comments and
// anchors: about 5 MB.
const std::string& Profile() {
  static const std::string text = [] {
    ProfileOptions o;
    o.seed = 42;
    o.proxies = 2000;
    o.groups = 300;
    o.rules = 40000;
    o.names_per_group = 570;
    o.flow_proxies = true;
    o.comments = true;
    o.anchors = true;
    o.tun = velquora::yaml::testing::TUNForm::Mapping;
    o.dns = velquora::yaml::testing::DNSForm::Mapping;
    o.stale_relay = true;
    return ProfileGenerator(o).Generate();
  }();
  return text;
}

void BM_Rewrite(benchmark::State& state) {
  const std::string& in = Profile();
  velquora::core::TUNOptions tun{"gvisor", {"any:53"}};
  velquora::core::DNSRelayOptions relay{"relay.example.net", 1080, "u", "p", "8.8.8.8:53"};
  for (auto _ : state) {
    auto out = velquora::core::Rewrite(in, "127.0.0.1:9090", "secret", 7890, &tun, &relay);
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["MB"] = static_cast<double>(in.size()) / 1e6;
}
BENCHMARK(BM_Rewrite)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& in = Profile();
  for (auto _ : state) {
    auto t = velquora::yaml::Parse(in);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_YamlCppLoadEmit(benchmark::State& state) {
  const std::string& in = Profile();
  for (auto _ : state) {
    YAML::Node n = YAML::Load(in);
    YAML::Emitter e;
    e << n;
    benchmark::DoNotOptimize(e.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_YamlCppLoadEmit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
