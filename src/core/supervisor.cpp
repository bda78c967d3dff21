#include "core/supervisor.h"

#include <filesystem>
#include <fstream>

#include "atomicfile/atomicfile.h"
#include "base/ascii.h"
#include "base/trim.h"
#include "base/utf8_path.h"
#include "core/geoip.h"
#include "core/host.h"
#include "crypto/crypto.h"
#include "net/http_client.h"
#include "platform/host_files.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "platform/path.h"

namespace velquora::core {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr int kRingLines = 500;
constexpr size_t kMaxLine = 1 << 20;

// Splits a stream into lines (initial buffer 64 KiB, longest line 1 MiB).
// Returns false when a line grows past the limit.
class LineSplitter {
 public:
  // Input may be cut anywhere: feeding "ab\r\ncd" emits "ab" and keeps "cd", and a later "e\n"
  // then emits "cde". The view passed to emit points into pending_, so it is valid only during
  // that call.
  template <typename F>
  bool Feed(std::string_view data, F&& emit) {
    pending_.append(data);
    size_t start = 0;
    for (;;) {
      size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
      start = nl + 1;
    }
    pending_.erase(0, start);
    // Checked after the complete lines are removed, so only the unfinished rest counts towards the
    // limit.
    return pending_.size() <= kMaxLine;
  }
  template <typename F>
  void Finish(F&& emit) {
    if (!pending_.empty()) emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Whether the listener on the controller's port is this run's core: it
// answers the version query with the secret its configuration was given. The
// port was free when it was picked, but another program can take it before
// the core binds it; that program's listener passes a connection probe just
// as well, and its address must never be handed out as the core's.
bool AnswersAsOurCore(const base::Context& ctx, net::HTTPClient& client, int port,
                      const std::string& secret) {
  net::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/version";
  req.headers.Set("Authorization", "Bearer " + secret);
  req.body_limit = 64 << 10;
  auto resp = client.Do(ctx, req);
  return resp && resp->status == 200;
}

}  // namespace

struct Supervisor::ElevatedRun {
  std::unique_ptr<platform::ElevatedProcess> process;
  // Not owned: it points at the event held by Supervisor::stop_event_, which one Supervisor reuses
  // for each elevated run.
  platform::StopEvent* stop_event = nullptr;

  // Sets the stop event and waits for the host; true when it ended in time.
  bool Stop(std::chrono::milliseconds wait) {
    if (!process) return true;
    // An event that is missing or cannot be set means the host was not told to stop, so the result
    // is false without waiting.
    if (!stop_event || !stop_event->Set()) return false;
    return process->WaitFor(wait);
  }
};

TUNOptions DefaultTUNOptions() {
  TUNOptions t;
  t.Stack = "gvisor";
  t.DNSHijack = {"any:53"};
  return t;
}

// Takes the first line with level=error and returns its message without the outer quotes:
// level=error msg="bad port" gives bad port. With no such line it falls back to the last line that
// is not blank, and for blank output to a fixed text, so the result is not empty unless the
// message itself is.
std::string FirstErrorLine(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = output.find('\n', start);
    lines.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::string_view line : lines) {
    if (line.find("level=error") == std::string_view::npos) continue;
    size_t m = line.find("msg=");
    if (m == std::string_view::npos) return std::string(base::TrimSpace(line));
    std::string_view msg = base::TrimSpace(line.substr(m + 4));
    while (!msg.empty() && msg.front() == '"') msg.remove_prefix(1);
    while (!msg.empty() && msg.back() == '"') msg.remove_suffix(1);
    return std::string(msg);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view t = base::TrimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  return "内核未给出原因";
}

// "Windows 错误 10048" is what the platform layer writes for WSAEADDRINUSE
// where the system has no text for it (Wine has none), and the stand-in core
// prints the platform layer's texts.
bool ReportsPortTaken(std::string_view output) {
  const std::string lower = base::ToLowerASCII(output);
  for (std::string_view text : {"address already in use", "only one usage of each socket address",
                                "只允许使用一次", "windows 错误 10048"}) {
    if (lower.find(text) != std::string::npos) return true;
  }
  return false;
}

Supervisor::Supervisor(SupervisorPaths paths, std::optional<logging::Logger> log,
                       SupervisorOptions options)
    : exe_path_(std::move(paths.ExePath)),
      home_dir_(std::move(paths.HomeDir)),
      cfg_path_(std::move(paths.CfgPath)),
      geoip_src_(std::move(paths.GeoIPSrc)),
      log_((log ? *log : logging::Default()).With("component", "core")),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      log_tail_(logging::NewRing(kRingLines)) {}

// The order matters. Stop needs the background tasks still running, since Reap announces the exit
// it waits for; the tasks capture this, so they must have finished before the members are
// destroyed.
Supervisor::~Supervisor() {
  Stop();
  tasks_.Cancel();
  tasks_.Wait();
}

// True from the moment a process is recorded, which is before its controller answers.
bool Supervisor::Running() {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr || elevated_ != nullptr;
}

// Gives 0 and an empty string while no core is ready; both values are read under one lock, so they
// belong to the same run.
std::pair<int, std::string> Supervisor::Endpoint() {
  std::lock_guard lock(mu_);
  return {port_, secret_};
}

int Supervisor::MixedPort() {
  std::lock_guard lock(mu_);
  return mixed_;
}

std::vector<std::string> Supervisor::RecentLog() const { return log_tail_->Snapshot(); }

// Also 0 during an elevated run, because LaunchElevated records its process in elevated_ and
// leaves cmd_ unset.
int Supervisor::CorePid() {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->pid() : 0;
}

Status Supervisor::Start(const base::Context& ctx, std::string_view profile, const StartOptions& opts) {
  std::lock_guard op(op_mu_);
  if (Running()) return Fail(Error("core: 内核已在运行"));

  std::string target = platform::JoinPath(home_dir_, "geoip.metadb");
  // A failure here is only logged, and the launch is still tried.
  if (Status st = EnsureGeoIP(geoip_src_, target, log_); !st) {
    log_.Error("GeoIP 库未就绪，国内网络下内核可能启动失败", {{"err", st.error()}});
  }

  Error last("");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Status st = Attempt(ctx, profile, opts);
    if (st) return st;
    // Checked before the attempt's own error is looked at, so a caller that gave up gets its own
    // reason and no further attempt is made.
    if (auto ended = ctx.Err()) {
      Terminate();
      return Fail(*ended);
    }
    // Neither a rejected configuration nor a system that cannot show the
    // authentication prompt changes with new ports.
    if (base::Is(st.error(), ErrConfigRejected()) || base::Is(st.error(), ErrElevationUnavailable())) {
      return st;
    }
    last = st.error();
    log_.Warn("内核启动未成功，换一组端口重试", {{"attempt", attempt}, {"err", last}});
    // Clears away whatever the failed attempt left running, so that the next one starts with an
    // empty record.
    Terminate();
  }
  return Fail(Errorf("core: 内核启动失败（已重试 {} 次）: {}", 3, last));
}

void Supervisor::Stop() {
  std::lock_guard op(op_mu_);
  Terminate();
}

// The two ports must differ. The first pick is kept and up to five more are compared with it:
// picks of 5000, 5000 and 5001 give the pair 5000 and 5001, while five repeats in a row are an
// error.
Result<std::pair<int, int>> Supervisor::AllocatePorts() {
  auto pick = options_.free_port ? options_.free_port : [] { return platform::FreeLoopbackPort(); };
  auto first = pick();
  if (!first) return Fail(Errorf("core: 申请空闲端口失败: {}", first.error()));
  for (int i = 0; i < 5; ++i) {
    auto next = pick();
    if (!next) return Fail(Errorf("core: 申请空闲端口失败: {}", next.error()));
    if (*next != *first) return std::make_pair(*first, *next);
  }
  return Fail(Errorf("core: 连续拿到重复端口 {}", *first));
}

Status Supervisor::Attempt(const base::Context& ctx, std::string_view profile,
                           const StartOptions& opts) {
  auto ports = AllocatePorts();
  if (!ports) return Fail(ports.error());
  auto [port, mixed] = *ports;

  auto raw = crypto::RandomBytes(24);
  if (!raw) return Fail(Errorf("core: 生成控制接口凭据失败: {}", raw.error()));
  std::string secret = crypto::HexEncode(*raw);

  auto rewritten = Rewrite(profile, "127.0.0.1:" + std::to_string(port), secret, mixed,
                           opts.TUN ? &*opts.TUN : nullptr,
                           opts.DNSRelay ? &*opts.DNSRelay : nullptr);
  if (!rewritten) {
    return Fail(MarkedErrorf(ErrConfigRejected(), "{}: {}", ErrConfigRejected().text(),
                             rewritten.error()));
  }
  if (Status st = atomicfile::Write(cfg_path_, *rewritten, 0600); !st) {
    return Fail(Errorf("core: 写配置文件失败: {}", st.error()));
  }
  if (Status st = Validate(ctx); !st) return st;
  if (options_.before_launch) options_.before_launch(port, mixed);
  if (Status st = opts.TUN ? LaunchElevated(ctx) : LaunchDirect(); !st) return st;
  if (Status st = WaitForController(ctx, port, secret); !st) return st;

  {
    std::lock_guard lock(mu_);
    port_ = port;
    secret_ = secret;
    mixed_ = mixed;
  }
  log_.Info("内核已启动", {{"controller", port}, {"mixed", mixed}, {"tun", opts.TUN.has_value()}});
  return base::Ok();
}

Status Supervisor::Validate(const base::Context& ctx) {
  std::error_code ec;
  auto size = std::filesystem::file_size(base::UTF8Path(cfg_path_), ec);
  if (ec) return Fail(Errorf("core: 配置文件不可读: {}", Error(cfg_path_ + ": " + ec.message())));
  if (size == 0) {
    return Fail(MarkedErrorf(ErrConfigRejected(), "{}: 配置文件为空", ErrConfigRejected().text()));
  }
  platform::ProcessOptions launch;
  launch.exe = exe_path_;
  launch.args = {"-d", home_dir_, "-f", cfg_path_, "-t"};
  launch.hide_window = true;
  auto run = platform::RunProcess(ctx, launch);
  if (run && run->exit_code == 0) return base::Ok();
  // A check cut short because the caller gave up says nothing about the
  // profile: the caller gets its own reason back.
  if (auto ended = ctx.Err()) return Fail(*ended);
  std::string reason = run ? FirstErrorLine(run->output) : run.error().text();
  // A refusal naming a listen address another program holds: the ports were
  // free when picked and were taken before the check bound them, which says
  // nothing about the profile.
  if (run && ReportsPortTaken(run->output)) {
    return Fail(Errorf("core: 检查配置时端口已被其他程序占用: {}", reason));
  }
  return Fail(MarkedErrorf(ErrConfigRejected(), "{}: {}", ErrConfigRejected().text(), reason));
}

Status Supervisor::LaunchDirect() {
  std::unique_ptr<platform::KillOnCloseGroup> job;
  if (auto g = platform::NewKillOnCloseGroup()) {
    job = std::move(*g);
  } else {
    log_.Error("Job Object 不可用，内核在本应用被强杀时可能残留",
               {{"err", Errorf("core: 创建 Job Object 失败: {}", g.error())}});
  }
  platform::ProcessOptions launch;
  launch.exe = exe_path_;
  launch.args = {"-d", home_dir_, "-f", cfg_path_};
  launch.hide_window = true;
  launch.output = platform::ProcessOptions::Output::Pipe;
  auto started = platform::StartProcess(launch);
  if (!started) {
    if (job) job->Close();
    return Fail(Errorf("core: 启动内核进程失败: {}", started.error()));
  }
  std::shared_ptr<platform::Process> proc = std::move(*started);
  if (job) {
    if (Status st = job->Add(*proc); !st) {
      log_.Error("内核进程未能加入 Job Object",
                 {{"err", Errorf("core: 把内核进程加入 Job Object 失败: {}", st.error())}});
    }
  }
  auto exited = std::make_shared<base::Notification>();
  {
    std::lock_guard lock(mu_);
    cmd_ = proc;
    job_ = std::move(job);
    exited_ = exited;
  }
  tasks_.Start([this, proc](const base::Context&) { PumpOutput(proc); });
  tasks_.Start([this, proc, exited](const base::Context&) { Reap(proc, exited); });
  return base::Ok();
}

// Reads until the pipe ends, a read fails or a line passes the limit. After each block it wakes
// WaitForController, so a port that has just been opened is probed without waiting out the pause.
void Supervisor::PumpOutput(std::shared_ptr<platform::Process> proc) {
  LineSplitter lines;
  auto emit = [this](std::string_view line) {
    log_tail_->Write(line);
    log_.Debug("内核", {{"line", line}});
  };
  auto nudge = [this] {
    std::shared_ptr<base::Context> wake;
    {
      std::lock_guard lock(mu_);
      // Moved out under the lock, so each wake context is cancelled at most once, and the cancel
      // itself runs without mu_ held.
      wake = std::move(output_wake_);
    }
    if (wake) wake->Cancel();
  };
  char buf[64 * 1024];
  for (;;) {
    auto n = proc->ReadOutput(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!lines.Feed(std::string_view(buf, *n), emit)) break;
    nudge();
  }
  lines.Finish(emit);
  proc->CloseOutput();
  nudge();
}

void Supervisor::Reap(std::shared_ptr<platform::Process> proc, std::shared_ptr<base::Notification> exited) {
  auto status = proc->Wait();
  // The record is cleared before the exit is announced, so that whoever
  // waited for the exit (Stop) sees Running() false afterwards.
  {
    std::lock_guard lock(mu_);
    // A record that no longer names this process is left alone.
    if (cmd_ == proc) {
      cmd_.reset();
      port_ = 0;
      secret_.clear();
      mixed_ = 0;
      bool requested = stop_requested_ == proc.get();
      // Cleared because only the address is compared: a later process object at the same address
      // must not pass for one that was asked to stop.
      if (requested) stop_requested_ = nullptr;
      if (requested) {
        log_.Info("内核进程已退出");
      } else if (!status || *status != 0) {
        Error err = status ? Error("exit status " + std::to_string(*status)) : status.error();
        log_.Warn("内核进程已退出", {{"err", err}});
      } else {
        log_.Info("内核进程已退出");
      }
    }
  }
  exited->Notify();
}

// Creates the event on the first call and keeps the outcome, so a first failure is returned again
// by later calls without another try. The caller gets a borrowed pointer.
Result<platform::StopEvent*> Supervisor::StopEventOnce() {
  std::lock_guard lock(event_mu_);
  if (!event_tried_) {
    event_tried_ = true;
    auto name = platform::StopEventName(platform::CurrentProcessId());
    auto ev = name ? platform::CreateOrOpenStopEvent(*name)
                   : base::Result<std::unique_ptr<platform::StopEvent>>(base::Fail(name.error()));
    if (ev) {
      stop_event_ = std::move(*ev);
    } else {
      event_error_ = Errorf("core: 创建停止事件失败: {}", ev.error());
    }
  }
  if (event_error_) return Fail(*event_error_);
  return stop_event_.get();
}

// A host from an earlier attempt that did not end when told to: ask again
// and wait, and start no second host while it runs.
Status Supervisor::EndLingeringHost() {
  std::shared_ptr<ElevatedRun> old;
  {
    std::lock_guard lock(mu_);
    old = lingering_;
  }
  if (!old) return base::Ok();
  // The lock is not held here, since Stop can block for five seconds.
  if (old->process->Running() && !old->Stop(5000ms)) {
    return Fail(Error("core: 上一个提权内核仍未退出，暂不启动新的"));
  }
  std::lock_guard lock(mu_);
  if (lingering_ == old) lingering_.reset();
  return base::Ok();
}

Status Supervisor::LaunchElevated(const base::Context& ctx) {
  // Has to come before the event is reset below: an earlier host shares that event, and a reset
  // would withdraw its stop request.
  if (Status st = EndLingeringHost(); !st) return st;
  std::string self = options_.host_exe;
  if (self.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) return Fail(Errorf("core: 定位程序自身失败: {}", exe.error()));
    self = *exe;
  }
  // Ours before the host runs: the host (root) appends only to a regular
  // file of the invoking user, and we can then read what it writes.
  std::string log_path = platform::JoinPath(home_dir_, "core.log");
  if (Status st = platform::CreatePrivateFile(log_path); !st) {
    return Fail(Errorf("core: 内核日志文件不可用（不是本用户的普通文件？）: {}", st.error()));
  }
  auto event = StopEventOnce();
  if (!event) return Fail(event.error());
  // The event may still be set from the last Stop, and a new host would then find a stop request
  // waiting.
  if (Status st = (*event)->Reset(); !st) return Fail(Errorf("core: 重置停止事件失败: {}", st.error()));

  auto args = HostArgs(platform::CurrentProcessId(), exe_path_, home_dir_, cfg_path_, log_path,
                       (*event)->name());
  std::shared_ptr<platform::Elevator> elevator = options_.elevator;
  if (!elevator) elevator = platform::NewSystemElevator();
  // Returns once the authentication was answered; the controller wait of
  // the caller starts only after that.
  auto launched = elevator->Launch(ctx, self, args, kHostReadyLine);
  if (!launched) {
    // Platform errors are translated into this namespace's own, which is what Start compares
    // against when it decides whether to retry.
    if (base::Is(launched.error(), platform::ErrElevationCanceled())) return Fail(ErrElevationCanceled());
    if (base::Is(launched.error(), platform::ErrElevationUnavailable())) {
      return Fail(ErrElevationUnavailable());
    }
    if (base::Is(launched.error(), platform::ErrElevationNoHandle())) {
      return Fail(Error("core: 提权启动后未能取得进程句柄"));
    }
    return Fail(Errorf("core: 提权启动失败: {}", launched.error()));
  }
  auto run = std::make_shared<ElevatedRun>();
  run->process = std::move(*launched);
  run->stop_event = *event;

  // Derived from the task context, so Terminate can end the tailing alone, while the destructor's
  // cancel ends it with the other tasks.
  auto tail = base::Context::WithCancel(tasks_.context());
  auto exited = std::make_shared<base::Notification>();
  {
    std::lock_guard lock(mu_);
    // Recorded before ReapElevated starts, because that task gives up as soon as elevated_ is not
    // its run.
    elevated_ = run;
    tail_stop_ = tail;
    exited_ = exited;
  }
  tasks_.Start([this, tail, log_path](const base::Context&) { TailLog(*tail, log_path); });
  tasks_.Start([this, run, exited](const base::Context&) { ReapElevated(run, exited); });
  return base::Ok();
}

void FollowLog(const base::Context& ctx, base::Clock& clock, const std::string& path,
               const std::function<void(std::string_view)>& emit) {
  uint64_t offset = 0;
  do {
    std::ifstream in(base::UTF8Path(path), std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    uint64_t size = static_cast<uint64_t>(in.tellg());
    if (size < offset) offset = 0;  // the host truncated it: read from the start
    if (size == offset) continue;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk(size - offset, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    // Each line advances the offset by its length and its line end; a final
    // line without a line end by its length only.
    size_t start = 0;
    while (start < chunk.size()) {
      size_t nl = chunk.find('\n', start);
      size_t end = nl == std::string::npos ? chunk.size() : nl;
      std::string_view line(chunk.data() + start, end - start);
      if (line.size() > kMaxLine) break;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
      start = nl == std::string::npos ? chunk.size() : nl + 1;
    }
    offset += start;
  } while (base::Sleep(clock, ctx, 300ms));
}

// Counterpart of PumpOutput for elevated runs. It does not wake WaitForController, which therefore
// relies on its 50 ms pauses there.
void Supervisor::TailLog(const base::Context& ctx, std::string path) {
  FollowLog(ctx, clock_, path, [this](std::string_view line) {
    log_tail_->Write(line);
    log_.Debug("内核", {{"line", line}});
  });
}

// Watches the host by polling every 500 ms. A record that no longer holds this run means Terminate
// has taken it over, so the task leaves without touching shared state.
void Supervisor::ReapElevated(std::shared_ptr<ElevatedRun> run,
                              std::shared_ptr<base::Notification> exited) {
  while (base::Sleep(clock_, *tasks_.context(), 500ms)) {
    {
      std::lock_guard lock(mu_);
      if (elevated_ != run) return;
    }
    if (run->process->Running()) continue;
    // exited_ stays set after this, so a later Terminate finds it already notified and does not
    // spend its three seconds waiting.
    exited->Notify();
    base::ContextPtr tail;
    {
      std::lock_guard lock(mu_);
      // Checked again because the lock was released while the process was queried, and Terminate
      // may have taken the run in between.
      if (elevated_ != run) return;
      elevated_.reset();
      port_ = 0;
      secret_.clear();
      mixed_ = 0;
      tail = std::move(tail_stop_);
      if (tail) tail->Cancel();
      log_.Warn("提权内核已退出");
    }
    return;
  }
}

Status Supervisor::WaitForController(const base::Context& ctx, int port, const std::string& secret) {
  std::shared_ptr<base::Notification> exited;
  {
    std::lock_guard lock(mu_);
    exited = exited_;
  }
  net::ClientOptions o;
  o.connect_timeout = 1s;
  o.request_timeout = 2s;
  o.proxy = "";
  o.max_redirects = 0;
  auto client = net::NewClient(o);
  auto deadline = clock_.Now() + 5s;
  bool ready = false;
  while (clock_.Now() < deadline) {
    // The pause below ends early when the core writes output (it reports its
    // listeners as it opens them); registered before the probe so that
    // output arriving in between is not missed.
    auto wake = base::Context::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      output_wake_ = wake;
    }
    if (platform::ProbeLoopbackPort(port, 300ms) && AnswersAsOurCore(ctx, *client, port, secret)) {
      ready = true;
      break;
    }
    // A core that has already died will not open its port: no need to wait
    // out the five seconds.
    if (ctx.Done() || (exited && exited->HasBeenNotified())) break;
    base::Sleep(clock_, *wake, 50ms);
    if (ctx.Done()) break;
  }
  {
    std::lock_guard lock(mu_);
    output_wake_.reset();
  }
  if (ready) return base::Ok();
  return Fail(Errorf("core: 控制接口 {} 未能就绪", port));
}

// Expects op_mu_ to be held, as Start and Stop do. It takes the record under mu_ and does the slow
// waiting without it, since Reap needs that lock to finish. With nothing running it falls through
// harmlessly.
void Supervisor::Terminate() {
  std::shared_ptr<platform::Process> cmd;
  std::unique_ptr<platform::KillOnCloseGroup> job;
  std::shared_ptr<base::Notification> exited;
  std::shared_ptr<ElevatedRun> elevated;
  base::ContextPtr tail;
  {
    std::lock_guard lock(mu_);
    // Copied, not moved: Reap must still find its process in cmd_ to clear the record, and Running
    // stays true until it has.
    cmd = cmd_;
    job = std::move(job_);
    exited = std::move(exited_);
    elevated = std::move(elevated_);
    tail = std::move(tail_stop_);
    port_ = 0;
    secret_.clear();
    mixed_ = 0;
  }
  if (tail) tail->Cancel();
  if (elevated) {
    bool stopped = elevated->Stop(5000ms);
    {
      std::lock_guard lock(mu_);
      cmd_.reset();
      // Kept so that the next LaunchElevated asks this host to stop again before starting another.
      if (!stopped) lingering_ = elevated;
    }
    if (stopped) {
      log_.Info("提权内核已停止");
    } else {
      log_.Error("提权内核未在预期时间内退出，虚拟网卡可能仍在接管流量", {{"wait", 5s}});
    }
    // Must not reach the wait at the end: elevated_ is already empty, so ReapElevated may leave
    // without notifying exited.
    return;
  }
  if (cmd) {
    {
      std::lock_guard lock(mu_);
      // Set before the request goes out, otherwise Reap could see the exit first and log it as
      // unexpected.
      stop_requested_ = cmd.get();
    }
    // Asked first, so the core can take down what it set up; killed when it
    // has not ended 2 s later.
    Status st = cmd->Terminate();
    // A refused request counts as success only if the process had already finished; any other
    // error leads straight to Kill.
    bool gone = st ? (exited && exited->WaitFor(2s, clock_))
                   : base::Is(st.error(), platform::AlreadyFinished());
    if (!gone) st = cmd->Kill();
    if (!st && !base::Is(st.error(), platform::AlreadyFinished())) {
      log_.Warn("结束内核进程失败", {{"err", st.error()}});
    }
  }
  // Closed only after the polite request and its two seconds, since closing the group kills what
  // is still in it.
  if (job) job->Close();
  // Reap notifies after clearing the record, so once this wait succeeds a following Start no
  // longer sees the old process as running.
  if (exited && !exited->WaitFor(3s)) log_.Warn("内核进程未在 3 秒内退出");
}

}  // namespace velquora::core
