#include "core/host.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/local_time.h"
#include "base/task_group.h"
#include "base/trim.h"
#include "base/utf8_path.h"
#include "logging/text_format.h"
#include "platform/known_folders.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/stop_event.h"

namespace velquora::core {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Status;

namespace {

namespace fs = std::filesystem;

// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string TimeNano(base::TimePoint t) {
  base::CivilTime c = base::ToLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (c.offset_seconds == 0) return out + "Z";
  int off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", c.offset_seconds < 0 ? '-' : '+', off / 3600,
                           (off % 3600) / 60);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::vector<std::string> HostArgs(int parent_pid, const std::string& core, const std::string& dir,
                                  const std::string& config, const std::string& log,
                                  const std::string& stop_event) {
  return {
      "--core-host",
      "--parent-pid=" + std::to_string(parent_pid),
      "--core=" + core,
      "--dir=" + dir,
      "--config=" + config,
      "--log=" + log,
      "--stop-event=" + stop_event,
  };
}

HostOptions ParseHostArgs(const std::vector<std::string>& args, bool* is_host) {
  HostOptions o;
  bool host = false;
  for (const std::string& a : args) {
    std::string_view bare(a);
    while (!bare.empty() && (bare.front() == '-' || bare.front() == '/')) bare.remove_prefix(1);
    if (base::EqualFoldASCII(bare, "core-host")) {
      host = true;
      continue;
    }
    auto take = [&](std::string_view prefix, std::string& field) {
      if (!HasPrefix(a, prefix)) return false;
      field = a.substr(prefix.size());
      return true;
    };
    if (HasPrefix(a, "--parent-pid=")) {
      std::string v = a.substr(13);
      int pid = 0;
      bool ok = !v.empty() && v.size() < 10;
      for (char c : v) ok = ok && c >= '0' && c <= '9';
      if (ok) pid = std::stoi(v);
      o.ParentPID = pid;
      continue;
    }
    take("--core=", o.CorePath) || take("--dir=", o.WorkDir) || take("--config=", o.ConfigPath) ||
        take("--log=", o.LogPath) || take("--stop-event=", o.StopEvent);
  }
  if (is_host) *is_host = host;
  return o;
}

Status ValidateHostOptions(const HostOptions& o) {
  if (o.ParentPID < 1) return Fail(Error("core-host: 缺少父进程 PID"));
  if (o.CorePath.empty() || o.WorkDir.empty() || o.ConfigPath.empty()) {
    return Fail(Error("core-host: 参数不完整"));
  }
  std::error_code ec;
  fs::path dir = fs::absolute(base::Utf8Path(o.WorkDir), ec);
  if (ec) return Fail(Errorf("core-host: 工作目录无效: {}", Error(ec.message())));
  fs::path core = fs::absolute(base::Utf8Path(o.CorePath), ec);
  if (ec) return Fail(Errorf("core-host: 内核路径无效: {}", Error(ec.message())));
  // A lexical comparison, like the path arithmetic of the client: the core
  // must lie inside the working directory tree.
  fs::path rel = core.lexically_normal().lexically_relative(dir.lexically_normal());
  std::string rel_s = base::PathUtf8(rel);
  std::string up = std::string("..") + platform::kPathSeparator;
  if (rel.empty() || rel_s == ".." || HasPrefix(rel_s, up) || HasPrefix(rel_s, "../")) {
    return Fail(Errorf("core-host: 拒绝执行工作目录之外的程序: {}", base::PathUtf8(core)));
  }
  std::string name = base::PathUtf8(core.filename());
  if (!base::EqualFoldASCII(name, platform::CoreExeName())) {
    return Fail(Errorf("core-host: 拒绝执行 {}", name));
  }
  return base::Ok();
}

void AppendHostNote(const std::string& log_path, const std::string& msg) {
  if (log_path.empty()) return;
  std::string line = "time=";
  logging::AppendQuoted(line, TimeNano(base::SystemClock().Now()));
  line += " level=error msg=";
  logging::AppendQuoted(line, msg);
  line += "\n";
  std::ofstream out(base::Utf8Path(log_path), std::ios::binary | std::ios::app);
  if (!out) return;
  out << line;
  std::error_code ec;
  fs::permissions(base::Utf8Path(log_path), fs::perms(0600), ec);
}

Status RunHost(const HostOptions& o) {
  if (Status st = ValidateHostOptions(o); !st) return st;
  auto group = platform::NewKillOnCloseGroup();
  if (!group) return Fail(group.error());

  platform::ProcessOptions launch;
  launch.exe = o.CorePath;
  launch.args = {"-d", o.WorkDir, "-f", o.ConfigPath};
  launch.hide_window = true;
  launch.output = platform::ProcessOptions::Output::kNull;
  if (!o.LogPath.empty()) {
    // Truncate (or create) the log now; if that fails the output is dropped.
    std::ofstream probe(base::Utf8Path(o.LogPath), std::ios::binary | std::ios::trunc);
    if (probe) {
      probe.close();
      std::error_code ec;
      fs::permissions(base::Utf8Path(o.LogPath), fs::perms(0600), ec);
      launch.output = platform::ProcessOptions::Output::kFile;
      launch.output_file = o.LogPath;
      launch.truncate_output_file = false;
    }
  }
  auto started = platform::StartProcess(launch);
  if (!started) return Fail(Errorf("core-host: 启动内核失败: {}", started.error()));
  std::shared_ptr<platform::Process> core = std::move(*started);
  if (Status st = (*group)->Add(*core); !st) {
    (void)core->Kill();
    (void)core->Wait();
    return Fail(Errorf("core-host: {}", st.error()));
  }

  auto shutdown = base::Context::WithCancel(base::Context::Background());
  {
    base::TaskGroup tasks;
    tasks.Start([core, shutdown](const base::Context&) {
      (void)core->Wait();
      shutdown->Cancel();
    });
    if (auto watch = platform::WatchProcess(o.ParentPID)) {
      std::shared_ptr<platform::ProcessWatch> w = std::move(*watch);
      tasks.Start([w, shutdown](const base::Context&) {
        if (w->Wait(*shutdown)) shutdown->Cancel();
      });
    }
    if (!o.StopEvent.empty()) {
      std::string name = o.StopEvent, log_path = o.LogPath;
      tasks.Start([name, log_path, shutdown](const base::Context&) {
        std::unique_ptr<platform::StopEvent> ev;
        bool first = true;
        while (!shutdown->Done()) {
          if (!ev) {
            auto opened = platform::CreateOrOpenStopEvent(name);
            if (!opened) {
              if (first) AppendHostNote(log_path, "core-host: 打不开停止事件，正在重试: " + opened.error().text());
              first = false;
              shutdown->Wait(std::chrono::seconds(1));
              continue;
            }
            ev = std::move(*opened);
          }
          first = false;
          auto r = ev->Wait(std::chrono::milliseconds(1000));
          if (!r) {
            ev.reset();
            continue;
          }
          if (*r) {
            shutdown->Cancel();
            return;
          }
        }
      });
    }
    shutdown->Wait();
    // Closing the group kills the core if it still runs; that also ends the
    // core-exit task, and the other watchers see the shutdown context.
    (*group)->Close();
  }
  return base::Ok();
}

}  // namespace velquora::core
