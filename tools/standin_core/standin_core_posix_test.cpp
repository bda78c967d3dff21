// The built stand-in core as a child process, with real peers: microsocks
// as a SOCKS5 node bound to 127.0.0.2, tinyproxy as an HTTP node bound to
// 127.0.0.4, curl as a client, and in-process HTTP servers that answer with
// the peer address they see.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin_core/dial.h"
#include "httpserver/http_server.h"
#include "standin_core/http_wire.h"
#include "standin_core/sock.h"
#include "support/proc_posix.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

// POSIX leaves this declaration to the program. Child copies the list to build the environment of
// the process it starts.
extern char** environ;

namespace velquora::standin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(20);  // upper bound for things that should happen at once

// The listener closes on return, so the port was free a moment ago but is not held. Callers must
// cope with losing it; 0 means that no listener could be opened.
int FreePort(const std::string& host = "127.0.0.1") {
  auto s = Listen(host, 0);
  return s ? LocalPort(*s) : 0;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// For conditions that another process brings about; never for protocol
// time-outs.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = kPatience) {
  return velquora::testing::WaitUntil(cond, limit);
}

// The program's path: as given when it holds a slash, else found on PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // For "/usr/bin:/bin" the colon is at 8, so the first pass tries /usr/bin. Removing 9
    // characters leaves "/bin", where no colon is found, substr takes the whole rest and the loop
    // ends after that try.
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // The bare name goes back when nothing matched; execve then fails in the child, which shows up
  // as exit status 127.
  return name;
}

// A child process with its output in a file; killed and reaped when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, std::vector<std::string> env_extra = {}) : out_(out) {
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::string program = FindProgram(argv[0]);
    // These pointers refer to the strings inside argv, so argv must not change from here until
    // execve. The same holds for env_store once envp is filled, which is why the extra entries are
    // appended first.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      // Inherited settings for the core are dropped, so the shell that runs the tests cannot
      // change their outcome. A test passes its own through env_extra.
      if (v.starts_with("VQ_STANDIN_")) continue;
      env_store.push_back(v);
    }
    for (auto& e : env_extra) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out_path = out.string();
    // Emptied here, not in the child: a reader must never see an earlier
    // run's output in the file once the constructor returned.
    std::ofstream(out, std::ios::binary | std::ios::trunc).close();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test process even when that is killed outright, so
      // no peer outlives a crashed or timed-out test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers a parent that dies after prctl. If it died between fork and prctl
      // the child already has another parent, which the pid taken before fork reveals. _exit skips
      // the exit handlers and the stdio buffers copied from the test process.
      if (getppid() != parent) _exit(127);
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      // The copies made by dup2 stay open across exec, while fd itself closes. Both streams share
      // one file offset, so output and errors follow each other in the file instead of overwriting
      // one another.
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
      execve(program.c_str(), args.data(), envp.data());
      // Reached when execve failed, since on success it does not return.
      _exit(127);
    }
  }
  ~Child() {
    // A stored status means the child has been reaped and its pid may belong to another process by
    // now, so it must not be signalled.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadAll(out_); }
  // Asking has a side effect: Poll reaps a child that has ended and keeps its status.
  bool Running() { return pid_ > 0 && !Poll(); }

  // Exit status once exited (128 + signal for a signal), polled.
  std::optional<int> Poll() {
    // A child can be reaped once, so the status is kept and returned on every later call.
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which leaves the status empty. An exit
    // with 1 gives 1; a death by SIGKILL, signal 9, gives 137.
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::optional<int> Wait(std::chrono::milliseconds limit = kPatience) {
    // The result is empty if the child is still running at the limit. It is not killed here; the
    // destructor does that.
    Eventually([&] { return Poll().has_value(); }, limit);
    return Poll();
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  std::optional<int> status_;
};

// Starts the peer that `start` makes for a port picked free and waits until
// the peer itself listens there; `port` is then its port. The pick does not
// reserve the port, and on a busy machine another program can take it before
// the peer binds it: the peer then exits (or the port answers for that other
// program), and it is started again on a new port. Null after three tries.
std::unique_ptr<Child> StartOnFreePort(const std::function<std::unique_ptr<Child>(int port)>& start,
                                       int& port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // On failure the caller is left with the last port tried, so the returned pointer is what
    // tells success.
    port = FreePort();
    auto child = start(port);
    bool ours = false;
    Eventually([&] {
      // The question is whether this very process listens there; a successful connect would not
      // show that, as another program may hold the port. A child that has exited ends the wait
      // early, so a lost port does not cost the full patience.
      ours = velquora::testing::ListensOn(child->pid(), port);
      return ours || !child->Running();
    });
    if (ours) return child;
  }
  return nullptr;
}

// Runs a short program to its end; returns (exit status, output).
std::pair<int, std::string> RunProgram(std::vector<std::string> argv, const fs::path& out) {
  Child c(std::move(argv), out);
  auto st = c.Wait();
  // A program that overruns the patience is reported as -1. The output is read before c is
  // destroyed, which then kills the program if it still runs.
  return {st.value_or(-1), c.Output()};
}

// A status of 0 stands for no usable answer: the dial or the write failed, or what came back is
// not an HTTP/1.1 status line.
struct Reply {
  int status = 0;
  std::string body;
};

// One request to the controller over a fresh connection.
Reply Request(const std::string& hostport, const std::string& method, const std::string& target,
              std::optional<std::string> secret, const std::string& body = "") {
  auto hp = SplitHostPort(hostport);
  auto s = DialTCP(hp->first, hp->second, IOCtl::For(nullptr, seconds(5)));
  if (!s) return {};
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, target, hostport);
  // No secret leaves the header out altogether, whereas an empty one sends the header without a
  // token. The secret test relies on these being two different requests.
  if (secret) req += "Authorization: Bearer " + *secret + "\r\n";
  if (!body.empty()) req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  IOCtl ctl = IOCtl::For(nullptr, seconds(15));
  if (!WriteAll(*s, req, ctl)) return {};
  std::string resp;
  char buf[16384];
  // The request asks for the connection to be closed, so the end of the stream marks the end of
  // the response. A time-out also ends the loop, and whatever has arrived by then is parsed.
  for (;;) {
    auto n = ReadSome(*s, buf, sizeof buf, ctl);
    if (!n || *n == 0) break;
    resp.append(buf, *n);
  }
  Reply r;
  // "HTTP/1.1 " takes 9 characters and the status code the next 3, so 12 is the least that holds
  // both: "HTTP/1.1 204" gives 204.
  if (resp.size() < 12 || !resp.starts_with("HTTP/1.1 ")) return r;
  r.status = std::stoi(resp.substr(9, 3));
  auto end = resp.find("\r\n\r\n");
  if (end != std::string::npos) r.body = resp.substr(end + 4);
  return r;
}

// A tunnel through the mixed port: SOCKS5 or HTTP CONNECT.
Socket Tunnel(int mixed_port, const std::string& host, int port, bool socks) {
  // The deadline is fixed when the IOCtl is made, so the 10 seconds cover the dial and the proxy
  // handshake together.
  IOCtl ctl = IOCtl::For(nullptr, seconds(10));
  auto s = DialTCP("127.0.0.1", mixed_port, ctl);
  if (!s) return Socket();
  auto st = socks ? Socks5Connect(*s, host, port, "", "", ctl) : HTTPConnect(*s, host, port, "", "", ctl);
  // A refused handshake yields an invalid Socket, and the connection closes as s goes out of
  // scope. Callers test valid() before using the result.
  if (!st) return Socket();
  return std::move(*s);
}

// Reads until `marker` has arrived (or the stream ends); returns all bytes.
std::string ReadUntil(const Socket& s, std::string_view marker, std::string got = "") {
  char buf[16384];
  IOCtl ctl = IOCtl::For(nullptr, seconds(15));
  // The search covers everything gathered so far, so a marker split between two reads is still
  // found. Passing earlier bytes in `got` continues a stream with a running total; if they already
  // hold the marker, nothing is read.
  while (got.find(marker) == std::string::npos) {
    auto n = ReadSome(s, buf, sizeof buf, ctl);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

size_t CountEntries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  // Entries under /proc can vanish during the walk. The error_code overloads end the count at that
  // point instead of throwing, and a directory that cannot be opened counts as 0.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Released by the test to let the paced download go on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // The download handler polls this between pauses instead of blocking on the gate, so it gets a
  // chance to stop when the pause reports failure.
  bool IsOpen() {
    std::lock_guard lock(mu);
    return open;
  }
};

// Builds a small network in which the route can be read from the answer. Two HTTP servers on
// different loopback addresses echo the peer address at /ip, and the SOCKS5 node leaves from an
// address of its own. The profile sends one server's address through the node group and everything
// else directly. Each test calls StartCore itself, after SetUp has fixed the ports that Profile
// writes down.
class StandinCoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "0123456789abcdef";
  static constexpr size_t kChunk = 48 * 1024;

  void SetUp() override {
    auto handler = [this](const httpserver::Request& req) {
      if (req.path == "/ip") return httpserver::Response::Text(200, req.peer_ip);
      if (req.path == "/generate_204") return httpserver::Response::Text(204, "");
      if (req.path == "/paced") {
        httpserver::Response r;
        // Two chunks, each followed by a one-byte marker: 2 * (49152 + 1) = 98306 bytes.
        r.headers.Set("Content-Length", std::to_string(2 * (kChunk + 1)));
        r.stream = [this](httpserver::Writer& w) {
          if (!w.Write(std::string(kChunk, 'a') + "|")) return;
          // Between the chunks the stream stands still, which gives a test a stable moment to
          // compare counters. The loop ends when the gate opens or when Pause returns false.
          while (!gate_.IsOpen()) {
            if (!w.Pause(milliseconds(5))) return;
          }
          w.Write(std::string(kChunk, 'b') + "|");
        };
        return r;
      }
      return httpserver::Response::Text(404, "");
    };
    for (const char* addr : {"127.0.0.1", "127.0.0.3"}) {
      auto s = httpserver::Server::Start(httpserver::Options{.address = addr}, handler);
      ASSERT_TRUE(s) << s.error().text();
      servers_.push_back(std::move(*s));
    }
    // The indexes follow the address list above: the first server is the one reached directly, the
    // second the one the rules send through the node.
    direct_port_ = servers_[0]->port();
    node_port_ = servers_[1]->port();

    socks_ = StartOnFreePort(
        [&](int port) {
          return std::make_unique<Child>(
              std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b",
                                       "127.0.0.2"},
              dir_ / "microsocks.log");
        },
        socks_port_);
    ASSERT_TRUE(socks_) << "microsocks did not start";
  }

  std::string Profile(const std::string& extra = "") {
    // The mixed port is not known yet, so "{mixed}" is formatted to itself and StartCore fills it
    // in for each attempt. Doubled braces come out as single ones for the YAML maps. The ports and
    // extra_proxies_ are read at this moment, so they must be set before the call.
    return fmt::format(R"(mixed-port: {mixed}
external-controller: 127.0.0.1:0
secret: "{secret}"
mode: rule
log-level: info
proxies:
  - {{name: "节点 A", type: socks5, server: 127.0.0.1, port: {socks}}}
  - {{name: dead, type: socks5, server: 127.0.0.1, port: {dead}}}
  - {{name: vm, type: vmess, server: 127.0.0.1, port: 443, uuid: x}}
{extra_proxies}
proxy-groups:
  - {{name: 节点选择, type: select, proxies: ["节点 A", DIRECT, dead]}}
  - {{name: auto, type: url-test, url: "http://127.0.0.1:{http}/generate_204", interval: 300, proxies: [dead, vm, "节点 A"]}}
rules:
  - IP-CIDR,127.0.0.3/32,节点选择
  - MATCH,DIRECT
{extra}
)",
                       fmt::arg("mixed", "{mixed}"), fmt::arg("secret", kSecret), fmt::arg("socks", socks_port_),
                       fmt::arg("dead", dead_.port()), fmt::arg("http", direct_port_),
                       fmt::arg("extra_proxies", extra_proxies_), fmt::arg("extra", extra));
  }

  // Starts the core on a fresh mixed port (a new one if another process
  // took it meanwhile) and waits until it serves.
  void StartCore(const std::string& profile, std::vector<std::string> env = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // A failed attempt leaves a port that somebody else holds, so each round picks a new one and
      // writes the configuration again from the untouched profile.
      mixed_port_ = FreePort();
      std::string text = profile;
      text.replace(text.find("{mixed}"), 7, std::to_string(mixed_port_));
      WriteFile(dir_ / "config.yaml", text);
      core_ = std::make_unique<Child>(
          std::vector<std::string>{STANDIN_CORE_PATH, "-d", dir_.str(), "-f", (dir_ / "config.yaml").string()},
          dir_ / "core.log", env);
      bool ready = Eventually([&] {
        // An exited core also ends the wait, so a start-up failure is told at once; the check
        // after it separates the two outcomes.
        return !core_->Running() || core_->Output().find("Initial configuration complete") != std::string::npos;
      });
      ASSERT_TRUE(ready) << core_->Output();
      if (!core_->Running()) {
        // Losing the race for the port is the one failure worth another try. Any other exit would
        // repeat itself and fails the test with the core's output.
        if (core_->Output().find("already in use") != std::string::npos) continue;
        FAIL() << "core exited: " << core_->Output();
      }
      std::string out = core_->Output();
      auto at = out.find("RESTful API listening at: ");
      ASSERT_NE(at, std::string::npos);
      // The profile asks for controller port 0, so the real address has to come from the log. The
      // searched text is 26 characters long, and the address runs from there to the quote that
      // closes the log message.
      api_ = out.substr(at + 26, out.find('"', at) - at - 26);
      return;
    }
    FAIL() << "no free mixed port";
  }

  static void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  nlohmann::json Get(const std::string& target) {
    Reply r = Request(api_, "GET", target, kSecret);
    // A failed expectation is recorded even inside Eventually, so a single reply other than 200
    // fails the test although a later poll may succeed.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
  }

  std::string Curl(std::vector<std::string> proxy_args, const std::string& url) {
    // -s drops the progress meter and -S keeps error messages. Both streams land in the same file,
    // so the result is the body on success and the reason on failure.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "15", "--noproxy", ""};
    argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
    argv.push_back(url);
    auto [status, out] = RunProgram(argv, dir_ / "curl.out");
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  std::string DirectURL(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", direct_port_, path); }
  std::string NodeURL(const std::string& path) { return fmt::format("http://127.0.0.3:{}{}", node_port_, path); }

  // Members are destroyed in reverse order, and the order here depends on that: the core goes
  // first, then the node, then the servers, then the gate their handler uses, and last the
  // directory holding the logs and the configuration.
  testing::TempDir dir_;
  Gate gate_;
  std::vector<std::unique_ptr<httpserver::Server>> servers_;
  int direct_port_ = 0, node_port_ = 0, socks_port_ = 0, mixed_port_ = 0;
  testing::RefusedPort dead_;  // the "dead" node's
  // Indented YAML list lines that go into the proxies section; set before Profile() is called.
  std::string extra_proxies_;
  std::unique_ptr<Child> socks_;
  std::unique_ptr<Child> core_;
  // The controller's host and port as read from the log by StartCore.
  std::string api_;
};

TEST_F(StandinCoreTest, CurlReachesServersThroughNodeAndDirect) {
  StartCore(Profile());
  const std::string mixed = fmt::format("127.0.0.1:{}", mixed_port_);
  struct Client {
    const char* name;
    std::vector<std::string> args;
  };
  // Three ways into the same port. Without -p curl sends a plain http URL to the proxy as an
  // ordinary request; with it curl opens a CONNECT tunnel even for http. The SOCKS5 form passes
  // the destination host to the proxy unresolved.
  const Client clients[] = {
      {"http proxy", {"-x", "http://" + mixed}},
      {"http CONNECT", {"-p", "-x", "http://" + mixed}},
      {"socks5", {"--socks5-hostname", mixed}},
  };
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(c.args, NodeURL("/ip")), "127.0.0.2");  // the node's bind address
    EXPECT_EQ(Curl(c.args, DirectURL("/ip")), "127.0.0.1");
  }
}

TEST_F(StandinCoreTest, UpstreamNodesWithPasswords) {
  // tinyproxy as an HTTP node leaving from 127.0.0.4, microsocks with a
  // password as a SOCKS5 node leaving from 127.0.0.5.
  int http_port = 0;
  auto tiny = StartOnFreePort(
      [&](int port) {
        // The port is part of the file, so the file is written again for each attempt, before the
        // program starts and reads it.
        WriteFile(dir_ / "tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nBind 127.0.0.4\nTimeout 30\n"
                                                       "MaxClients 50\nAllow 127.0.0.1\nBasicAuth user pass\n",
                                                       port));
        return std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                                       dir_ / "tinyproxy.log");
      },
      http_port);
  ASSERT_TRUE(tiny) << ReadAll(dir_ / "tinyproxy.log");
  int socks_port = 0;
  auto socks = StartOnFreePort(
      [&](int port) {
        return std::make_unique<Child>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p",
                                                                std::to_string(port), "-b", "127.0.0.5", "-u",
                                                                "user", "-P", "pass"},
                                       dir_ / "microsocks-auth.log");
      },
      socks_port);
  ASSERT_TRUE(socks) << ReadAll(dir_ / "microsocks-auth.log");
  // Each peer appears under three names with the same port, differing in the credentials alone, so
  // a refusal can be put down to the login and not to the address.
  extra_proxies_ = fmt::format(
      "  - {{name: web, type: http, server: 127.0.0.1, port: {0}, username: user, password: pass}}\n"
      "  - {{name: web-nopass, type: http, server: 127.0.0.1, port: {0}}}\n"
      "  - {{name: web-wrong, type: http, server: 127.0.0.1, port: {0}, username: user, password: nope}}\n"
      "  - {{name: sock, type: socks5, server: 127.0.0.1, port: {1}, username: user, password: pass}}\n"
      "  - {{name: sock-nopass, type: socks5, server: 127.0.0.1, port: {1}}}\n"
      "  - {{name: sock-wrong, type: socks5, server: 127.0.0.1, port: {1}, username: user, password: nope}}",
      http_port, socks_port);
  StartCore(Profile());
  // In global mode the rules are out of play, and picking a member of GLOBAL is enough to send the
  // next connection through it.
  ASSERT_EQ(Request(api_, "PATCH", "/configs", kSecret, R"({"mode":"global"})").status, 204);

  struct Case {
    const char* node;
    const char* exit_ip;  // empty: the node refuses the tunnel
  };
  const Case cases[] = {
      {"web", "127.0.0.4"}, {"web-nopass", ""}, {"web-wrong", ""},
      {"sock", "127.0.0.5"}, {"sock-nopass", ""}, {"sock-wrong", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    ASSERT_EQ(Request(api_, "PUT", "/proxies/GLOBAL", kSecret, nlohmann::json{{"name", c.node}}.dump()).status, 204);
    if (std::string_view(c.exit_ip).empty()) {
      // The client hears of the failure rather than getting a dead tunnel.
      EXPECT_FALSE(Tunnel(mixed_port_, "127.0.0.3", node_port_, true).valid());
    } else {
      EXPECT_EQ(Curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", mixed_port_)}, NodeURL("/ip")), c.exit_ip);
    }
  }
}

TEST_F(StandinCoreTest, ConnectionTableCountsWhatFlows) {
  StartCore(Profile());
  Socket s = Tunnel(mixed_port_, "127.0.0.3", node_port_, true);
  ASSERT_TRUE(s.valid());
  const std::string request = "GET /paced HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(WriteAll(s, request, IOCtl::For(nullptr, seconds(5))));
  // "a|" is the end of the first chunk. What was read includes the response headers, so got.size()
  // is the full number of bytes the download counter has to show.
  std::string got = ReadUntil(s, "a|");
  ASSERT_NE(got.find("a|"), std::string::npos);

  // The server now waits: the counters must show exactly what moved so far.
  auto matches = [&](size_t down) {
    // All the comparisons use one snapshot; separate requests could see the counters at different
    // moments.
    auto j = Get("/connections");
    return j["connections"].size() == 1 && j["connections"][0]["download"] == down &&
           j["connections"][0]["upload"] == request.size();
  };
  ASSERT_TRUE(Eventually([&] { return matches(got.size()); })) << Get("/connections").dump();
  auto conn = Get("/connections")["connections"][0];
  // The chain starts at the node that carries the traffic and ends with the group the rule named.
  EXPECT_EQ(conn["chains"], nlohmann::json({"节点 A", "节点选择"}));
  EXPECT_EQ(conn["rule"], "IPCIDR");
  EXPECT_EQ(conn["metadata"]["destinationIP"], "127.0.0.3");
  EXPECT_FALSE(conn["id"].get<std::string>().empty());

  // The download goes on: the same connection's counter keeps rising.
  gate_.Open();
  // The earlier bytes are handed in, so got.size() stays the total for the whole connection and
  // can be compared with the counter again.
  got = ReadUntil(s, "b|", got);
  ASSERT_NE(got.find("b|"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return matches(got.size()); })) << Get("/connections").dump();
  EXPECT_EQ(Get("/connections")["connections"][0]["id"], conn["id"]);

  // Closed connections leave the list; the totals keep their bytes.
  s.Close();
  ASSERT_TRUE(Eventually([&] { return Get("/connections")["connections"].empty(); }));
  auto totals = Get("/connections");
  // Exact equality depends on this being the one tunnel opened so far, so the totals are read
  // before the DIRECT tunnel below is made.
  EXPECT_EQ(totals["downloadTotal"], got.size());
  EXPECT_EQ(totals["uploadTotal"], request.size());

  // DIRECT traffic is listed with DIRECT as its chain.
  Socket d = Tunnel(mixed_port_, "127.0.0.1", direct_port_, false);
  ASSERT_TRUE(d.valid());
  ASSERT_TRUE(Eventually([&] { return Get("/connections")["connections"].size() == 1; }));
  EXPECT_EQ(Get("/connections")["connections"][0]["chains"], nlohmann::json({"DIRECT"}));
  // DELETE closes it from the core's side.
  EXPECT_EQ(Request(api_, "DELETE", "/connections", kSecret).status, 204);
  char c;
  // A read of 0 bytes is the end of the stream. A time-out would be an error instead, so the check
  // proves that the core closed the connection.
  auto n = ReadSome(d, &c, 1, IOCtl::For(nullptr, seconds(10)));
  EXPECT_TRUE(n && *n == 0);
  EXPECT_TRUE(Eventually([&] { return Get("/connections")["connections"].empty(); }));
}

TEST_F(StandinCoreTest, ManyConnectionsLeaveNothingBehindAndTermIsPrompt) {
  StartCore(Profile());
  // Wait for the start-up health check of "auto" to finish before counting.
  ASSERT_TRUE(Eventually([&] {
    // Both members having a history entry shows that each has been probed. Descriptors and threads
    // in use by a running check would raise the baseline and could hide a leak.
    auto p = Get("/proxies")["proxies"];
    return !p["dead"]["history"].empty() && !p["节点 A"]["history"].empty();
  }));
  const fs::path fds = fmt::format("/proc/{}/fd", core_->pid());
  const fs::path tasks = fmt::format("/proc/{}/task", core_->pid());
  // These are the idle levels of descriptors and threads that the core must come back to once the
  // connections are gone.
  const size_t base_fds = CountEntries(fds), base_tasks = CountEntries(tasks);

  std::vector<Socket> conns;
  for (int i = 0; i < 200; ++i) {
    // Destination and protocol vary independently: i = 0 goes through the node by SOCKS5, 1
    // directly by SOCKS5, 2 through the node by CONNECT and 3 directly by CONNECT, then it
    // repeats. The 200 tunnels make 50 of each kind.
    bool via_node = i % 2 == 0;
    conns.push_back(via_node ? Tunnel(mixed_port_, "127.0.0.3", node_port_, i % 4 == 0)
                             : Tunnel(mixed_port_, "127.0.0.1", direct_port_, i % 4 == 1));
    ASSERT_TRUE(conns.back().valid()) << i;
  }
  // All tunnels are open together before any request is sent, so the load on the core is
  // concurrent.
  ASSERT_TRUE(Eventually([&] { return Get("/connections")["connections"].size() == 200; }));
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(WriteAll(conns[i], "GET /ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         IOCtl::For(nullptr, seconds(5))));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    // The marker does not occur in these replies, so the read runs until the server closes. The
    // body, which is the peer address, is then the tail of the reply, and even indexes must show
    // the node's address.
    std::string reply = ReadUntil(conns[i], "\n\n~");  // to the end of the stream
    EXPECT_TRUE(reply.ends_with(i % 2 == 0 ? "127.0.0.2" : "127.0.0.1")) << i << ": " << reply;
  }
  conns.clear();
  EXPECT_TRUE(Eventually([&] { return Get("/connections")["connections"].empty(); }));
  // Tear-down goes on after an entry has left the list, hence the wait. Fewer than at the baseline
  // is fine, as something idle then may have closed since.
  EXPECT_TRUE(Eventually([&] { return CountEntries(fds) <= base_fds && CountEntries(tasks) <= base_tasks; }))
      << "fds " << CountEntries(fds) << " (was " << base_fds << "), threads " << CountEntries(tasks) << " (was "
      << base_tasks << ")";

  // SIGTERM with connections still open ends the core at once, cleanly.
  for (int i = 0; i < 20; ++i) {
    conns.push_back(Tunnel(mixed_port_, "127.0.0.3", node_port_, true));
    ASSERT_TRUE(conns.back().valid());
  }
  ASSERT_EQ(kill(core_->pid(), SIGTERM), 0);
  // Status 0 means the core handled the signal and returned normally; dying from SIGTERM, signal
  // 15, would give 143. The 5 second limit, shorter than the usual patience, is what tests
  // promptness.
  EXPECT_EQ(core_->Wait(seconds(5)), 0) << core_->Output();
  char c;
  auto n = ReadSome(conns.front(), &c, 1, IOCtl::For(nullptr, seconds(5)));
  EXPECT_TRUE(n && *n == 0);
}

TEST_F(StandinCoreTest, ControllerNeedsSecretAndListensOnlyWhereTold) {
  StartCore(Profile());
  const char* paths[][2] = {{"GET", "/configs"},     {"PATCH", "/configs"}, {"GET", "/proxies"},
                            {"PUT", "/proxies/GLOBAL"}, {"GET", "/proxies/dead/delay?timeout=100&url=http%3A%2F%2F127.0.0.1%2F"},
                            {"GET", "/connections"}, {"DELETE", "/connections"}, {"GET", "/"}};
  // Eight requests, each tried without a header, with a wrong token and with an empty one. They
  // cover reads, changes and the root path, so a route that skips the secret check would stand
  // out.
  for (auto& [method, path] : paths) {
    for (std::optional<std::string> secret : {std::optional<std::string>(), std::optional<std::string>("wrong"),
                                              std::optional<std::string>("")}) {
      EXPECT_EQ(Request(api_, method, path, secret, R"({"mode":"global"})").status, 401)
          << method << " " << path << " secret " << secret.value_or("<none>");
    }
  }
  // The refused PATCH requests asked for global mode, so an unchanged mode shows that they were
  // rejected before taking effect.
  EXPECT_EQ(Get("/configs")["mode"], "rule");

  auto hp = SplitHostPort(api_);
  ASSERT_EQ(hp->first, "127.0.0.1");
  // The second loopback address reaches the same machine, so a listener on every interface would
  // answer there. The matching dial to the first address shows that the port is alive and the
  // refusal comes from the binding.
  for (int port : {hp->second, mixed_port_}) {
    EXPECT_FALSE(DialTCP("127.0.0.2", port, IOCtl::For(nullptr, seconds(5)))) << port;
    EXPECT_TRUE(DialTCP("127.0.0.1", port, IOCtl::For(nullptr, seconds(5)))) << port;
  }
}

TEST_F(StandinCoreTest, ProxiesSelectionModesAndDelayTests) {
  StartCore(Profile());
  auto proxies = Get("/proxies")["proxies"];
  // The order is part of the check: the built-in choices, then the groups and then the nodes, each
  // as the profile lists them.
  EXPECT_EQ(proxies["GLOBAL"]["all"], nlohmann::json({"DIRECT", "REJECT", "节点选择", "auto", "节点 A", "dead", "vm"}));
  EXPECT_EQ(proxies["auto"]["type"], "URLTest");
  EXPECT_EQ(proxies["vm"]["type"], "Vmess");
  // The health check finds the one live member.
  EXPECT_TRUE(Eventually([&] { return Get("/proxies/auto")["now"] == "节点 A"; })) << Get("/proxies/auto").dump();

  // A listener that never answers makes a delay test run out of time.
  auto silent = Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  // The URL travels as a query value inside another URL, so its own reserved characters have to be
  // encoded.
  const std::string ok_url = PercentEncode(DirectURL("/generate_204"));
  const std::string silent_url = PercentEncode(fmt::format("http://127.0.0.1:{}/", LocalPort(*silent)));
  struct Case {
    std::string name;
    std::string url;
    int status;
  };
  // A working route gives 200, a node that fails 503, an unknown name 404 and silence 504. The
  // silent case has to stay last, because the history check after the loop expects the newest
  // entry of that node to be the time-out.
  const Case cases[] = {
      {"节点 A", ok_url, 200}, {"节点选择", ok_url, 200}, {"DIRECT", ok_url, 200},
      {"dead", ok_url, 503},   {"vm", ok_url, 503},       {"nope", ok_url, 404},
      {"节点 A", silent_url, 504},
  };
  for (const Case& c : cases) {
    std::string target = fmt::format("/proxies/{}/delay?timeout=300&url={}", PercentEncode(c.name), c.url);
    Reply r = Request(api_, "GET", target, kSecret);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 200) {
      EXPECT_GT(nlohmann::json::parse(r.body)["delay"].get<int>(), 0) << c.name;
    }
  }
  auto history = Get("/proxies/" + PercentEncode("节点 A"))["history"];
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["delay"], 0);  // the time-out went into the history

  // Selecting DIRECT in the group takes the node out of the path.
  const std::string group = "/proxies/" + PercentEncode("节点选择");
  EXPECT_EQ(Request(api_, "PUT", group, kSecret, R"({"name":"DIRECT"})").status, 204);
  // vm exists but is not a member of this group, which gives 400, while a group that does not
  // exist gives 404. The next read shows that neither request moved the selection.
  EXPECT_EQ(Request(api_, "PUT", group, kSecret, R"({"name":"vm"})").status, 400);
  EXPECT_EQ(Request(api_, "PUT", "/proxies/nope", kSecret, R"({"name":"DIRECT"})").status, 404);
  EXPECT_EQ(Get(group)["now"], "DIRECT");
  const std::vector<std::string> via = {"-x", fmt::format("http://127.0.0.1:{}", mixed_port_)};
  EXPECT_EQ(Curl(via, NodeURL("/ip")), "127.0.0.1");

  // Global mode sends even rule-DIRECT traffic through GLOBAL's choice.
  EXPECT_EQ(Request(api_, "PUT", "/proxies/GLOBAL", kSecret, R"({"name":"节点 A"})").status, 204);
  EXPECT_EQ(Request(api_, "PATCH", "/configs", kSecret, R"({"mode":"global"})").status, 204);
  EXPECT_EQ(Get("/configs")["mode"], "global");
  // The rule's group still points to DIRECT, so the node's address in the answer proves that
  // GLOBAL decided the route.
  EXPECT_EQ(Curl(via, NodeURL("/ip")), "127.0.0.2");
  EXPECT_EQ(Request(api_, "PATCH", "/configs", kSecret, R"({"mode":"rule"})").status, 204);
  // Back in rule mode the group's earlier choice applies again, so switching modes did not disturb
  // it.
  EXPECT_EQ(Curl(via, NodeURL("/ip")), "127.0.0.1");
}

TEST_F(StandinCoreTest, TestModeChecksTheConfiguration) {
  // Held open for the whole test, which keeps the port of the "port taken" case occupied.
  auto taken = Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  // Port 0 everywhere: the usable case must not depend on a port staying free.
  const std::string good =
      "mixed-port: 0\nexternal-controller: 127.0.0.1:0\nproxies:\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "proxy-groups:\n  - {name: g, type: select, proxies: [a, DIRECT]}\nrules:\n  - MATCH,g\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* reason;  // empty: usable
  };
  // Each broken configuration has a single cause, and the reason is a fragment that must occur in
  // the message. The last one is valid YAML and fails when its port is opened, so the check has to
  // try the sockets as well.
  const Case cases[] = {
      {"usable", good, ""},
      {"not yaml", "proxies: [a, b\n", "yaml: "},
      {"missing server", "proxies:\n  - {name: a, type: socks5, port: 1}\n", "proxy a: missing server"},
      {"missing port", "proxies:\n  - {name: a, type: http, server: 127.0.0.1}\n", "proxy a: missing port"},
      {"unknown member", "proxy-groups:\n  - {name: g, type: select, proxies: [x]}\n", "proxy 'x' not found"},
      {"port taken", fmt::format("mixed-port: {}\n", LocalPort(*taken)), "already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "t.yaml", c.yaml);
    auto [status, out] = RunProgram({STANDIN_CORE_PATH, "-d", dir_.str(), "-f", (dir_ / "t.yaml").string(), "-t"},
                             dir_ / "t.out");
    // The verdict is expected on the first line of output. With no line break find returns npos
    // and substr keeps the whole text.
    std::string first = out.substr(0, out.find('\n'));
    ASSERT_TRUE(first.starts_with("time=\"")) << out;
    if (std::string_view(c.reason).empty()) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(first.find("level=info msg=\"configuration file"), std::string::npos) << out;
      EXPECT_NE(first.find("test is successful"), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(first.find("level=error msg=\""), std::string::npos) << out;
      EXPECT_NE(first.find(c.reason), std::string::npos) << out;
    }
  }
}

TEST_F(StandinCoreTest, VirtualAdapterEmulation) {
  const std::string tun = "tun:\n  enable: true\n  stack: gvisor\n  dns-hijack: [\"any:53\"]\n";
  {
    // The text after "fail:" is what the core has to repeat in its log as the reason.
    StartCore(Profile(tun), {"VQ_STANDIN_TUN=fail:Cannot create a file when that file already exists."});
    EXPECT_TRUE(Eventually([&] {
      return core_->Output().find("level=error msg=\"Start TUN listening error: Cannot create a file when that "
                                  "file already exists.\"") != std::string::npos;
    })) << core_->Output();
    // The profile asks for the adapter, yet the controller must report the actual state after the
    // failure. The other settings of the section stay visible.
    EXPECT_EQ(Get("/configs")["tun"]["enable"], false);
    EXPECT_EQ(Get("/configs")["tun"]["dns-hijack"], nlohmann::json({"any:53"}));
    kill(core_->pid(), SIGTERM);
    // Waiting for the exit matters because the second core uses the same directory, configuration
    // file and log.
    ASSERT_EQ(core_->Wait(), 0);
  }
  StartCore(Profile(), {"VQ_STANDIN_TUN=ok:30"});
  EXPECT_EQ(Get("/configs")["tun"]["enable"], false);
  EXPECT_EQ(Request(api_, "PATCH", "/configs", kSecret, R"({"tun":{"enable":true}})").status, 204);
  // The 204 for enabling may come before the adapter is up, so the state is polled. Disabling is
  // expected to show in the very next read.
  EXPECT_TRUE(Eventually([&] { return Get("/configs")["tun"]["enable"] == true; }));
  EXPECT_EQ(Request(api_, "PATCH", "/configs", kSecret, R"({"tun":{"enable":false}})").status, 204);
  EXPECT_EQ(Get("/configs")["tun"]["enable"], false);
}

}  // namespace
}  // namespace velquora::standin
