// The floor of a launch: a bare window showing an empty page, timed the same
// way as the client (entry_bench.cpp). Prints "painted" once the page's
// script has run, then quits.
#include <cstdio>

#include "ui/window.h"

int main() {
  using namespace velquora;
  ui::Options o;
  o.Title = "floor";
  auto w = ui::NewWindow(o);
  if (!w) return 1;
  ui::Window* win = w->get();
  (void)win->Bind("painted", [win](const nlohmann::json&, ui::ReplyPtr reply) {
    std::puts("painted");
    std::fflush(stdout);
    reply->Resolve("null");
    win->Quit();
  });
  win->SetHTML(
      "<!doctype html><html><body><p>floor</p><script>"
      "requestAnimationFrame(() => painted());</script></body></html>");
  win->Run();
  win->Destroy();
  return 0;
}
