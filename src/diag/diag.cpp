/*
 * Builds a plain-text diagnostic report from the application state, the proxy settings and two
 * logs, and can write it to a file. Build and Export each create a Report, whose Finish appends
 * the sections in a fixed order to one string. A single Sanitizer serves the whole report, which
 * keeps placeholder numbers consistent between sections, and the footer comes last because it
 * prints that object's replacement counts. The data comes from callbacks in Source; one that is
 * unset leads to default or "no data" text instead of a call.
 */
#include "diag/diag.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/local_time.h"
#include "base/utf8_path.h"
#include "buildinfo/buildinfo.h"
#include "diag/sanitizer.h"
#include "platform/known_folders.h"
#include "platform/path.h"

namespace velquora::diag {
namespace {

// Octal: read and write for the owner, nothing for anyone else.
constexpr int kReportMode = 0600;
// Counted in bytes, not characters, since CutUTF8 works on bytes.
constexpr size_t kBypassLimit = 200;

// What the executable was built for, in the names support staff know.
#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Clang is tested before GCC because it commonly defines __GNUC__ as well and would be reported as
// GCC. With neither compiler, just the C++ version is given.
std::string RuntimeText() {
  std::string out = fmt::format("C++ {}", __cplusplus);
#if defined(__clang__)
  out += fmt::format(" / clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  out += fmt::format(" / GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
#if defined(_GLIBCXX_RELEASE)
  out += fmt::format(" / libstdc++ {}", _GLIBCXX_RELEASE);
#endif
  return out;
}

base::TimePoint FromUnix(int64_t secs) {
  return base::TimePoint(std::chrono::seconds(secs));
}

std::string DateTime(const base::CivilTime& c) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The sign is taken off first so that the division and remainder work on a positive number: -12600
// seconds is -210 minutes, printed as -0330.
std::string DateTimeZone(const base::CivilTime& c) {
  int off = c.offset_seconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{} {}{:02d}{:02d}", DateTime(c), sign, off / 60, off % 60);
}

// Local date and time of a Unix time, or "（无）" for 0.
std::string StampOrNone(int64_t secs) {
  if (secs == 0) return "（无）";
  return DateTime(base::ToLocal(FromUnix(secs)));
}

// The user's home folder, hidden wherever a path shows it (it carries the
// login name).
std::string HomeFolder() {
  auto home = platform::HomeDir();
  return home ? *home : std::string();
}

std::string_view Bool(bool v) { return v ? "true" : "false"; }

// Pads to `width` characters (code points, not bytes), so that a column of
// Chinese node names lines up the way the log viewer shows it.
std::string PadRight(std::string_view s, size_t width) {
  // Skips UTF-8 continuation bytes (10xxxxxx). "节点1" is 7 bytes but 3 characters, so a width of 10
  // adds 7 spaces. Text already wider than the column is left whole.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// At most `limit` bytes of s, cut back to the start of a UTF-8 character so
// the report never carries half a character.
std::string_view CutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[cut] is the first byte to be dropped; if it is a continuation byte, the cut is inside a
  // character. With limit 200 and a three-byte character starting at 198, the cut moves back to
  // 198.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Holds the state of one report. Finish moves the text out, so an object serves for one call.
class Report {
 public:
  explicit Report(base::TimePoint now) : now_(now), san_(HomeFolder()) {}

  std::string Finish(const Source& src) {
    Header();
    StateSection(src);
    ProxySection(src);
    LogSection("应用日志", src.AppLog);
    LogSection("内核日志", src.CoreLog);
    Footer();
    return std::move(out_);
  }

 private:
  // Variable text is passed as an argument, never as the format, so braces in a log line or node
  // name are printed as they stand.
  template <typename... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args) {
    out_ += fmt::format(f, std::forward<Args>(args)...);
    out_ += '\n';
  }
  void Blank() { out_ += '\n'; }

  void Section(std::string_view title) {
    std::string rule(60, '-');
    Line("{}", rule);
    Line("{}", title);
    Line("{}", rule);
  }

  void Header() {
    Line("Velquora Windows 客户端 · 诊断日志");
    Line("{}", std::string(60, '='));
    Blank();
    Line("生成时间   : {}", DateTimeZone(base::ToLocal(now_)));
    Line("客户端版本 : {}", buildinfo::kVersion);
    Line("系统       : {}/{}", kOS, kArch);
    Line("运行时     : {}", RuntimeText());
    Blank();
    Line("本文件已脱敏：域名、令牌、邮箱、公网 IP 已替换为占位符。");
    Line("同一个占位符编号代表同一个值，可据此判断前后是否指向同一处。");
    Blank();
  }

  void StateSection(const Source& src) {
    Section("当前状态");
    // Without a callback a default State is printed, so the section still appears.
    app::State st = src.State ? src.State() : app::State{};
    Line("阶段       : {}", app::Text(st.Phase));
    Line("连接状态   : {}", app::Text(st.Conn));
    Line("接管方式   : {}", app::Text(st.Mode));
    Line("分流方式   : {}", app::Text(st.Routing));
    if (st.RemoteDNS) {
      Line("远程 DNS    : 开启（中转 {}，上次测试 {} ms）", san_.Text(st.RemoteDNSRelay),
           st.RemoteDNSDelayMs);
    } else if (st.RemoteDNSReady) {
      Line("远程 DNS    : 关闭（有可用中转）");
    } else {
      Line("远程 DNS    : 未配置");
    }
    // An empty text for the access state means nothing is restricted, and is shown as normal.
    std::string_view access = app::Text(st.Access);
    Line("账号状态   : {}", access.empty() ? "正常" : access);
    if (const auto& s = st.Session) {
      Line("本次用量   : 上行 {} / 下行 {} 字节，其中走节点 {}，按倍率计入约 {}", s->UploadBytes,
           s->DownloadBytes, s->ProxiedBytes, s->BilledBytes);
      if (!s->NodeName.empty()) Line("当前出口   : {}（倍率 {}）", san_.Text(s->NodeName), s->Rate);
    }
    if (const auto& p = st.PendingOrder) {
      Line("待支付订单 : {}（{} {}，下单于 {}）", p->TradeNo, p->PlanName, p->CycleLabel,
           StampOrNone(p->CreatedAt));
    }
    Optional("进度       : {}", st.Progress);
    Optional("错误       : {}", st.Error);
    Optional("连接错误   : {}", st.ConnError);
    Optional("降级       : {}", st.Degraded);
    if (st.ExitIP.empty()) {
      Line("出口 IP    : （未获取到）");
    } else {
      Line("出口 IP    : {}", san_.Text(st.ExitIP));
    }
    if (const auto& a = st.Account) {
      Line("账户       : {} / 余额 {} 分 / 有套餐={} / 封禁={}", san_.Text(a->Email), a->BalanceCents,
           Bool(a->HasPlan), Bool(a->Banned));
    } else {
      Line("账户       : （未加载）");
    }
    if (const auto& s = st.Subscription) {
      Line("套餐       : {}", s->PlanName);
      Line("流量       : 上行 {} / 下行 {} / 总量 {} 字节", s->UploadBytes, s->DownloadBytes,
           s->TotalBytes);
      Line("到期       : {}", StampOrNone(s->ExpiredAt));
      Line("配置获取于 : {}", StampOrNone(s->FetchedAt));
    } else {
      Line("订阅       : （未加载）");
    }
    if (const auto& g = st.Group) {
      // Group and node names come from the user's profile and often carry a
      // server's host name: they go through the sanitizer like the
      // session's node name above, with the same numbering.
      Line("策略组     : {}（当前 {}，共 {} 个节点）", san_.Text(g->Name), san_.Text(g->Now),
           g->Nodes.size());
      for (const auto& n : g->Nodes) {
        // Zero or a negative value counts as no measured delay.
        std::string delay = n.DelayMs > 0 ? fmt::format("{} ms", n.DelayMs) : "--";
        // The name is sanitized before padding, because a placeholder can differ in length from
        // the name and would shift the columns.
        Line("  {} {} {} 可用={}", PadRight(san_.Text(n.Name), 24), PadRight(n.Type, 10),
             PadRight(delay, 8), Bool(n.Usable));
      }
    } else {
      Line("策略组     : （内核未运行或读不到）");
    }
    Blank();
  }

  // Leaves the line out when the value is empty; otherwise the value is sanitized. The format must
  // have a place for exactly this one string.
  void Optional(fmt::format_string<std::string> f, const std::string& value) {
    if (!value.empty()) Line(f, san_.Text(value));
  }

  void ProxySection(const Source& src) {
    Section("系统代理");
    // An unset callback is turned into a failed result, so it takes the same path as a failed
    // read.
    base::Result<sysproxy::Settings> got =
        src.ProxySettings ? src.ProxySettings()
                          : base::Result<sysproxy::Settings>(base::Fail(base::Error("没有数据来源")));
    if (!got) {
      Line("读取失败: {}", san_.Text(got.error().text()));
      Blank();
      return;
    }
    Line("已启用     : {}", Bool(got->Enabled));
    Line("代理地址   : {}", san_.Text(got->Server));
    std::string bypass(CutUTF8(got->Override, kBypassLimit));
    // CutUTF8 returns the whole text when it fits, so a shorter result means something was cut and
    // gets an ellipsis.
    if (bypass.size() < got->Override.size()) bypass += "…";
    Line("绕过列表   : {}", san_.Text(bypass));
    Blank();
  }

  void LogSection(std::string_view title, const std::function<std::vector<std::string>()>& read) {
    Section(title);
    // An unset reader and an empty log look the same in the report.
    std::vector<std::string> lines = read ? read() : std::vector<std::string>{};
    if (lines.empty()) Line("（无）");
    // As one text: a value the log broke onto the next line is still found.
    for (const auto& l : san_.Lines(lines)) Line("{}", l);
    Blank();
  }

  void Footer() {
    Section("脱敏统计");
    // Read only here, after the other sections have gone through san_; a section added after the
    // footer would be missing from these counts.
    auto counts = san_.Mapping();  // std::map: kinds in byte order
    bool any = false;
    for (const auto& [kind, n] : counts) {
      if (n <= 0) continue;
      Line("{}: {} 个不同的值被替换", kind, n);
      any = true;
    }
    if (!any) Line("本次没有需要脱敏的内容。");
  }

  base::TimePoint now_;
  Sanitizer san_;
  std::string out_;
};

}  // namespace

std::string Build(const Source& src, base::Clock& clock) { return Report(clock.Now()).Finish(src); }

// Uses local time with zero-padded fields, so names made under the same UTC offset sort in time
// order.
std::string FileName(base::TimePoint t) {
  base::CivilTime c = base::ToLocal(t);
  return fmt::format("velquora-diag-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.txt", c.year, c.month,
                     c.day, c.hour, c.minute, c.second);
}

base::Result<std::string> Export(const Source& src, const std::string& dir, base::Clock& clock) {
  // The clock is read once, so the time inside the report and the one in the file name agree.
  base::TimePoint now = clock.Now();
  std::string text = Report(now).Finish(src);
  std::string path = platform::JoinPath(dir, FileName(now));
  // A failed write returns an error instead of the path, with the cause appended to the message.
  if (auto st = atomicfile::Write(path, text, kReportMode); !st)
    return base::Fail(base::Errorf("diag: 写入诊断日志失败: {}", st.error()));
  return path;
}

// Prefers the Desktop folder under the home folder, but only if it exists as a directory. Without
// a home folder or a Desktop, the log folder is used.
std::string DefaultDir(const std::string& log_dir) {
  auto home = platform::HomeDir();
  if (!home) return log_dir;
  std::string desktop = platform::JoinPath(*home, "Desktop");
  std::error_code ec;
  // The error_code overload doesn't throw on a file system error; it returns false, which leads to
  // the log folder.
  if (std::filesystem::is_directory(base::UTF8Path(desktop), ec)) return desktop;
  return log_dir;
}

}  // namespace velquora::diag
