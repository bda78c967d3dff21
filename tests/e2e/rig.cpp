/*
 * Runs the real client as a child process inside a private network, home folder, X display and
 * session bus, and drives its page through a FIFO. EnterPrivateNetwork has to succeed before a Rig
 * is built, otherwise the constructor marks the rig unusable and stops. A test then starts the
 * sandbox, may seed a session, and launches the client. Scripts go down the FIFO and answers come
 * back in a file beside it, which Ask and PageState poll through WaitFor. Those waits also watch
 * the launched children, so a crashed client ends them early. The destructor kills whatever is
 * still running.
 */
#include "e2e/rig.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "panel/client.h"
#include "net/http_client.h"
#include "store/store.h"
#include "ui/testhelper/xvfb.h"

extern char** environ;

namespace velquora::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts out as a failure, so a Rig built without EnterPrivateNetwork reports itself unusable and
// does not run on the machine's real network. Only a complete success clears it.
std::optional<std::string> g_network_failure = "EnterPrivateNetwork was not called";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// A missing file reads as an empty string. Ask and PageState count on that while the page has not
// answered yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The reports a sanitizer wrote for `pid` where its options send them to
// files (log_path; see tools/sanitizers/run-test), each with a heading.
std::string SanitizerReports(pid_t pid) {
  std::string out;
  const std::string suffix = "." + std::to_string(pid);
  // One process can have several of these variables set, and they may share a log_path. The check
  // against `out` further down keeps a file from being printed twice.
  for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* opts = std::getenv(var);
    if (opts == nullptr) continue;
    std::string_view o(opts);
    size_t at = o.find("log_path=");
    if (at == std::string_view::npos) continue;
    // Skips the nine characters of "log_path="; the value then runs to the next ':' or the end.
    // With "a=1:log_path=/tmp/r:b=2" and pid 42 the folder is /tmp and the files taken start with
    // "r." and end with ".42".
    o.remove_prefix(at + 9);
    fs::path base(std::string(o.substr(0, o.find(':'))));
    const std::string prefix = base.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base.parent_path(), ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(suffix) &&
          out.find(e.path().string()) == std::string::npos) {
        out += "---- sanitizer report " + e.path().string() + " ----\n" + ReadAll(e.path()) + "\n";
      }
    }
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Moves the process into a network namespace with nothing but its own loopback, which starts down
// and has to be brought up. Children forked later inherit the namespace. Returns the reason on
// failure and nullopt on success, and keeps the same result for the Rig constructor.
std::optional<std::string> EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    // Without the right to make a network namespace, a user namespace gives
    // it (this process is still single-threaded, as that requires).
    uid_t uid = getuid();
    // Both ids are read before the unshare: inside a new user namespace without maps they would
    // read as the overflow id.
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      g_network_failure = std::string("cannot make a private network namespace: ") +
                          std::strerror(errno);
      return g_network_failure;
    }
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this write comes
    // first. The maps keep each id as it is: uid 1000 gives "1000 1000 1", so files still appear
    // under the same owner.
    WriteText("/proc/self/setgroups", "deny");
    WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The current flags were read just above, so this adds two bits and leaves the rest as they
  // were.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  if (!up) {
    g_network_failure = std::string("cannot bring the loopback interface up: ") +
                        std::strerror(errno);
    return g_network_failure;
  }
  g_network_failure.reset();
  return std::nullopt;
}

const std::optional<std::string>& PrivateNetworkFailure() { return g_network_failure; }

// Each failed check stores its reason in unusable_ and returns before the environment is touched.
// The rig registers itself as current_ first, because the static WaitFor finds the children to
// watch through it.
Rig::Rig() {
  current_ = this;
  if (g_network_failure) {
    unusable_ = *g_network_failure;
    return;
  }
  auto& x = ui::testing::Xvfb::Get();
  if (!x.ok()) {
    unusable_ = "no X server: " + x.why();
    return;
  }
  for (const char* d : {"data", "config", "run"}) fs::create_directories(home_ / d);
  // The XDG base directory rules want the runtime folder to be accessible to its owner alone.
  fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  fifo_ = (home_ / "automation").string();
  if (mkfifo(fifo_.c_str(), 0600) != 0) {
    unusable_ = "mkfifo failed";
    return;
  }
  // The children inherit this environment.
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  setenv("VELQUORA_AUTOMATION", fifo_.c_str(), 1);
  // An inherited Wayland display could draw the client onto the developer's desktop and away from
  // the test's X server.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("VELQUORA_DEBUG");
  // Comes last because the bus daemon, and the services it starts, inherit the folders set above.
  StartSessionBus();
}

void Rig::StartSessionBus() {
  // The desktop's own settings store: dconf, as on a desktop, reached over a
  // session bus of this test alone and keeping its database under
  // XDG_CONFIG_HOME. Without dbus-daemon, GLib's keyfile backend in the same
  // folder.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The pipe carries the daemon's address back. It is left open across exec so that dbus-daemon
  // can write to the descriptor named in --print-address.
  int fds[2];
  if (pipe(fds) != 0) return;
  bus_ = fork();
  if (bus_ == 0) {
    // The kernel kills the daemon if the test dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::string fd = "--print-address=" + std::to_string(fds[1]);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent has to drop its own write end. If the exec fails, the child's exit then closes the
  // last one and the read loop ends with an empty address, which selects the keyfile backend
  // below.
  close(fds[1]);
  std::string address;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(fds[0]);
  if (bus_ > 0 && !address.empty()) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("GSETTINGS_BACKEND");
  } else {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
}

// Takes effect for processes started afterwards, gsettings calls included; a client already
// running keeps the backend it has.
void Rig::UseKeyfileSettings() { setenv("GSETTINGS_BACKEND", "keyfile", 1); }

Rig::~Rig() {
  if (current_ == this) current_ = nullptr;
  // Walks a copy, since Reap erases from children_ while the loop runs.
  for (pid_t p : std::vector<pid_t>(children_)) Reap(p);
  // Cores are found through /proc and not through children_, so one that outlived its client is
  // killed too.
  for (pid_t p : Cores()) kill(p, SIGKILL);
  if (bus_ > 0) {
    kill(bus_, SIGTERM);
    waitpid(bus_, nullptr, 0);
  }
}

// Blocks while another test process holds the lock, which covers the whole sandbox start and not
// just the making of the CA. If the lock file cannot be opened, the start goes ahead without it.
base::Status Rig::StartSandbox() {
  // The client trusts the CA kept in this folder; the first sandbox to start
  // makes it, and parallel tests must not make two.
  fs::create_directories(VQ_SANDBOX_DIR);
  int lock = open((fs::path(VQ_SANDBOX_DIR) / ".e2e.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                  0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  sandbox::SandboxOptions o;
  o.state_dir = VQ_SANDBOX_DIR;
  auto s = sandbox::Sandbox::Start(std::move(o));
  // Closing the descriptor releases the flock, on the failure path as well, so this stands before
  // the error check.
  if (lock >= 0) close(lock);
  if (!s) return base::Fail(s.error());
  sandbox_ = std::move(*s);
  return base::Ok();
}

// Signs in to the sandbox's panel over HTTP, trusting the sandbox's CA, and writes the credentials
// and profile into the client's data folder. A client launched afterwards finds a stored session
// and needs no login form. Requires a successful StartSandbox, since sandbox_ is used unchecked.
base::Status Rig::SeedSession() {
  net::ClientOptions ho = panel::DefaultTransportOptions();
  ho.ca_file = sandbox_->tls().ca_file.string();
  panel::ClientOptions po;
  po.http = net::NewClient(ho);
  panel::Client client(sandbox_->PanelURL(), po);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto auth = client.Login(*ctx, sandbox::kDemoEmail, sandbox::kDemoPassword);
  if (!auth) return base::Fail(auth.error());
  token_ = auth->Token;
  store::Store st(DataDir().string());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (auto s = st.SaveCredentials({auth->AuthData, auth->Token, sandbox::kDemoEmail, now}); !s) {
    return s;
  }
  // The profile is taken straight from the sandbox object; nothing is downloaded from the URL
  // recorded beside it.
  return st.SaveSubscription(sandbox_->Profile(), {now, sandbox_->PanelURL() + "/sub", 0});
}

// Starts the client with stdout and stderr in a file under the home folder, which FailedClient
// quotes if the client crashes. The extra environment is applied in the child alone, so it does
// not leak into later launches.
pid_t Rig::Launch(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::string out = (home_ / ("client-" + std::to_string(children_.size()) + ".out")).string();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    for (const auto& e : extra_env) {
      // Splits at the first '=': "A=b=c" sets A to "b=c", "A=" sets it to empty, and a bare "A"
      // removes it.
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    std::vector<char*> argv{const_cast<char*>(VQ_VELQUORA_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VQ_VELQUORA_EXE, argv.data());
    // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process; 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  if (pid > 0) {
    children_.push_back(pid);
    outputs_.emplace_back(pid, out);
  }
  return pid;
}

// Collects the child and returns its exit status, or 128 plus the signal number, so SIGKILL (9)
// gives 137. nullopt means that it is still running at the limit or is not a child left to
// collect.
std::optional<int> Rig::WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Woken by the exit itself where the kernel has pidfds (the quit benchmark
  // times it); polled otherwise.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // The poll only waits for the exit. The status is still collected by waitpid below, whose first
  // pass succeeds at once if the process has ended.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    close(pidfd);
  }
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Once collected, the pid may be reused by the system, so neither FailedClient nor the
      // destructor may see it again.
      std::erase(children_, pid);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Rig::Reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::erase(children_, pid);
}

// The arguments go through a shell unquoted, so spaces separate them. The command inherits this
// process's environment and therefore reaches the same settings store as the client. Error
// messages are part of the returned text.
std::string Rig::GSettings(const std::string& args) {
  std::string cmd = "gsettings " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return Trim(out);
}

void Rig::SetUsersOwnProxy() {
  GSettings("set org.gnome.system.proxy mode manual");
  GSettings("set org.gnome.system.proxy.http host 10.0.0.1");
  GSettings("set org.gnome.system.proxy.http port 3128");
  GSettings("set org.gnome.system.proxy.https host 10.0.0.1");
  GSettings("set org.gnome.system.proxy.https port 3128");
}

std::string Rig::ProxySummary() {
  return GSettings("get org.gnome.system.proxy mode") + " " +
         GSettings("get org.gnome.system.proxy.http host") + ":" +
         GSettings("get org.gnome.system.proxy.http port");
}

// Attaches gdb, which halts the process while the stacks are read. The result is empty if gdb is
// not installed, as its error output is dropped.
std::string Rig::Stacks(pid_t pid) {
  std::string cmd = "gdb -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Files are joined in directory order, which is unspecified, so text from different files need not
// be in order of time.
std::string Rig::LogText() {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(DataDir() / "logs", ec)) all += ReadAll(e.path());
  return all;
}

std::vector<pid_t> Rig::Cores() {
  std::vector<pid_t> out;
  // The trailing slash keeps a sibling such as "core-old" from matching.
  const std::string core = (DataDir() / "core").string() + "/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can vanish between the listing and this read, or belong to another user. The error
    // is kept per process, so that one is skipped and the scan goes on.
    std::error_code ec2;
    std::string exe = fs::read_symlink(e.path() / "exe", ec2).string();
    if (!ec2 && exe.starts_with(core)) out.push_back(std::stoi(name));
  }
  return out;
}

// Finds this rig's clients and cores wherever they hang in the process tree, so that a test can
// check that nothing was left behind. The executable alone is not enough, because parallel tests
// run the same client; the home folder tells the rigs apart.
std::vector<pid_t> Rig::Ours() {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string client = fs::weakly_canonical(VQ_VELQUORA_EXE, ec).string();
  const std::string core = (DataDir() / "core").string() + "/";
  // The closing NUL makes the match exact, so a home of /tmp/a does not match /tmp/ab. It is built
  // as a one-character string because a "\0" literal would add nothing.
  const std::string home_var = "HOME=" + Home().string() + std::string(1, '\0');
  const std::string under_home = Home().string() + "/";
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    std::string exe = fs::read_symlink(e.path() / "exe", ec2).string();
    if (ec2 || (exe != client && !exe.starts_with(core))) continue;
    // environ and cmdline are NUL-separated lists; a host started through
    // pkexec has lost the environment but names the data folder.
    if (ReadAll(e.path() / "environ").find(home_var) != std::string::npos ||
        ReadAll(e.path() / "cmdline").find(under_home) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Sends a script without waiting for it to run. If no reader appears in time the script is dropped
// silently, and the caller notices through the missing answer or state.
void Rig::Eval(const std::string& script) {
  // The client opens its end once the page is up; until then there is no
  // reader and the open fails.
  int fd = -1;
  WaitFor([&] {
    fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  }, 30s);
  if (fd < 0) return;
  std::string line = script + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// Evaluates an expression in the page and returns its value as text, awaiting it if it is a
// promise. Starting from a resolved promise turns a plain throw into a rejection too, and that
// comes back as "rejected: ...". A null value arrives as the text "null"; nullopt means that no
// answer came in time.
std::optional<std::string> Rig::Ask(const std::string& expr, std::chrono::milliseconds limit) {
  const fs::path out = fifo_ + ".out";
  // The number ties an answer to its question, so a late reply to a call that timed out is not
  // taken for this one. The colon keeps "ask1:" from matching inside "ask11:".
  const std::string tag = "ask" + std::to_string(++asks_) + ":";
  Eval("Promise.resolve().then(() => (" + expr + ")).then(v => automationReply('" + tag +
       "' + String(v)), e => automationReply('" + tag + "rejected: ' + String(e)))");
  std::optional<std::string> got;
  WaitFor([&] {
    std::string text = ReadAll(out);
    size_t at = text.rfind(tag);
    if (at == std::string::npos) return false;
    size_t end = text.find('\n', at);
    // With the tag "ask3:" at 10 and the newline at 19, the answer is the 4 characters from 15.
    got = text.substr(at + tag.size(), end == std::string::npos ? std::string::npos : end - at - tag.size());
    return true;
  }, limit);
  return got;
}

// Each try sends a fresh request and gives it two seconds, so a request the page missed while
// loading does not use up the whole wait.
bool Rig::WaitPageUp() {
  return WaitFor([&] { return PageState(std::chrono::seconds(2)).has_value(); },
                 std::chrono::seconds(60));
}

// Returns the page's `state` object. The request carries no tag, so a reply is recognised as new
// by the number of lines in the answer file.
std::optional<nlohmann::json> Rig::PageState(std::chrono::milliseconds limit) {
  const fs::path out = fifo_ + ".out";
  Eval("automationReply(JSON.stringify(state))");
  std::optional<nlohmann::json> got;
  WaitFor([&] {
    std::string text = ReadAll(out);
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // With replies_seen_ at 4, the file needs a fifth line before anything is parsed. Answers to
    // Ask add lines as well; they are counted here and then rejected below unless they parse as an
    // object.
    if (lines <= replies_seen_) return false;
    replies_seen_ = lines;
    // Without its final newline, rfind lands on the start of the last line: "a\nb\n" becomes
    // "a\nb" and yields "b".
    text.pop_back();
    auto last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    got = nlohmann::json::parse(last, nullptr, false);
    if (!got->is_object()) {  // another caller's answer
      got.reset();
      return false;
    }
    return true;
  }, limit);
  return got;
}

// Tests the condition at least once, then every 50 ms. The limit is checked between tries, so a
// slow condition can overrun it.
bool Rig::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The client may have met the condition just before it ended, so the condition gets one last
    // try before the wait gives up.
    if (current_ != nullptr && current_->FailedClient()) return done();
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Describes the first launched client that ended badly, or returns nullopt. Exit status 0 does not
// count, so a wait that follows a requested quit runs on normally.
std::optional<std::string> Rig::FailedClient() {
  for (pid_t pid : children_) {
    // WNOWAIT leaves the child to WaitExit, which may still collect it.
    siginfo_t info{};
    // With WNOHANG the call also returns 0 when the child is still running and leaves si_pid at 0,
    // hence the zeroed struct and the second test.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid) {
      continue;
    }
    std::string how;
    if (info.si_code == CLD_EXITED) {
      if (info.si_status == 0) continue;  // a deliberate end
      how = "exit status " + std::to_string(info.si_status);
    } else {
      how = std::string("signal ") + strsignal(info.si_status);
    }
    std::string what = "the client (pid " + std::to_string(pid) + ") ended with " + how;
    // The poll loops come here again and again, so the output and sanitizer reports are printed
    // once per pid, while the result is returned each time.
    if (std::find(told_.begin(), told_.end(), pid) == told_.end()) {
      told_.push_back(pid);
      std::string text = "\n---- " + what + "; waits give up ----\n";
      for (const auto& [p, file] : outputs_) {
        if (p != pid) continue;
        std::string out = ReadAll(file);
        // Keeps the end, where a crash shows: of 7,500 bytes the first 1,500 are cut.
        if (out.size() > 6000) out = "...\n" + out.substr(out.size() - 6000);
        text += "---- its output (" + file + ") ----\n" + out + "\n";
      }
      text += SanitizerReports(pid);
      std::fputs(text.c_str(), stderr);
    }
    return what;
  }
  return std::nullopt;
}

}  // namespace velquora::e2e
