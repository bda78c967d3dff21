// One scenario of the idle-cost comparison (see idle_cost.sh):
//   ui_idle_cost empty|line|static|spinner|same|state [seconds]
// Loads the page, lets it settle for five seconds, then measures for the
// given time (60 s by default) the CPU share of this process and of every
// process below it (WebKit's web and network processes), and their resident
// memory at the end (after "own": its anonymous part, see procs.h).
//   empty   a bare window on an empty page (the floor)
//   line    a page that changes one line of text per second (the floor)
//   static  the real page's main screen with its script removed: what the
//           engine itself holds for the document, its style and its fonts
//   spinner the same document on its start-up screen, whose spinner turns
//           (as the connect ring and the payment wait do)
//   same    the real page receiving the same connected State every second
//           (the cost of a push that changes nothing on screen)
//   state   the real page receiving a connected session's State every
//           second, the traffic figures moving as they do while connected
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <glib.h>

#include "app/state.h"
#include "bench/ui/procs.h"
#include "ui/bridge.h"
#include "ui/testhelper/fakes.h"
#include "ui/window.h"

#ifdef VQ_HAVE_PAGE
#include "ui/page/page.h"
#endif

namespace {

using namespace velquora;

const char* kEmptyPage = "<!doctype html><html><body></body></html>";

const char* kLinePage = R"(<!doctype html><html><body style="font:16px sans-serif">
<p>Velquora</p><p id="l">0</p>
<script>var n = 0; setInterval(function () { document.getElementById('l').textContent = 'tick ' + (++n); }, 1000);</script>
</body></html>)";

// Stands in for the page until it is built: touches only what changed.
const char* kStatePage = R"(<!doctype html><html><body style="font:16px sans-serif">
<p>Velquora</p><p id="c"></p><p id="u"></p>
<script>
var last = {};
function set(id, text) { if (last[id] !== text) { last[id] = text; document.getElementById(id).textContent = text; } }
window.__onState = function (s) {
  set('c', s.conn === 'connected' ? '已连接' : '未连接');
  var x = s.session || {};
  set('u', ((x.upload_bytes || 0) + (x.download_bytes || 0)) + ' B');
};
goReady();
</script></body></html>)";

#ifdef VQ_HAVE_PAGE
// The real document without its script, showing the main screen as the
// markup has it: everything the engine holds without any script running.
std::string StaticPage(std::string html, bool main_screen = true) {
  auto cut = [&html](std::string_view from, std::string_view to) {
    auto a = html.rfind(from);
    auto b = a == std::string::npos ? a : html.find(to, a);
    if (b != std::string::npos) html.erase(a, b + to.size() - a);
  };
  cut("<script>", "</script>");
  auto swap = [&html](std::string_view from, std::string_view to) {
    if (auto at = html.find(from); at != std::string::npos) html.replace(at, from.size(), to);
  };
  if (!main_screen) return html;
  swap(R"(id="screen-starting" class="screen centred active")", R"(id="screen-starting" class="screen centred")");
  swap(R"(id="screen-main" class="screen")", R"(id="screen-main" class="screen active")");
  return html;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "state";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  // The engine as the client sets it up, the floors included: a floor the
  // client's own settings could undercut would not be one.
  ui::PrepareEngine();
  auto made = ui::NewWindow({.Title = "Velquora"});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  auto window = std::move(*made);
  const bool real = mode == "state" || mode == "same";
  std::string page = mode == "empty" ? kEmptyPage : mode == "line" ? kLinePage : kStatePage;
#ifdef VQ_HAVE_PAGE
  if (real) page = std::string(ui::PageHTML());
  if (mode == "static") page = StaticPage(std::string(ui::PageHTML()));
  if (mode == "spinner") page = StaticPage(std::string(ui::PageHTML()), false);
#endif
  // The state travels the production path: App's notification, the bridge's
  // queued job, PushState.
  ui::testing::FakeApp app;
  ui::Bridge bridge(app, *window);
  if (real) {
    if (auto st = bridge.Install("bench"); !st) return 1;
  }
  auto unsubscribe = bridge.Attach();
  app.Publish([](app::State& s) {
    s.Phase = app::Phase::Ready;
    s.Conn = app::ConnState::Connected;
    s.ExitIP = "203.0.113.7";
    auto session = std::make_shared<app::SessionView>();
    session->StartedAt = 1'700'000'000;
    session->NodeName = "香港 01";
    s.Session = session;
  });
  window->SetHTML(page);

  struct Ctx {
    std::string mode;
    ui::testing::FakeApp* app;
    int tick = 0;
  } ctx{mode, &app};
  g_timeout_add(1000, [](gpointer data) -> gboolean {
    auto* c = static_cast<Ctx*>(data);
    if (c->mode == "same") c->app->Publish([](app::State&) {});
    if (c->mode != "state") return G_SOURCE_CONTINUE;
    int tick = c->tick++;
    c->app->Publish([tick](app::State& s) {
      auto next = std::make_shared<app::SessionView>(*s.Session);
      next->UploadBytes += 2048;
      next->DownloadBytes += 65536 + tick;
      s.Session = next;
    });
    return G_SOURCE_CONTINUE;
  }, &ctx);

  auto run_for = [&](int s) {
    struct Done { bool done = false; } d;
    g_timeout_add_seconds(s, [](gpointer p) -> gboolean {
      static_cast<Done*>(p)->done = true;
      return G_SOURCE_REMOVE;
    }, &d);
    while (!d.done) g_main_context_iteration(nullptr, TRUE);
  };
  run_for(5);
  auto before = Ours();
  auto t0 = std::chrono::steady_clock::now();
  run_for(seconds);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto after = Ours();
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("%-6s", mode.c_str());
  double total = 0;
  for (const char* g : {"ui", "web", "network"}) {
    double cpu = (after[g].ticks - before[g].ticks) / hz / wall * 100;
    total += cpu;
    std::printf("  %s %.2f%% %.0fMB", g, cpu, after[g].rss_kb / 1024.0);
  }
  std::printf("  total %.2f%%  own ui %.0fMB web %.0fMB\n", total, after["ui"].anon_kb / 1024.0,
              after["web"].anon_kb / 1024.0);
  window->Destroy();
  return 0;
}
