// The floor of a launch: a bare window showing an empty page, timed the same
// way as the client (entry_bench.cpp). Prints its steps as the client's
// VELQUORA_TIMING marks ("velquora-timing <steady ms> <step>"), then
// "painted" once the page's script has run and a frame is due, then quits.
//   entry_bare_window [DATADIR]       the empty page; with DATADIR the web
//                                     data is kept on disk there, as the
//                                     client keeps it, else it is ephemeral
//   entry_bare_window page DATADIR    the client's own page, painted once it
//                                     calls goReady (no App behind it)
// The last one splits the client's launch into the web engine, its page and
// the rest of the client.
#include <chrono>
#include <cstdio>
#include <string>

#include "ui/page/page.h"
#include "ui/window.h"

namespace {

void Mark(const char* step) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("velquora-timing %f %s\n", std::chrono::duration<double, std::milli>(now).count(),
              step);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velquora;
  Mark("entry");
  const bool client_page = argc > 1 && std::string(argv[1]) == "page";
  const int data_arg = client_page ? 2 : 1;
  ui::Options o;
  o.Title = "floor";
  if (argc > data_arg) o.DataDir = argv[data_arg];
  auto w = ui::NewWindow(o);
  if (!w) return 1;
  Mark("window");
  ui::Window* win = w->get();
  (void)win->Bind("painted", [win](const nlohmann::json&, ui::ReplyPtr reply) {
    std::puts("painted");
    std::fflush(stdout);
    reply->Resolve("null");
    win->Quit();
  });
  if (client_page) {
    (void)win->Bind("goReady", [win](const nlohmann::json&, ui::ReplyPtr reply) {
      reply->Resolve("null");
      win->Eval("requestAnimationFrame(() => painted())");
    });
    win->SetHTML(std::string(ui::PageHTML()));
  } else {
    win->SetHTML(
        "<!doctype html><html><body><p>floor</p><script>"
        "requestAnimationFrame(() => painted());</script></body></html>");
  }
  Mark("page-load");
  win->Run();
  win->Destroy();
  return 0;
}
