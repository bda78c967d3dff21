#include "core/host.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/local_time.h"
#include "base/task_group.h"
#include "base/trim.h"
#include "base/utf8_path.h"
#include "crypto/crypto.h"
#include "logging/text_format.h"
#include "platform/host_files.h"
#include "platform/known_folders.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/stop_event.h"
#include "yaml/yaml.h"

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

// Large enough for any real core build, small enough not to exhaust memory
// on a file that is not one.
constexpr size_t kMaxCoreBytes = size_t{512} << 20;
constexpr size_t kMaxConfigBytes = size_t{64} << 20;
constexpr size_t kMaxGeoIPBytes = size_t{256} << 20;

// One note line ("time=... level=error msg=...") in the core's own format.
std::string NoteLine(const std::string& msg) {
  std::string line = "time=";
  logging::AppendQuoted(line, TimeNano(base::SystemClock().Now()));
  line += " level=error msg=";
  logging::AppendQuoted(line, msg);
  line += "\n";
  return line;
}

// The host's record: core.log when it was usable, else nothing.
class Notes {
 public:
  explicit Notes(platform::HostLog* log) : log_(log) {}
  void Note(const std::string& msg) {
    std::lock_guard lock(mu_);
    if (log_) (void)log_->Append(NoteLine(msg));
  }
  // Notes the error and hands it back, for `return Fail(notes.Refuse(...))`.
  Error Refuse(Error err) {
    Note(err.text());
    return err;
  }

 private:
  std::mutex mu_;
  platform::HostLog* log_;
};

bool IsZeroOrNull(const yaml::Node* n) {
  if (n == nullptr || yaml::IsNull(n)) return true;
  auto v = yaml::AsInt(n);
  return v && *v == 0;
}

bool IsEmptyValue(const yaml::Node* n) {
  if (n == nullptr || yaml::IsNull(n)) return true;
  const yaml::Node* r = yaml::Resolve(n);
  if (yaml::IsScalar(r)) return yaml::AsString(r).value_or("").empty();
  if (yaml::IsSequence(r)) return yaml::Items(r).empty();
  if (yaml::IsMapping(r)) return r->PairCount() == 0;
  return false;
}

// Keys written twice, or merged in with "<<", could read one way here and
// another way in the core: neither belongs in what the rewrite writes.
Status PlainKeys(const yaml::Node* map, std::string_view where) {
  std::vector<std::string> seen;
  for (auto [k, v] : yaml::Entries(map)) {
    std::string key = yaml::AsString(k).value_or("");
    if (key == "<<") return Fail(Errorf("{}<<", where));
    for (const auto& s : seen) {
      if (s == key) return Fail(Errorf("{}{}", where, key));
    }
    seen.push_back(key);
  }
  return base::Ok();
}

bool IsLoopbackControllerAddress(std::string_view addr) {
  if (!HasPrefix(addr, "127.0.0.1:")) return false;
  std::string_view port = addr.substr(10);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the hexadecimal SHA-256 of `bytes`.
std::string SHA256Hex(std::string_view bytes) { return crypto::HexEncode(crypto::SHA256(bytes)); }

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
  fs::path dir = fs::absolute(base::UTF8Path(o.WorkDir), ec);
  if (ec) return Fail(Errorf("core-host: 工作目录无效: {}", Error(ec.message())));
  fs::path core = fs::absolute(base::UTF8Path(o.CorePath), ec);
  if (ec) return Fail(Errorf("core-host: 内核路径无效: {}", Error(ec.message())));
  // A lexical comparison, like the path arithmetic of the client: the core
  // must lie inside the working directory tree.
  fs::path rel = core.lexically_normal().lexically_relative(dir.lexically_normal());
  std::string rel_s = base::PathUTF8(rel);
  std::string up = std::string("..") + platform::kPathSeparator;
  if (rel.empty() || rel_s == ".." || HasPrefix(rel_s, up) || HasPrefix(rel_s, "../")) {
    return Fail(Errorf("core-host: 拒绝执行工作目录之外的程序: {}", base::PathUTF8(core)));
  }
  // Exact: the name is what the client wrote, and the file itself is checked
  // against the payload digest anyway.
  std::string name = base::PathUTF8(core.filename());
  if (name != platform::CoreExeName()) return Fail(Errorf("core-host: 拒绝执行 {}", name));
  return base::Ok();
}

Status CheckLocalOnlyConfig(std::string_view config) {
  auto refuse = [](std::string_view key) {
    return Fail(Errorf("core-host: 配置不是仅限本机的，拒绝执行: {}", key));
  };
  auto tree = yaml::Parse(config);
  if (!tree) return Fail(Errorf("core-host: 配置无法解析: {}", tree.error()));
  const yaml::Node* root = tree->root();
  if (!yaml::IsMapping(root)) return refuse("(根节点不是映射)");
  if (Status st = PlainKeys(root, ""); !st) return refuse(st.error().text());

  auto controller = yaml::GetString(root, "external-controller");
  if (!controller || !IsLoopbackControllerAddress(*controller)) return refuse("external-controller");
  if (yaml::GetString(root, "secret").value_or("").empty()) return refuse("secret");
  if (const yaml::Node* lan = yaml::Get(root, "allow-lan");
      !yaml::IsNull(lan) && yaml::AsBool(lan) != std::optional<bool>(false)) {
    return refuse("allow-lan");
  }
  if (const yaml::Node* bind = yaml::Get(root, "bind-address"); !yaml::IsNull(bind)) {
    std::string b = yaml::AsString(bind).value_or("");
    if (b != "127.0.0.1" && b != "::1") return refuse("bind-address");
  }
  // The mixed port is the one listener the client asks for; every other way
  // of opening a port must be off.
  for (std::string_view key : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    if (!IsZeroOrNull(yaml::Get(root, key))) return refuse(key);
  }
  for (std::string_view key : {"external-controller-tls", "external-controller-unix",
                               "external-controller-pipe", "external-ui", "listeners", "tunnels",
                               "tuic-server", "ss-config", "vmess-config"}) {
    if (!IsEmptyValue(yaml::Get(root, key))) return refuse(key);
  }
  if (const yaml::Node* dns = yaml::Get(root, "dns"); !yaml::IsNull(dns)) {
    if (!yaml::IsMapping(yaml::Resolve(dns))) return refuse("dns");
    if (Status st = PlainKeys(yaml::Resolve(dns), "dns."); !st) return refuse(st.error().text());
    if (!IsEmptyValue(yaml::Get(dns, "listen"))) return refuse("dns.listen");
  }
  return base::Ok();
}

namespace {

// Runs until the first of: the core exits, the parent dies, the stop event.
// At the end the core is asked to stop (2 s), then the group is closed,
// which kills it if it still runs and so also ends the core-exit task.
void WaitForShutdown(const HostOptions& o, std::shared_ptr<platform::Process> core,
                     std::shared_ptr<platform::ProcessWatch> parent,
                     platform::KillOnCloseGroup& group, Notes& notes) {
  auto shutdown = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Start([core, shutdown](const base::Context&) {
    (void)core->Wait();
    shutdown->Cancel();
  });
  tasks.Start([parent, shutdown](const base::Context&) {
    if (parent->Wait(*shutdown)) shutdown->Cancel();
  });
  if (!o.StopEvent.empty()) {
    std::string name = o.StopEvent;
    tasks.Start([name, shutdown, &notes](const base::Context&) {
      std::unique_ptr<platform::StopEvent> ev;
      bool first = true;
      while (!shutdown->Done()) {
        if (!ev) {
          auto opened = platform::CreateOrOpenStopEvent(name);
          if (!opened && base::Is(opened.error(), platform::ErrStopEventName())) {
            // Retrying cannot make a bad name good.
            notes.Note("core-host: 停止事件名无效: " + opened.error().text());
            return;
          }
          if (!opened) {
            if (first) notes.Note("core-host: 打不开停止事件，正在重试: " + opened.error().text());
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
  // Asked first, so a core holding routes for the virtual adapter can take
  // them down; the group then kills whatever is left.
  if (core->Terminate()) (void)core->WaitFor(std::chrono::seconds(2));
  group.Close();
  tasks.Cancel();
  tasks.Wait();
}

}  // namespace

Status RunHost(const HostOptions& o, const HostTrust& trust, std::ostream* ready) {
  if (Status st = ValidateHostOptions(o); !st) return st;

  // core.log first, so that every later refusal is on record. A log that
  // is not the user's own regular file is refused outright: the core never
  // starts writing through it.
  std::unique_ptr<platform::HostLog> log;
  if (!o.LogPath.empty()) {
    auto opened = platform::OpenHostLog(o.LogPath, platform::InvokingUser());
    if (!opened) return Fail(Errorf("core-host: 拒绝使用日志文件: {}", opened.error()));
    log = std::move(*opened);
    (void)log->Truncate();
  }
  Notes notes(log.get());

  // Opened before anything starts, and checked to still be the process that
  // started us: otherwise no one could stop the core.
  auto parent = platform::WatchParentProcess(o.ParentPID);
  if (!parent) return Fail(notes.Refuse(Errorf("core-host: 父进程已退出，不启动内核: {}", parent.error())));
  std::shared_ptr<platform::ProcessWatch> parent_watch = std::move(*parent);

  auto core_bytes = platform::ReadRegularFile(o.CorePath, kMaxCoreBytes);
  if (!core_bytes) return Fail(notes.Refuse(Errorf("core-host: 读取内核失败: {}", core_bytes.error())));
  auto home = platform::NewPrivateDir();
  if (!home) return Fail(notes.Refuse(Errorf("core-host: 创建内核目录失败: {}", home.error())));
  auto image = platform::SealExecutable(*core_bytes, platform::CoreExeName(), (*home)->path());
  core_bytes->clear();
  if (!image) return Fail(notes.Refuse(Errorf("core-host: 封存内核失败: {}", image.error())));
  auto sealed = (*image)->Read();
  if (!sealed) return Fail(notes.Refuse(Errorf("core-host: 读取内核失败: {}", sealed.error())));
  if (trust.CoreSHA256.empty() || SHA256Hex(*sealed) != trust.CoreSHA256) {
    return Fail(notes.Refuse(Errorf("core-host: 内核校验失败，拒绝执行: {}", o.CorePath)));
  }
  sealed->clear();

  auto config = platform::ReadRegularFile(o.ConfigPath, kMaxConfigBytes);
  if (!config) return Fail(notes.Refuse(Errorf("core-host: 读取配置失败: {}", config.error())));
  if (Status st = CheckLocalOnlyConfig(*config); !st) return Fail(notes.Refuse(st.error()));
  std::string config_path = platform::JoinPath((*home)->path(), "config.yaml");
  if (Status st = (*home)->WriteFile("config.yaml", *config); !st) {
    return Fail(notes.Refuse(Errorf("core-host: 写入配置失败: {}", st.error())));
  }

  // Without the database the core may still start; a database that is not
  // ours is never handed to it.
  std::string geoip_src = platform::JoinPath(o.WorkDir, "geoip.metadb");
  if (auto geoip = platform::ReadRegularFile(geoip_src, kMaxGeoIPBytes); !geoip) {
    notes.Note(Errorf("core-host: GeoIP 库不可用: {}", geoip.error()).text());
  } else if (trust.GeoIPSHA256.empty() || SHA256Hex(*geoip) != trust.GeoIPSHA256) {
    return Fail(notes.Refuse(Errorf("core-host: GeoIP 库校验失败，拒绝使用: {}", geoip_src)));
  } else if (Status st = (*home)->WriteFile("geoip.metadb", *geoip); !st) {
    notes.Note(Errorf("core-host: 安装 GeoIP 库失败: {}", st.error()).text());
  }

  auto group = platform::NewKillOnCloseGroup();
  if (!group) return Fail(notes.Refuse(Errorf("core-host: {}", group.error())));
  platform::ProcessOptions launch;
  launch.exe = platform::JoinPath((*home)->path(), platform::CoreExeName());
  launch.image = image->get();
  launch.args = {"-d", (*home)->path(), "-f", config_path};
  launch.work_dir = (*home)->path();
  launch.hide_window = true;
  launch.output = platform::ProcessOptions::Output::Null;
  if (log) {
    launch.output = platform::ProcessOptions::Output::Handle;
    launch.output_handle = log->native();
  }
  auto started = platform::StartProcess(launch);
  if (!started) return Fail(notes.Refuse(Errorf("core-host: 启动内核失败: {}", started.error())));
  std::shared_ptr<platform::Process> core = std::move(*started);
  if (Status st = (*group)->Add(*core); !st) {
    (void)core->Kill();
    (void)core->Wait();
    return Fail(notes.Refuse(Errorf("core-host: {}", st.error())));
  }
  if (ready) {
    *ready << kHostReadyLine << "\n";
    ready->flush();
  }

  WaitForShutdown(o, core, parent_watch, **group, notes);
  return base::Ok();
}

}  // namespace velquora::core
