// The floor of a launch: a bare window showing an empty page, timed the same
// way as the client (entry_bench.cpp). Prints its steps as the client's
// VELQUORA_TIMING marks ("velquora-timing <steady ms> <step>"), then
// "painted" once the page's script has run and a frame is due, then quits.
#include <chrono>
#include <cstdio>

#include "ui/window.h"

namespace {

void Mark(const char* step) {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("velquora-timing %f %s\n", std::chrono::duration<double, std::milli>(now).count(),
              step);
}

}  // namespace

int main() {
  using namespace velquora;
  Mark("entry");
  ui::Options o;
  o.Title = "floor";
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
  win->SetHTML(
      "<!doctype html><html><body><p>floor</p><script>"
      "requestAnimationFrame(() => painted());</script></body></html>");
  Mark("page-load");
  win->Run();
  win->Destroy();
  return 0;
}
