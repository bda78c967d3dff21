#include "platform/process.h"

namespace velquora::platform {

using base::Fail;
using base::Result;

Result<RunResult> RunProcess(const base::Context& ctx, ProcessOptions launch) {
  launch.output = ProcessOptions::Output::Pipe;
  auto started = StartProcess(launch);
  if (!started) return Fail(started.error());
  std::unique_ptr<Process> p = std::move(*started);
  base::ScopedDoneCallback kill_on_done(ctx, [&p] { (void)p->Kill(); });
  RunResult result;
  char buf[16384];
  for (;;) {
    auto n = p->ReadOutput(buf, sizeof buf);
    if (!n || *n == 0) break;
    result.output.append(buf, *n);
  }
  auto st = p->Wait();
  if (!st) return Fail(st.error());
  result.exit_code = *st;
  return result;
}

}  // namespace velquora::platform
