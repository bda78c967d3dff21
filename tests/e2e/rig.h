// The end-to-end rig: the real velquora binary against the sandbox service,
// on a private X server, with a private home (data, configuration, runtime
// folders) and a session bus of its own, so the desktop settings the client
// changes live in a dconf database of the test's, never the user's.
//
// The client's build settings name the sandbox's fixed loopback ports, so
// every test process first moves into a network namespace of its own
// (EnterPrivateNetwork, from main): parallel tests, and a developer's own
// scripts/run, each get their own 127.0.0.0/8 and never meet.
//
// The page is driven through the client's automation channel (a FIFO whose
// lines run as scripts in the page; non-deployment builds only): the tests
// type and click as a user does, and read the page's own copy of the state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/sandbox.h"
#include "support/temp_dir.h"

namespace velquora::e2e {

// Moves this (still single-threaded) process into its own network namespace
// with the loopback interface up. Returns the reason when it cannot.
std::optional<std::string> EnterPrivateNetwork();
// The reason recorded by EnterPrivateNetwork, if it failed.
const std::optional<std::string>& PrivateNetworkFailure();

class Rig {
 public:
  Rig();
  ~Rig();

  // Empty when the rig is usable; otherwise why not (the test skips).
  std::string Unusable() const { return unusable_; }

  // From here on the client and the rig's own gsettings calls keep the
  // desktop settings in GLib's key file under XDG_CONFIG_HOME instead of
  // dconf (desktops without dconf, headless sessions).
  void UseKeyfileSettings();

  base::Status StartSandbox();
  sandbox::Sandbox& Sandbox() { return *sandbox_; }

  // Signs the demo account in at the panel and stores its credentials and
  // profile the way a signed-in client keeps them.
  base::Status SeedSession();
  // The subscription token SeedSession stored.
  const std::string& SubscriptionToken() const { return token_; }

  // Starts the client; returns its pid.
  pid_t Launch(const std::vector<std::string>& args = {},
               const std::vector<std::string>& extra_env = {});
  // The exit status (a signal n as 128 + n), or nullopt when the process is
  // still running after limit (a fail-safe, not a protocol wait).
  std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit);
  // Stops a client that is still running (SIGKILL) and reaps it.
  void Reap(pid_t pid);

  // Runs `gsettings <args>` in the private home; returns its trimmed output.
  std::string GSettings(const std::string& args);
  // The user's own proxy set before a test: manual, 10.0.0.1:3128.
  void SetUsersOwnProxy();
  // mode, http host and port as "mode host:port".
  std::string ProxySummary();

  std::string LogText();
  // Every thread's stack of a live process (gdb, where installed), to show
  // where a client that never came up is waiting.
  std::string Stacks(pid_t pid);
  // Live processes running the extracted core.
  std::vector<pid_t> Cores();
  // Live processes of this rig's client: the velquora binary in any mode
  // (client, core host) and the extracted core, told apart from other tests'
  // by this rig's home in their environment or command line.
  std::vector<pid_t> Ours();

  // Runs a script in the page.
  void Eval(const std::string& script);
  // Runs a script whose value (a promise is awaited) comes back as text;
  // a rejection comes back as "rejected: <text>".
  std::optional<std::string> Ask(const std::string& expr,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The page's state record (what __onState last gave it).
  std::optional<nlohmann::json> PageState(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits (up to a minute) until the page has a state: the bridge is up and
  // the page said it is ready.
  bool WaitPageUp();
  // Polls until done() or the fail-safe limit. Gives up at once when a
  // client this rig launched has failed on its own (an error status or a
  // signal, not yet collected by WaitExit or Reap): done() is asked once more,
  // and the first time the client's status, the end of its output and its
  // sanitizer reports go to stderr. Nothing the test waits for would come.
  static bool WaitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The launched client that has failed, as "pid N ended with ...", if any.
  std::optional<std::string> FailedClient();

  std::filesystem::path Home() const { return home_.path(); }
  std::filesystem::path DataDir() const { return home_ / "data" / "Velquora"; }

 private:
  void StartSessionBus();

  testing::TempDir home_;
  pid_t bus_ = -1;
  std::string unusable_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  std::string fifo_;
  std::string token_;
  size_t replies_seen_ = 0;
  int asks_ = 0;
  std::vector<pid_t> children_;
  std::vector<std::pair<pid_t, std::string>> outputs_;  // pid, its stdout/stderr file
  std::vector<pid_t> told_;  // failed clients already described on stderr
  static inline Rig* current_ = nullptr;  // the rig WaitFor watches
};

}  // namespace velquora::e2e
