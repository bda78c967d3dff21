// The Windows client end to end under Wine: velquora.exe of the win64 build,
// with the stand-in WebView2 loader beside it, against the sandbox service
// running in this (Linux) process, in a network namespace of its own (the
// sandbox's fixed loopback ports, as the client's build settings name them).
//
// Nothing is eased for the client: its real WinHTTP backend verifies the
// sandbox's certificate against the certificate store of the test's own Wine
// prefix (build/win64/e2e-wineprefix), where the sandbox's CA is added for
// the run and removed after it - never the host machine's store, never the
// prefix the other Windows tests use. The proxy settings are the prefix's
// registry; the core is the one velquora.exe carries.
//
// The page is driven through the stand-in's command file: each call is a
// page message with the document's token, as the page's own script posts
// it; the stand-in's event file shows the replies and the states pushed.
// What the client did to the computer is read from the outside: the
// registry through `wine reg query`, the processes from /proc, the exit
// status of the program. Waits have real-time limits that only a broken
// client reaches.
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "e2e/rig.h"
#include "platform/process.h"
#include "sandbox/echo_service.h"
#include "sandbox/panel.h"
#include "sandbox/sandbox.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "ui/testhelper/xvfb.h"

namespace velquora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
const char kInternetSettings[] = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
const char kRootStore[] = R"(HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\)";

// The user's own proxy before a run: switched off, with a server and
// exceptions the client must give back exactly.
const std::map<std::string, std::string> kUsersOwn = {
    {"ProxyEnable", "0x0"}, {"ProxyServer", "http=proxy.corp:80;https=proxy.corp:443"},
    {"ProxyOverride", "*.corp;<local>"}};

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

fs::path Win64Build() {
  const char* dir = std::getenv("VQ_WIN64_BUILD");
  return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(VQ_SOURCE_DIR) / "build" / "win64";
}

// A Linux path as Wine's programs see it.
std::string WinPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string Hex(const unsigned char* data, size_t n, bool upper) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += upper ? fmt::format("{:02X}", data[i]) : fmt::format("{:02x}", data[i]);
  return out;
}

struct RunOutput {
  int code = -1;
  std::string output;
};

RunOutput RunTool(const std::string& exe, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  platform::ProcessOptions o;
  o.exe = exe;
  o.args = std::move(args);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  auto r = platform::RunProcess(*ctx, o);
  if (!r) return {-1, r.error().text()};
  return {r->exit_code, r->output};
}

const std::string kWineRun = std::string(VQ_SOURCE_DIR) + "/cmake/wine-run";

// Wine programs that ended without a word (a start that failed, which
// WINEDEBUG=-all keeps quiet, or a wineserver gone under it), for the
// failure output: a `reg` that printed nothing did not answer, whatever its
// status says.
std::vector<std::string> g_silent_wine;

bool Silent(const RunOutput& r) { return r.output.find_first_not_of(" \r\n") == std::string::npos; }

RunOutput Wine(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  std::string what = args.size() >= 2 ? args[0] + " " + args[1] : fmt::format("{}", args);
  RunOutput r = RunTool(kWineRun, std::move(args), limit);
  if (Silent(r)) g_silent_wine.push_back(fmt::format("{} ended with status {} and no output", what, r.code));
  return r;
}

// For programs that leave a daemon behind holding their output (the
// wineserver): run with the output dropped, and only their own end awaited.
int RunQuietly(const std::string& exe, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  platform::ProcessOptions o;
  o.exe = exe;
  o.args = std::move(args);
  o.output = platform::ProcessOptions::Output::Null;
  auto p = platform::StartProcess(o);
  if (!p) return -1;
  auto code = (*p)->WaitFor(limit);
  if (!code) (*p)->Kill();
  return code.value_or(-1);
}

std::string WineServer() {
  return fs::exists("/usr/lib/wine/wineserver64") ? "/usr/lib/wine/wineserver64" : "wineserver";
}

// One value of the Internet Settings key, as `reg query` prints it ("0x1",
// text), "(none)", or "(unread)" when reg gave no answer at all.
std::string ProxyValue(const std::string& name) {
  RunOutput r = Wine({"reg", "query", kInternetSettings, "/v", name});
  if (Silent(r)) return "(unread)";
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, type;
    words >> key >> type;
    if (key != name) continue;
    std::string value;
    std::getline(words, value);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return "(none)";
}

std::map<std::string, std::string> ProxySettings() {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : kUsersOwn) out[name] = ProxyValue(name);
  return out;
}

void SetUsersOwnProxy() {
  Wine({"reg", "add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  for (const char* name : {"ProxyServer", "ProxyOverride"}) {
    Wine({"reg", "add", kInternetSettings, "/v", name, "/t", "REG_SZ", "/d", kUsersOwn.at(name), "/f"});
  }
}

// The port of the core's HTTP proxy when the settings point at it.
int CorePort(const std::map<std::string, std::string>& s) {
  if (s.at("ProxyEnable") != "0x1") return 0;
  const std::string& server = s.at("ProxyServer");
  if (!server.starts_with("127.0.0.1:")) return 0;
  return std::atoi(server.c_str() + 10);
}

class WindowsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (PrivateNetworkFailure()) why = *PrivateNetworkFailure();
    if (why.empty() && (!fs::exists(exe_src_) || !fs::exists(loader_src_))) {
      why = "the win64 build has no " + exe_src_.string() + " or " + loader_src_.string();
    }
    if (why.empty() && RunTool("/bin/sh", {"-c", "command -v Xvfb && command -v wine"}).code != 0) {
      why = "Xvfb or Wine is not installed";
    }
    if (!why.empty()) {
      if (InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    auto& x = ui::testing::Xvfb::Get();
    ASSERT_TRUE(x.ok()) << x.why();
    auto sb = sandbox::Sandbox::Start({.state_dir = dir_ / "sandbox"});
    ASSERT_TRUE(sb) << sb.error().text();
    sandbox_ = std::move(*sb);

    setenv("WINEPREFIX", prefix_.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ASSERT_TRUE(StartWine());
    ASSERT_TRUE(TrustSandboxCA());
    SetUsersOwnProxy();
    ASSERT_EQ(ProxySettings(), kUsersOwn);

    // Wine hands its programs the profile's own LOCALAPPDATA, whatever the
    // environment says: the client's data lives in the prefix, and each
    // test starts without any.
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(prefix_ / "drive_c" / "users", ec)) {
      fs::remove_all(user.path() / "AppData" / "Local" / "Velquora", ec);
    }
    fs::create_directories(app_dir_);
    fs::copy_file(exe_src_, app_dir_ / "velquora.exe");
    fs::copy_file(loader_src_, app_dir_ / "WebView2Loader.dll");
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the client wrote and what it left on the computer, for the one
      // reading the failure: the log (or where none was found), the proxy
      // settings, and the page's last calls and replies.
      std::string log = Log();
      std::cerr << "--- the client's log\n";
      if (log.empty()) std::cerr << "(no log under " << (prefix_ / "drive_c" / "users") << ")\n";
      std::cerr << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      std::cerr << "--- the proxy settings now\n" << fmt::format("{}", ProxySettings()) << "\n";
      std::string events = ReadFileOrEmpty(events_);
      size_t from = events.size() > 3000 ? events.find('\n', events.size() - 3000) : std::string::npos;
      std::cerr << "--- the page's last events\n" << (from == std::string::npos ? events : events.substr(from + 1));
      if (!g_silent_wine.empty()) std::cerr << "--- Wine programs that gave no answer\n";
      for (const auto& line : g_silent_wine) std::cerr << line << "\n";
      std::cerr << Crashes();
      if (std::string said = ReadFileOrEmpty(wine_output_); !said.empty()) {
        std::cerr << "--- what Wine said for the programs that ended\n" << said << "\n";
      }
    }
    g_silent_wine.clear();
    KillOurs();
    if (!ca_key_.empty()) {
      // The API's delete reports success and keeps the certificate; the
      // registry's delete really removes it.
      Wine({"reg", "delete", kRootStore + ca_key_, "/f"});
      RunOutput left = Wine({"reg", "query", kRootStore + ca_key_});
      EXPECT_TRUE(left.code != 0 && !Silent(left)) << "the sandbox's CA stayed trusted: " << left.output;
    }
    if (wine_started_) RunQuietly(WineServer(), {"-k"});
    if (sandbox_) sandbox_->Stop();
  }

  // A prefix of the test's own, made on first use (a desktop with a
  // notification area for the tray, as the other Windows tests have).
  bool StartWine() {
    fs::create_directories(prefix_);
    RunQuietly(WineServer(), {"-p60"});
    wine_started_ = true;
    if (!fs::exists(prefix_ / "system.reg")) {
      RunQuietly(kWineRun, {"wineboot", "-i"}, 180s);
      if (!WaitUntil([this] { return fs::exists(prefix_ / "system.reg"); }, 60s, 100ms)) {
        ADD_FAILURE() << "Wine prefix creation failed in " << prefix_;
        return false;
      }
      Wine({"reg", "add", R"(HKCU\Software\Wine\Explorer)", "/v", "Desktop", "/d", "Default", "/f"});
      Wine({"reg", "add", R"(HKCU\Software\Wine\Explorer\Desktops)", "/v", "Default", "/d", "1280x1024", "/f"});
      RunQuietly(WineServer(), {"-k"});
      RunQuietly(WineServer(), {"-p60"});
    }
    return true;
  }

  // Adds the sandbox's CA to the prefix's Root store as the system keeps it:
  // the value Blob under the certificate's SHA-1 thumbprint, a serialized
  // certificate (property 32, the encoded certificate itself).
  bool TrustSandboxCA() {
    std::string pem = ReadFileOrEmpty(sandbox_->tls().ca_file);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) {
      ADD_FAILURE() << "the sandbox's CA is unreadable";
      return false;
    }
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1_len = 0;
    EVP_Digest(der, static_cast<size_t>(n), sha1, &sha1_len, EVP_sha1(), nullptr);
    const unsigned char header[12] = {0x20, 0, 0, 0, 1, 0, 0, 0, static_cast<unsigned char>(n & 0xff),
                                      static_cast<unsigned char>((n >> 8) & 0xff),
                                      static_cast<unsigned char>((n >> 16) & 0xff), 0};
    std::string blob = Hex(header, sizeof header, false) + Hex(der, static_cast<size_t>(n), false);
    OPENSSL_free(der);
    ca_key_ = Hex(sha1, sha1_len, true);
    RunOutput r = Wine({"reg", "add", kRootStore + ca_key_, "/v", "Blob", "/t", "REG_BINARY", "/d", blob, "/f"});
    EXPECT_EQ(r.code, 0) << r.output;
    return r.code == 0;
  }

  // Starts velquora.exe under Wine with the stand-in's files in the test's
  // folder.
  std::unique_ptr<platform::Process> Launch(std::vector<std::string> args = {}) {
    fs::remove(events_);
    WriteCommands("");
    token_.clear();
    platform::ProcessOptions o;
    o.exe = kWineRun;
    o.args = {(app_dir_ / "velquora.exe").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // What Wine says about the program (a crash, a failed start) lands here
    // when the program ends.
    o.output = platform::ProcessOptions::Output::File;
    o.output_file = wine_output_.string();
    o.truncate_output_file = false;
    o.env = {{"VQ_STANDIN_EVENTS", WinPath(events_)},
             {"VQ_STANDIN_COMMANDS", WinPath(commands_)},
             {"VELQUORA_MESSAGEBOX_FILE", WinPath(dir_ / "box.txt")}};
    auto p = platform::StartProcess(o);
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return nullptr;
    }
    return std::move(*p);
  }

  void WriteCommands(const std::string& text) {
    std::ofstream f(commands_, std::ios::binary | std::ios::trunc);
    f << text;
  }

  std::vector<json> Events() const {
    std::vector<json> out;
    std::istringstream lines(ReadFileOrEmpty(events_));
    for (std::string line; std::getline(lines, line);) {
      auto e = json::parse(line, nullptr, false);
      if (!e.is_discarded()) out.push_back(std::move(e));
    }
    return out;
  }

  // The page is up: its goReady was answered; the binding script's token.
  bool PageUp() {
    return WaitUntil([this] {
      bool ready = false;
      for (const auto& e : Events()) {
        if (e.value("call", "") == "AddScript" && token_.empty()) {
          std::string script = e.value("script", "");
          size_t at = script.find("var token = \"");
          if (at != std::string::npos) token_ = script.substr(at + 13, 32);
        }
        if (e.value("call", "") == "PostWebMessageAsJson" && e["json"].value("id", -1) == 0) ready = true;
      }
      return ready && !token_.empty();
    }, kLimit, 50ms);
  }

  // A call from the page, not waited for; its id.
  int Post(const std::string& name, const json& args) {
    int id = ++call_id_;
    json message = {{"t", token_}, {"id", id}, {"n", name}, {"a", args}};
    std::ofstream(commands_, std::ios::binary | std::ios::app) << json{{"post", message.dump()}}.dump() << "\n";
    return id;
  }
  // A call from the page; the page's reply {id, ok, v|e}, or, when none
  // came within the limit, {ok: false, unanswered: name}.
  json Call(const std::string& name, const json& args, std::chrono::seconds limit = kLimit) {
    int id = Post(name, args);
    json reply;
    WaitUntil([&] {
      for (const auto& e : Events()) {
        if (e.value("call", "") == "PostWebMessageAsJson" && e["json"].value("id", -1) == id) reply = e["json"];
      }
      return !reply.is_null();
    }, limit, 50ms);
    if (reply.is_null()) reply = {{"id", id}, {"ok", false}, {"unanswered", name}};
    return reply;
  }

  // The newest state the page was pushed.
  json State() const {
    json state = json::object();
    for (const auto& e : Events()) {
      if (e.value("call", "") == "ExecuteScript" && e.value("form", "") == "state") {
        auto s = json::parse(e.value("state", ""), nullptr, false);
        if (s.is_object()) state = std::move(s);
      }
    }
    return state;
  }
  bool WaitState(const std::function<bool(const json&)>& pred, std::chrono::seconds limit = kLimit) {
    return WaitUntil([&] { return pred(State()); }, limit, 50ms);
  }

  // The pids of every process of ours: the client and the core it unpacked,
  // run by Wine for the test's prefix (not the wrapper that waits for them).
  std::vector<int> Ours() const {
    std::vector<int> out;
    const std::string prefix_var = "WINEPREFIX=" + prefix_.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      int pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0 || pid == getpid()) continue;
      std::string cmdline = ReadFileOrEmpty(e.path() / "cmdline");
      if (cmdline.find("wine-run") != std::string::npos) continue;
      if (cmdline.find("velquora.exe") == std::string::npos && cmdline.find("mihomo.exe") == std::string::npos) {
        continue;
      }
      std::string environ = ReadFileOrEmpty(e.path() / "environ");
      if (environ.find(prefix_var + '\0') != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  // Wine's crash debugger, started for a program of ours that crashed,
  // holds it frozen (to the test, a client that stopped answering); what
  // Wine said about the crash is in the debugger's error output.
  std::string Crashes() const {
    std::string out;
    const std::string prefix_var = "WINEPREFIX=" + prefix_.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string cmdline = ReadFileOrEmpty(e.path() / "cmdline");
      if (!cmdline.starts_with("winedbg")) continue;
      if (ReadFileOrEmpty(e.path() / "environ").find(prefix_var + '\0') == std::string::npos) continue;
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      out += "--- a program crashed (" + cmdline + ")\n" + ReadFileOrEmpty(e.path() / "fd" / "2") + "\n";
    }
    return out;
  }

  std::vector<int> OursNamed(const std::string& exe) const {
    std::vector<int> out;
    for (int pid : Ours()) {
      std::string cmdline = ReadFileOrEmpty(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (cmdline.find(exe) != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  void KillOurs() {
    for (int pid : Ours()) kill(pid, SIGKILL);
  }

  std::string Log() const {
    std::string all;
    std::error_code users_ec;
    for (const auto& user : fs::directory_iterator(prefix_ / "drive_c" / "users", users_ec)) {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(user.path() / "AppData" / "Local" / "Velquora" / "logs", ec)) {
        all += ReadFileOrEmpty(f.path());
      }
    }
    return all;
  }

  // Signs in through the page: the panel is reached over HTTPS, which
  // WinHTTP verifies against the prefix's store.
  void SignIn() {
    ASSERT_TRUE(WaitState([](const json& s) { return s.value("phase", "") == "need_login"; }))
        << State().dump();
    json login = Call("goLogin", {sandbox::kDemoEmail, sandbox::kDemoPassword});
    ASSERT_EQ(login.value("ok", false), true) << login.dump();
    ASSERT_TRUE(WaitState([](const json& s) { return s.value("phase", "") == "ready"; })) << State().dump();
    EXPECT_EQ(State()["account"].value("email", ""), sandbox::kDemoEmail);
    EXPECT_EQ(ProxySettings(), kUsersOwn) << "signing in touched the proxy";
  }

  // Asks to connect and waits until the settings point at the running core:
  // the system's traffic is taken over. Returns those settings.
  std::map<std::string, std::string> TakeOver() {
    Post("goConnect", json::array());
    std::map<std::string, std::string> now;
    bool taken = WaitUntil([&] {
      now = ProxySettings();
      return CorePort(now) != 0 && !OursNamed("mihomo.exe").empty();
    }, kLimit, 20ms);
    EXPECT_TRUE(taken) << fmt::format("{}", now) << State().dump();
    return now;
  }

  TempDir dir_;
  const fs::path exe_src_ = Win64Build() / "src" / "main" / "velquora.exe";
  const fs::path loader_src_ = Win64Build() / "src" / "ui" / "WebView2Loader.dll";
  const fs::path prefix_ = Win64Build() / "e2e-wineprefix";
  const fs::path app_dir_ = dir_ / "app";
  const fs::path events_ = dir_ / "events.jsonl";
  const fs::path commands_ = dir_ / "commands.jsonl";
  const fs::path wine_output_ = dir_ / "wine-output.txt";
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  bool wine_started_ = false;
  std::string ca_key_;
  std::string token_;
  int call_id_ = 100;
};

// A user's session through the page: sign in, connect, change node,
// disconnect, quit. The exit address the client checks through the core is
// the one the sandbox's address-echo service saw, so it proves the traffic
// left through the core and the selected node. The registry shows what the
// client did to the computer: pointed at the core while connected, the
// user's own settings exactly afterwards.
TEST_F(WindowsE2ETest, SignInConnectSwitchDisconnectQuit) {
  auto client = Launch();
  ASSERT_TRUE(client);
  ASSERT_TRUE(PageUp()) << ReadFileOrEmpty(events_).substr(0, 4000);
  SignIn();
  if (HasFatalFailure()) return;

  auto connected = TakeOver();
  if (HasFailure()) return;
  EXPECT_NE(connected.at("ProxyServer"), kUsersOwn.at("ProxyServer"));

  // The exit address of a profile node, by the name the page lists; empty
  // for a group or a dead node.
  auto exit_of = [this](const std::string& name) {
    for (const auto& n : sandbox_->nodes()) {
      if (n.name == name && !n.exit_address.empty()) return sandbox::IdentityFor(n.exit_address).ip;
    }
    return std::string();
  };
  const std::string direct = sandbox::IdentityFor("127.0.0.1").ip;
  // The selected group, asked for as the page asks when a state names a
  // new revision.
  auto group = [this] {
    json reply = Call("goNodes", {0});
    return reply.value("ok", false) && reply["v"].is_object() ? reply["v"].value("group", json::object())
                                                              : json::object();
  };
  auto now = [&] { return group().value("now", ""); };
  auto exit_shown = [](const json& s) { return s.value("exit_ip", ""); };

  // The check through the core answers with an address other than the
  // direct path's.
  ASSERT_TRUE(WaitState([&](const json& s) {
    std::string exit = exit_shown(s);
    return s.value("conn", "") == "connected" && !exit.empty() && exit.find(direct) == std::string::npos;
  })) << State().dump() << Log().substr(0, 4000);
  const std::string first = now();
  ASSERT_FALSE(first.empty()) << group().dump();
  const std::string first_exit = exit_of(first);
  if (!first_exit.empty()) {
    EXPECT_NE(exit_shown(State()).find(first_exit), std::string::npos) << first << ": " << State().dump();
  }

  // Another live node with an exit of its own: the exit address follows,
  // and the registry stays at the core.
  std::string second;
  const json listed = group();
  for (const auto& n : listed.value("nodes", json::array())) {
    std::string name = n.value("name", "");
    std::string ip = exit_of(name);
    if (name != first && !ip.empty() && exit_shown(State()).find(ip) == std::string::npos) {
      second = name;
      break;
    }
  }
  ASSERT_FALSE(second.empty()) << listed.dump();
  json select = Call("goSelectNode", {second});
  EXPECT_EQ(select.value("ok", false), true) << select.dump();
  EXPECT_TRUE(WaitState([&](const json& s) { return exit_shown(s).find(exit_of(second)) != std::string::npos; }))
      << second << " -> " << exit_of(second) << ": " << State().dump();
  EXPECT_EQ(now(), second);
  EXPECT_EQ(ProxySettings(), connected) << "a node change touched the proxy";
  EXPECT_EQ(State().value("conn", ""), "connected");

  json disconnect = Call("goDisconnect", json::array());
  EXPECT_EQ(disconnect.value("ok", false), true) << disconnect.dump();
  EXPECT_TRUE(WaitState([](const json& s) { return s.value("conn", "") == "disconnected"; })) << State().dump();
  EXPECT_TRUE(WaitUntil([] { return ProxySettings() == kUsersOwn; }, kLimit, 100ms))
      << fmt::format("{}", ProxySettings());
  EXPECT_TRUE(WaitUntil([this] { return OursNamed("mihomo.exe").empty(); }, kLimit, 50ms)) << "the core was left";

  // Quit: status 0, nothing of ours left.
  Post("goQuit", json::array());
  EXPECT_EQ(client->WaitFor(kLimit).value_or(-1), 0);
  EXPECT_TRUE(WaitUntil([this] { return Ours().empty(); }, kLimit, 50ms)) << fmt::format("{}", Ours());
  EXPECT_EQ(ProxySettings(), kUsersOwn);
  EXPECT_FALSE(fs::exists(dir_ / "box.txt")) << ReadFileOrEmpty(dir_ / "box.txt");
}

// The client killed while it holds the system's traffic: the job object
// takes the core with it, the settings stay pointed at the dead core, and
// both the next start and `velquora.exe cleanup` give the user's settings
// back.
TEST_F(WindowsE2ETest, KilledWhileConnectedTheNextStartOrCleanupRestoresTheProxy) {
  struct Case {
    const char* name;
    std::vector<std::string> restore_args;  // empty: a normal start
  };
  const std::vector<Case> cases = {{"the next start", {}}, {"cleanup", {"cleanup"}}};
  bool signed_in = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Launch();
    ASSERT_TRUE(client);
    ASSERT_TRUE(PageUp());
    if (!signed_in) {
      SignIn();
      if (HasFatalFailure()) return;
      signed_in = true;
    } else {
      ASSERT_TRUE(WaitState([](const json& s) { return s.value("phase", "") == "ready"; })) << State().dump();
    }
    auto connected = TakeOver();
    if (HasFailure()) return;

    std::vector<int> programs = OursNamed("velquora.exe");
    ASSERT_FALSE(programs.empty());
    for (int pid : programs) kill(pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([this] { return OursNamed("mihomo.exe").empty(); }, kLimit, 50ms))
        << "the core outlived the client";
    client->WaitFor(kLimit);
    EXPECT_EQ(ProxySettings(), connected) << "nothing should have restored the settings yet";

    auto restorer = Launch(c.restore_args);
    ASSERT_TRUE(restorer);
    if (c.restore_args.empty()) {
      ASSERT_TRUE(PageUp());
      EXPECT_TRUE(WaitUntil([] { return ProxySettings() == kUsersOwn; }, kLimit, 100ms))
          << fmt::format("{}", ProxySettings());
      Post("goQuit", json::array());
    }
    EXPECT_EQ(restorer->WaitFor(kLimit).value_or(-1), 0);
    EXPECT_EQ(ProxySettings(), kUsersOwn);
    EXPECT_TRUE(WaitUntil([this] { return Ours().empty(); }, kLimit, 50ms)) << fmt::format("{}", Ours());
  }
}

}  // namespace
}  // namespace velquora::e2e
