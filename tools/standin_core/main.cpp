// standin_core: a small real proxy that speaks the command line, output
// format, configuration and controller of the proxy core, for development
// and tests on Linux and Windows. See README.md.
//
//   standin_core -d <home> -f <config>       run until asked to stop
//   standin_core -d <home> -f <config> -t    test the configuration and exit
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8_path.h"
#include "standin_core/config.h"
#include "standin_core/log_line.h"
#include "standin_core/process_os.h"
#include "standin_core/server.h"
#include "standin_core/sock.h"
#include "standin_core/tun.h"

namespace {

using namespace velquora::standin;

int Usage() {
  std::fprintf(stderr, "usage: standin_core [-d home] [-f config.yaml] [-t] [-v]\n");
  return 2;
}

bool ReadFile(const std::string& path, std::string* out, std::string* err) {
  std::ifstream in(velquora::base::Utf8Path(path), std::ios::binary);
  if (!in) {
    *err = fmt::format("read config file {}: no such file or not readable", path);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Everything wrong with the configuration file, or nothing.
std::vector<std::string> Load(const std::string& path, Config* cfg) {
  std::string text, err;
  if (!ReadFile(path, &text, &err)) return {err};
  std::vector<std::string> problems;
  auto parsed = ParseConfig(text, &problems);
  if (!parsed) return {parsed.error().text()};
  *cfg = std::move(*parsed);
  for (auto& p : CheckConfig(*cfg)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home = ".", config_path;
  bool test_only = false;
  std::vector<std::string> args = UTF8Args(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-d" || a == "-f") && i + 1 < args.size()) {
      (a == "-d" ? home : config_path) = args[++i];
    } else if (a == "-t") {
      test_only = true;
    } else if (a == "-v") {
      std::printf("standin-core (stand-in proxy core for development and tests)\n");
      return 0;
    } else {
      return Usage();
    }
  }
  if (config_path.empty()) config_path = velquora::base::PathUtf8(velquora::base::Utf8Path(home) / "config.yaml");
  std::error_code ec;
  std::filesystem::create_directories(velquora::base::Utf8Path(home), ec);
  if (const char* remote = std::getenv("VQ_STANDIN_ALLOW_REMOTE"); remote && std::string(remote) == "1")
    SetLoopbackOnly(false);

  auto tun = ParseTUNBehaviour(std::getenv("VQ_STANDIN_TUN"));
  if (!tun) {
    Log(Level::Error, "VQ_STANDIN_TUN must be ok, ok:<milliseconds> or fail:<reason>");
    return 1;
  }

  Config cfg;
  auto problems = Load(config_path, &cfg);
  if (problems.empty() && test_only) {
    // A port that is already taken makes the configuration unusable too.
    auto sockets = OpenSockets(cfg);
    if (!sockets) problems.push_back(sockets.error().text());
  }
  if (!problems.empty()) {
    for (const auto& p : problems) Log(Level::Error, p);
    Log(Level::Error, fmt::format("configuration file {} test failed", config_path));
    return 1;
  }
  if (test_only) {
    Log(Level::Info, fmt::format("configuration file {} test is successful", config_path));
    return 0;
  }

  SetLogLevel(ParseLevel(cfg.log_level));
  PrepareForStopRequest();

  Log(Level::Info, "Start initial configuration in progress");
  Server server(cfg, *tun);
  if (auto st = server.Start(); !st) {
    Log(Level::Error, st.error().text());
    return 1;
  }
  if (!cfg.dns.present || !cfg.dns.enable) {
    Log(Level::Debug, "dns disabled");
  } else {
    Log(Level::Info, "DNS settings recorded; name resolution over the relay is not emulated");
  }
  Log(Level::Info, "Initial configuration complete");

  WaitForStopRequest();
  Log(Level::Warning, "received signal, shutting down");
  server.Stop();
  return 0;
}
