#include "platform/elevation.h"

#include "platform/process.h"

namespace velquora::platform {

const base::Error& ErrElevationCanceled() {
  static const base::Error e = base::Error::Sentinel("用户取消了管理员授权");
  return e;
}

const base::Error& ErrElevationUnavailable() {
  static const base::Error e = base::Error::Sentinel("管理员授权未通过，或系统没有授权代理");
  return e;
}

const base::Error& ErrElevationNoHandle() {
  static const base::Error e = base::Error::Sentinel("以管理员身份启动后没有得到进程句柄");
  return e;
}

namespace {

// Keeps the child's output pipe open: the elevated program may still write
// to it, and a closed pipe would kill it with SIGPIPE.
class ChildElevated : public ElevatedProcess {
 public:
  explicit ChildElevated(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  int pid() const override { return p_->pid(); }
  bool WaitFor(std::chrono::milliseconds limit) override { return p_->WaitFor(limit).has_value(); }
  bool Running() override { return !p_->Exited(); }

 private:
  std::unique_ptr<Process> p_;
};

class UnelevatedLauncher : public Elevator {
 public:
  base::Result<std::unique_ptr<ElevatedProcess>> Launch(const base::Context& ctx,
                                                        const std::string& exe,
                                                        const std::vector<std::string>& args,
                                                        std::string_view ready_line) override {
    return LaunchAndAwaitReady(ctx, exe, args, ready_line, nullptr);
  }
};

constexpr size_t kMaxKeptOutput = 16 * 1024;

// True when `line` stands on a line of its own in `out`, ended by "\n" or
// "\r\n" (a Windows C runtime writes the latter).
bool HasLine(std::string_view out, std::string_view line) {
  for (size_t at = out.find(line); at != std::string_view::npos; at = out.find(line, at + 1)) {
    bool starts = at == 0 || out[at - 1] == '\n';
    std::string_view rest = out.substr(at + line.size());
    if (starts && (rest.starts_with("\n") || rest.starts_with("\r\n"))) return true;
  }
  return false;
}

// The last non-empty line: a program that fails says why last (earlier
// lines may be its log records of the same failure).
std::string LastLine(std::string out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  size_t nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

}  // namespace

base::Result<std::unique_ptr<ElevatedProcess>> LaunchAndAwaitReady(
    const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
    std::string_view ready_line, const ElevationExit& on_exit) {
  ProcessOptions launch;
  launch.exe = exe;
  launch.args = args;
  launch.output = ProcessOptions::Output::Pipe;
  launch.die_with_parent = false;
  auto started = StartProcess(launch);
  if (!started) return base::Fail(started.error());
  std::unique_ptr<Process> p = std::move(*started);

  std::string out;
  bool ready = false;
  {
    Process* raw = p.get();
    base::ScopedDoneCallback abandon(ctx, [raw] { raw->CloseOutput(); });
    char buf[4096];
    while (!ready) {
      auto n = p->ReadOutput(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
      ready = HasLine(out, ready_line);
      if (out.size() > kMaxKeptOutput) out.erase(0, out.size() - kMaxKeptOutput);
    }
  }
  if (ready) return std::unique_ptr<ElevatedProcess>(new ChildElevated(std::move(p)));
  if (ctx.Done()) {
    // Still asking (or just approved): the unelevated prompt process can be
    // ended; an elevated program sees its parent die and ends by itself.
    (void)p->Kill();
    (void)p->Wait();
    return base::Fail(ctx.Err().value_or(base::Canceled()));
  }
  auto status = p->Wait();
  int code = status ? *status : -1;
  std::string text = LastLine(std::move(out));
  if (on_exit) return base::Fail(on_exit(code, text));
  if (!text.empty()) return base::Fail(base::Error(text));
  return base::Fail(base::Error("退出码 " + std::to_string(code)));
}

std::unique_ptr<Elevator> NewUnelevatedLauncher() { return std::make_unique<UnelevatedLauncher>(); }

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    bool quote = a.empty() || a.find_first_of(" \t\"") != std::string::npos;
    if (!quote) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace velquora::platform
