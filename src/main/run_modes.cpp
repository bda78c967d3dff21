#include "main/run_modes.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "bundle/bundle.h"
#include "buildinfo/buildinfo.h"
#include "core/host.h"
#include "logging/logging.h"
#include "main/build_deps.h"
#include "main/desktop.h"
#include "main/fatal.h"
#include "main/timing.h"
#include "sysproxy/manager.h"

namespace velquora::main {

std::string DescribeLayout(const paths::Layout& l) {
  std::string s = fmt::format("Velquora {}\n", buildinfo::kVersion);
  auto row = [&s](std::string_view name, const std::string& value) {
    s += fmt::format("{:<14}{}\n", name, value);
  };
  row("InstallDir", l.InstallDir);
  row("DataDir", l.DataDir);
  row("CoreHomeDir", l.CoreHomeDir);
  row("LogDir", l.LogDir);
  row("CoreExe", l.CoreExe());
  row("CoreConfig", l.CoreConfig());
  row("GeoIP", l.GeoIP());
  row("SysProxyState", l.SysProxyState());
  return s;
}

RunOptions ParseWords(const std::vector<std::string>& args) {
  RunOptions o;
  for (const std::string& arg : args) {
    std::string_view w = arg;
    while (!w.empty() && (w.front() == '-' || w.front() == '/')) w.remove_prefix(1);
    std::string word = base::ToLowerASCII(w);
    if (word == "tray" || word == "silent" || word == "minimized") o.start_hidden = true;
    if (word == "cleanup") o.cleanup = true;
  }
  return o;
}

int RunHostMode(const core::HostOptions& opts, std::ostream& out, std::ostream& err) {
  auto digests = bundle::BuiltInDigests();
  auto st = core::RunHost(opts, {digests.Core, digests.GeoIP}, &out);
  if (st) return 0;
  // No log file of our own in host mode: the default logger writes to
  // standard error, which is also where the client reads the reason from.
  logging::Default().Error("提权宿主异常退出", {{"err", st.error()}});
  // Printed after the log record, so the plain reason is the last line on standard error.
  err << st.error().text() << "\n";
  err.flush();
  return 1;
}

int RunCleanup(const paths::Layout& layout, std::ostream& out, std::ostream& err) {
  // No log file in this mode, and the terminal gets one sentence instead of
  // log records: the records stay in memory only.
  auto log_setup = logging::Setup("", logging::Level::kInfo, 64);
  auto log = logging::Default();
  auto restored = NewProxyManager(layout)->RecoverStale();
  FlushDesktopSettings();
  int status = 0;
  if (!restored) {
    log.Error("恢复系统代理失败", {{"err", restored.error()}});
    err << "没能恢复系统代理设置：" << restored.error().text() << "\n";
    status = 1;
  } else if (*restored) {
    log.Info("已恢复系统代理设置");
    out << "已把系统代理恢复为使用 Velquora 之前的设置。\n";
  } else {
    log.Info("系统代理无需恢复");
    out << "系统代理设置正常，没有需要清理的内容。\n";
  }
  out.flush();
  err.flush();
  log_setup.close();
  return status;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Before anything touches the desktop: the elevated host is started
  // without a display.
  bool is_host = false;
  core::HostOptions host = core::ParseHostArgs(args, &is_host);
  if (is_host) return RunHostMode(host, out, err);

  Mark("entry");
  RunOptions opts = ParseWords(args);
  auto layout = paths::Resolve();
  if (!layout) return ReportFatal(err, "无法确定数据目录", layout.error());
  if (opts.cleanup) return RunCleanup(*layout, out, err);

#if VQ_HAVE_UI
  return RunInteractive(*layout, opts, err);
#else
  auto log_setup = logging::Setup(layout->LogDir, logging::Level::kInfo, 800);
  logging::Default().Info("启动", {{"version", buildinfo::kVersion},
                                   {"data_dir", layout->DataDir}});
  out << DescribeLayout(*layout);
  out.flush();
  log_setup.close();
  return 0;
#endif
}

}  // namespace velquora::main
