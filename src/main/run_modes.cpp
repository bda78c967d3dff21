#include "main/run_modes.h"

#include <fmt/format.h>

#include "bundle/bundle.h"
#include "buildinfo/buildinfo.h"
#include "core/host.h"
#include "logging/logging.h"

namespace velquora::main {

namespace {

constexpr int kLogRingLines = 800;

// A start-up failure that ends the program: the message, a blank line, then
// the error's own text. Exit status 1, no exit actions.
int Fatal(std::ostream& err, std::string_view message, const base::Error& cause) {
  logging::Default().Error(message, {{"err", cause}});
  err << message << "\n\n" << cause.text() << "\n";
  err.flush();
  return 1;
}

}  // namespace

std::string DescribeLayout(const paths::Layout& l) {
  std::string s = fmt::format("Velquora {}\n", buildinfo::Version);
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

int RunHostMode(const core::HostOptions& opts, std::ostream& out, std::ostream& err) {
  auto digests = bundle::BuiltInDigests();
  auto st = core::RunHost(opts, {digests.Core, digests.GeoIP}, &out);
  if (st) return 0;
  // No log file of our own in host mode: the default logger writes to
  // standard error, which is also where the client reads the reason from.
  logging::Default().Error("提权宿主异常退出", {{"err", st.error()}});
  err << st.error().text() << "\n";
  err.flush();
  return 1;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool is_host = false;
  core::HostOptions host = core::ParseHostArgs(args, &is_host);
  if (is_host) return RunHostMode(host, out, err);

  auto layout = paths::Resolve();
  if (!layout) return Fatal(err, "无法确定数据目录", layout.error());

  auto log_setup = logging::Setup(layout->LogDir, logging::Level::kInfo,
                                  kLogRingLines);
  logging::Default().Info("启动", {{"version", buildinfo::Version},
                                   {"data_dir", layout->DataDir}});

  out << DescribeLayout(*layout);
  out.flush();

  log_setup.close();
  return 0;
}

}  // namespace velquora::main
