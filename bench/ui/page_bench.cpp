// The page in WebKitGTK with the real window, bridge and page, fed by a
// stand-in App, measured in the page up to the next painted frame (a
// message posted from an animation-frame callback runs once that frame has
// been painted):
//   open   switching to the nodes pane at 200 / 2,000 / 10,000 nodes: what a
//          user waits for between a click on the tab and the list on screen
//          (script, style, layout, paint)
//   update a connected session's once-a-second push at 200 nodes, from the
//          page's handler to the painted frame, on the home and nodes panes
//   testall test-all results arriving at 40 a second at 200 and 10,000 nodes
//          on the nodes pane: how long after its publication each result is
//          on screen (page lag), and the web process's memory at the end
//   ui_page_bench [open|update|testall ...]   (all three by default)
// Run under a display (bench/ui/idle_cost.sh shows how to start a private one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "bench/ui/procs.h"
#include "ui/bridge.h"
#include "ui/page/page.h"
#include "ui/testhelper/fakes.h"
#include "ui/window.h"

namespace velquora {
namespace {

using nlohmann::json;

std::shared_ptr<const app::GroupView> Group(int nodes) {
  auto g = std::make_shared<app::GroupView>();
  g->Name = "节点选择";
  g->Now = "自动选择";
  g->Nodes.push_back({"自动选择", "URLTest", 0, true});
  for (int i = 1; i < nodes; ++i) {
    g->Nodes.push_back({std::to_string(i) + " 香港 IPLC | 1.5x 专线", i % 3 ? "Shadowsocks" : "Trojan", 0, true});
  }
  return g;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the main loop until done() or the limit.
bool Spin(const std::function<bool()>& done, int limit_ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(200);
  }
  return true;
}

void SpinFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Spin([&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
}

// In the page: the frame after the next one has been painted.
constexpr char kHelpers[] = R"JS(
window.__painted = () => new Promise((r) => requestAnimationFrame(() => {
  const c = new MessageChannel();
  c.port1.onmessage = () => r();
  c.port2.postMessage(0);
}));
)JS";

struct Bench {
  ui::testing::FakeApp app;
  std::unique_ptr<ui::Window> window;
  std::unique_ptr<ui::Bridge> bridge;
  std::function<void()> unsubscribe;
  std::vector<std::string> reports;

  bool Start() {
    auto made = ui::NewWindow({.Title = "Velquora"});
    if (!made) return false;
    window = std::move(*made);
    (void)window->Bind("benchReport", [this](const json& args, ui::ReplyPtr reply) {
      reports.push_back(args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "");
      reply->Resolve("null");
    });
    bridge = std::make_unique<ui::Bridge>(app, *window);
    if (!bridge->Install("bench")) return false;
    window->AddInitScript(kHelpers);
    unsubscribe = bridge->Attach();
    app.Publish([](app::State& s) {
      s.Phase = app::Phase::Ready;
      s.Conn = app::ConnState::Connected;
      s.ExitIP = "203.0.113.7 · 香港";
      s.Account = std::make_shared<app::AccountView>(app::AccountView{"user@example.com", 1250, false, true});
      s.Subscription = std::make_shared<app::SubscriptionView>(
          app::SubscriptionView{2, "标准套餐", 2LL << 30, 18LL << 30, 100LL << 30, 1800000000, 1700000000});
      auto session = std::make_shared<app::SessionView>();
      session->StartedAt = 1'700'000'000;
      session->NodeName = "1 香港 IPLC | 1.5x 专线";
      s.Session = session;
    });
    window->SetHTML(std::string(ui::PageHTML()));
    // Asked again until the document has loaded and drawn App's state.
    return Spin([&] { return Ask("state.phase", 300).value_or("") == "ready"; }, 20000);
  }
  ~Bench() {
    bridge.reset();
    if (window) window->Destroy();
  }

  // The value of an expression in the page (a promise is awaited), as text.
  std::optional<std::string> Ask(const std::string& expr, int limit_ms = 60000) {
    size_t before = reports.size();
    window->Eval("Promise.resolve().then(async () => (" + expr +
                 ")).then((v) => benchReport(String(v)), (e) => benchReport('error: ' + e))");
    if (!Spin([&] { return reports.size() > before; }, limit_ms)) return std::nullopt;
    return reports.back();
  }

  void SetGroup(int nodes) {
    app.Publish([&](app::State& s) { s.Group = Group(nodes); });
    std::string want = std::to_string(nodes);
    Spin([&] { return Ask("state.group && state.group.nodes ? state.group.nodes.length : 0") == want; });
  }
};

struct Stats {
  double min = 0, median = 0, p95 = 0, max = 0;
};
Stats Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}
void Print(const char* what, const Stats& s, const char* target) {
  std::printf("%-44s min %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms   %s\n", what, s.min, s.median, s.p95,
              s.max, target);
}

std::vector<double> Numbers(const std::optional<std::string>& text) {
  std::vector<double> out;
  if (!text) return out;
  auto j = json::parse(*text, nullptr, false);
  if (j.is_array()) {
    for (const auto& v : j) out.push_back(v.get<double>());
  }
  return out;
}

void Open(Bench& b) {
  for (int nodes : {200, 2000, 10000}) {
    b.SetGroup(nodes);
    auto times = Numbers(b.Ask(R"(
      (async () => {
        const out = [];
        for (let i = 0; i < 15; i++) {
          switchTab('home');
          await __painted();
          const t0 = performance.now();
          switchTab('nodes');
          await __painted();
          out.push(performance.now() - t0);
        }
        switchTab('home');
        return JSON.stringify(out);
      })())"));
    std::string what = "open the nodes pane, " + std::to_string(nodes) + " nodes";
    Print(what.c_str(), Of(times), nodes == 200 ? "" : "(target < 50 ms)");
  }
}

void Update(Bench& b) {
  b.SetGroup(200);
  for (const char* pane : {"home", "nodes"}) {
    b.Ask(std::string("(async () => { switchTab('") + pane + R"('); await __painted();
      window.__times = [];
      window.__parts = [];
      const inner = window.__onState;
      window.__onState = (s) => {
        const t0 = performance.now();
        inner(s);
        const t1 = performance.now();
        let t2 = 0;
        requestAnimationFrame(() => { t2 = performance.now(); });
        __painted().then(() => { const t3 = performance.now(); __times.push(t3 - t0); __parts.push([t1 - t0, t2 - t1, t3 - t2]); });
      };
      window.__inner = inner;
      return 1; })())");
    for (int i = 0; i < 60; ++i) {
      b.app.Publish([i](app::State& s) {
        auto next = std::make_shared<app::SessionView>(*s.Session);
        next->UploadBytes += 40000 + i;
        next->DownloadBytes += 910000;
        s.Session = next;
        s.TestCooldown = i % 10 < 3 ? 10 - i % 10 : 0;
      });
      SpinFor(60);
    }
    b.Ask("(() => { window.__onState = window.__inner; return 1; })()");
    auto parts = json::parse(b.Ask("JSON.stringify(__parts)").value_or("[]"), nullptr, false);
    // The floor: a frame with nothing to do, asked for the same way and as
    // often (its wait for the engine's frame clock is in every figure).
    auto idle = json::parse(b.Ask(R"((async () => {
      const o = [];
      for (let i = 0; i < 60; i++) {
        await new Promise((r) => setTimeout(r, 60));
        const t0 = performance.now();
        let t2 = 0;
        requestAnimationFrame(() => { t2 = performance.now(); });
        await __painted();
        const t3 = performance.now();
        o.push([0, t2 - t0, t3 - t2]);
      }
      return JSON.stringify(o); })())").value_or("[]"), nullptr, false);
    auto split = [](const json& list, std::vector<double>& total, std::vector<double>& work) {
      for (const auto& p : list) {
        double script = p[0].get<double>(), wait = p[1].get<double>(), frame = p[2].get<double>();
        total.push_back(script + wait + frame);
        work.push_back(script + frame);
      }
    };
    std::vector<double> total, work, idle_total, idle_work;
    split(parts, total, work);
    split(idle, idle_total, idle_work);
    std::string p(pane);
    Print(("push to the painted frame, " + p + " pane").c_str(), Of(total), "");
    Print(("  floor: an idle frame, " + p + " pane").c_str(), Of(idle_total), "");
    Print(("  script + style/layout/paint, " + p + " pane").c_str(), Of(work), "(target < 8 ms at 200 nodes)");
    Print(("  floor: idle frame's own work, " + p + " pane").c_str(), Of(idle_work), "");
  }
}

void TestAll(Bench& b, int nodes, double* rss_mb) {
  b.SetGroup(nodes);
  b.Ask(R"((async () => { switchTab('nodes'); await __painted();
    window.__seen = [];
    const inner = applyNodes;
    applyNodes = (a) => {
      inner(a);
      let k = -1;
      if (a && a.delays) for (const d of a.delays) k = Math.max(k, d[0]);
      else if (a && a.group && a.group.nodes) a.group.nodes.forEach((n, i) => { if (n.delay_ms > 0) k = Math.max(k, i); });
      __painted().then(() => __seen.push([performance.timeOrigin + performance.now(), k]));
    };
    return 1; })())");
  b.app.Publish([](app::State& s) { s.Testing = true; });
  // One result every 25 ms, as the core answers 4 tests at a time.
  constexpr int kResults = 400;
  std::vector<double> published;
  std::shared_ptr<const app::GroupView> group = b.app.State().Group;
  auto t0 = std::chrono::steady_clock::now();
  for (int k = 1; k <= kResults && k < nodes; ++k) {
    auto next = std::make_shared<app::GroupView>(*group);
    next->Nodes[static_cast<size_t>(k)].DelayMs = 30 + k % 400;
    group = next;
    auto due = t0 + std::chrono::milliseconds(25 * k);
    Spin([&] { return std::chrono::steady_clock::now() >= due; });
    published.push_back(WallMs());
    b.app.Publish([&](app::State& s) { s.Group = group; });
  }
  SpinFor(1000);
  b.app.Publish([](app::State& s) { s.Testing = false; });
  auto seen = json::parse(b.Ask("JSON.stringify(__seen)").value_or("[]"), nullptr, false);
  std::vector<double> lags;
  size_t at = 0;
  for (size_t k = 0; k < published.size(); ++k) {
    // The first painted frame that holds result k+1.
    while (at < seen.size() && seen[at][1].get<int>() < static_cast<int>(k + 1)) ++at;
    lags.push_back(at < seen.size() ? seen[at][0].get<double>() - published[k] : 1e9);
  }
  auto procs = Ours();
  *rss_mb = procs["web"].rss_kb / 1024.0;
  std::string what = "test-all page lag, " + std::to_string(nodes) + " nodes, 40 results/s";
  Print(what.c_str(), Of(lags), nodes == 10000 ? "(target < 100 ms)" : "");
  std::printf("%-44s %.0f MB\n", ("  web process RSS after, " + std::to_string(nodes) + " nodes").c_str(), *rss_mb);
}

// Until the web processes of windows gone have ended.
void AwaitNoWebProcess() {
  Spin([] { return Ours()["web"].rss_kb == 0; }, 10000);
}

}  // namespace
}  // namespace velquora

int main(int argc, char** argv) {
  using namespace velquora;
  // The engine as the client sets it up.
  ui::PrepareEngine();
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.empty()) what = {"open", "update", "testall"};
  // Each scenario in a window of its own, started once the previous one's
  // web process has gone, so that its memory is its own.
  auto with_bench = [](const std::function<void(Bench&)>& run) {
    AwaitNoWebProcess();
    Bench b;
    if (!b.Start()) {
      std::fprintf(stderr, "ui_page_bench: the window or the page did not start\n");
      std::exit(1);
    }
    run(b);
  };
  for (const auto& w : what) {
    if (w == "open") with_bench(Open);
    if (w == "update") with_bench(Update);
    if (w == "testall") {
      double small = 0, large = 0;
      with_bench([&](Bench& b) { TestAll(b, 200, &small); });
      with_bench([&](Bench& b) { TestAll(b, 10000, &large); });
      std::printf("%-44s %+.0f MB   (target within 60 MB)\n", "  web process, 10,000 against 200 nodes",
                  large - small);
    }
  }
  return 0;
}
