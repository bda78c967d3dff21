/*
 * Runs scripts from a FIFO in the page and writes the page's answers to a second path.
 * StartAutomation checks the build and the environment, binds the reply function, adds the
 * optional init script and then starts ReadScripts as a task, which passes the stream to the
 * window line by line until its context is done.
 */
#include "main/automation.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/context.h"
#include "buildinfo/buildinfo.h"

namespace velquora::main {

namespace {

void AppendLine(const std::string& path, std::string line) {
  // A line break inside a reply would read as two replies.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

void ReadScripts(const base::Context& ctx, ui::Window& window, const std::string& path) {
  // Opened for reading and writing, so the FIFO never reports end of file
  // between two writers.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // The stop wakes the wait at once: the exit joins this task.
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  std::string pending;
  char buf[4096];
  {
    // The braces destroy this callback before the pipe is closed below.
    base::ScopedDoneCallback on_stop(ctx, [w = wake[1]] {
      char c = 0;
      ssize_t n = write(w, &c, 1);
      (void)n;
    });
    while (!ctx.Err()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // A stop makes only the pipe readable, so this returns to the ctx.Err() test, which ends the
      // loop.
      if (poll(p, 2, -1) <= 0 || (p[0].revents & POLLIN) == 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      // A read can end in mid-line: after "a()\nb(", a() runs and "b(" waits in pending for its
      // newline.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) window.Eval(std::move(line));
      }
    }
  }
  close(wake[0]);
  close(wake[1]);
  close(fd);
}

}  // namespace

void StartAutomation(ui::Window& window, base::TaskGroup& tasks, const logging::Logger& log) {
  if (buildinfo::kDeployment) return;
  const char* env = std::getenv("VELQUORA_AUTOMATION");
  if (env == nullptr || *env == '\0') return;
  const std::string in = env;
  const std::string out = in + ".out";
  auto st = window.Bind("automationReply", [out](const nlohmann::json& args, ui::ReplyPtr reply) {
    std::string line;
    // A string is written as its own text, other values as JSON, and a call without arguments as a
    // blank line.
    if (!args.empty()) line = args[0].is_string() ? args[0].get<std::string>() : args[0].dump();
    AppendLine(out, std::move(line));
    reply->Resolve("null");
  });
  if (!st) return;
  if (const char* init = std::getenv("VELQUORA_AUTOMATION_INIT"); init != nullptr && *init != '\0') {
    std::ifstream f(init, std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(f)), {});
    if (!script.empty()) window.AddInitScript(std::move(script));
  }
  log.Warn("自动化通道已打开（仅开发版本）", {{"path", in}});
  // The task keeps a bare pointer, so the window must outlive it.
  ui::Window* w = &window;
  tasks.Start([w, in](const base::Context& ctx) { ReadScripts(ctx, *w, in); });
}

}  // namespace velquora::main
