// Connection: connect and disconnect, the take-over mode, routing and remote
// DNS, the check that traffic really leaves through a node, the exit address
// shown in the page, and the loss of the core. Owns the connect attempts and
// the connected session (sessions.h).
//
// A connect attempt exists from the moment Connect is called - also while it
// waits for an earlier Connect or Disconnect to finish, and across the
// restarts a switch made while connecting causes - until Connect returns;
// Disconnect ends every attempt that exists when it is called, so a connect
// the user asked for before pressing disconnect never takes the system over
// afterwards. The connected session is the object the usage watcher, the
// node refresh and the exit-address lookups started for a connection apply
// their results through.
//
// Locks (see app.h for the order): op_mu_ serialises Connect, Disconnect and
// the core-loss handling and is the only lock held across outward calls;
// attempts_mu_ and session_mu_ are held only to copy or replace their
// fields; ip_mu_ likewise, and also while ExitIPChecking is published, so
// the flag follows the lookups in their order.
//
// A lookup made because the node in use changed (RecheckExitIP) waits for
// the one under way and then makes its own; the changes that come before
// it starts share it, so a burst of changes costs one lookup more, not one
// each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/hub.h"
#include "app/sessions.h"
#include "base/context.h"
#include "base/error.h"

namespace velquora::core {
struct DNSRelayOptions;
}
namespace velquora::dnsrelay {
struct Config;
}

namespace velquora::app {

class Connection {
 public:
  explicit Connection(Hub& hub) : hub_(hub) {}

  base::Status Connect(const base::Context& ctx);
  void Disconnect();
  void BeginClosing() { closing_ = true; }

  base::Status SetMode(const base::Context& ctx, std::string_view mode);
  base::Status SetRouting(const base::Context& ctx, std::string_view routing);
  base::Status SetRemoteDNS(const base::Context& ctx, bool on);
  base::Result<int64_t> TestRemoteDNS(const base::Context& ctx);

  // Looks the exit address up (through the core when connected) and shows
  // it; while one runs, ExitIPChecking is set and a second call waits for
  // that one instead of starting another.
  void RefreshExitIP(const base::Context& ctx);
  // The node in use changed while session is connected: looks the exit
  // address up once more, on a task of its own and after the lookup under
  // way, if one runs. Changes made before that lookup starts share it; none
  // is made once the session has ended.
  void RecheckExitIP(const std::shared_ptr<ConnSession>& session);

  // The switches saved in settings.json, into the state (start-up).
  void RestoreSettings();
  // Whether remote DNS can be offered with the endpoints known now.
  void SyncRelayState();

  // The connected session; null while not connected.
  std::shared_ptr<ConnSession> Current() const;
  // The usage watcher found the core gone while session was current.
  void HandleCoreGone(const std::shared_ptr<ConnSession>& session);
  // Pending connect attempts, counting ones waiting for their turn (tests).
  size_t AttemptCount() const;
  // Callers waiting for the running exit-address lookup (tests).
  int ExitLookupWaiters() const { return exit_waiters_; }
  // A recheck waits for its turn (tests).
  bool RecheckQueued() const {
    std::lock_guard lock(ip_mu_);
    return recheck_for_ != nullptr;
  }

 private:
  struct Attempt {
    base::ContextPtr ctx;  // canceled by Disconnect
    uint64_t disconnects;  // Disconnect calls begun before this attempt
  };
  // What a connect applied, to compare with the switches once it is up.
  struct Applied {
    Mode mode;
    bool remote_dns;
    Routing routing;
    uint64_t selection;
  };
  // The running exit-address lookup, which later callers wait for.
  struct ExitLookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  std::shared_ptr<Attempt> beginAttempt(const base::Context& ctx);
  void endAttempt(const std::shared_ptr<Attempt>& a);
  void cancelAttempts();

  base::Status connectLocked(const base::Context& ctx, bool* switched);
  // A blocked account is asked about again before a connect gives up.
  base::Status ensureAccessForConnect(const base::Context& ctx);
  void disconnectLocked();
  void rollback();
  void endSession();
  base::Status bringUp(const base::Context& ctx, std::string_view profile, Mode mode,
                       bool remote_dns);
  base::Status waitTUNReady(const base::Context& ctx);
  base::Status applyRouting(const base::Context& ctx, Routing routing);
  // Brings the running core in line with routing and node changes made while
  // it came up, then publishes "connected" when the switches still match.
  // checked_via: the node the automatic group used for the connect's check,
  // empty when it was not the selection.
  base::Status settle(const base::Context& ctx, Applied& applied, bool* switched,
                      const std::string& checked_via);
  void refreshAfterConnect(const std::shared_ptr<ConnSession>& session, const std::string& checked_via);

  std::optional<core::DNSRelayOptions> coreDNSRelay(bool remote_dns);
  dnsrelay::Config relayConfig();
  void saveSettings();
  void setConnProgress(std::string_view text);

  // Only through the core for only_for, when that is given: nothing is
  // looked up once it is no longer the connected session.
  void lookUpExitIP(const base::Context& ctx, const std::shared_ptr<ConnSession>& only_for);
  void recheck(const base::Context& ctx, const std::shared_ptr<ConnSession>& session);
  // The recheck of session is not waiting any more.
  void dropRecheck(const std::shared_ptr<ConnSession>& session);
  // Under ip_mu_: mine is the lookup under way, and the page is told.
  void claimLookup(const std::shared_ptr<ExitLookup>& mine);
  // Waits for running to finish or ctx to end.
  void joinLookup(const base::Context& ctx, const std::shared_ptr<ExitLookup>& running);
  void finishLookup(const std::shared_ptr<ExitLookup>& mine);

  base::Status verifyConnection(const base::Context& ctx);
  void noteVerifyFailure(const base::Error& err);
  std::string directIP() const;
  void setDirectIP(std::string ip);

  Hub& hub_;

  std::mutex op_mu_;
  std::atomic<bool> closing_{false};  // read under op_mu_ by Connect

  mutable std::mutex attempts_mu_;
  std::list<std::shared_ptr<Attempt>> attempts_;
  // Raised by each Disconnect before it cancels anything, so an attempt that
  // gets its turn in between still sees it was ended.
  std::atomic<uint64_t> disconnects_{0};

  mutable std::mutex session_mu_;
  std::shared_ptr<ConnSession> session_;
  uint64_t sessions_ = 0;

  // The direct address, and the exit-address lookup under way.
  mutable std::mutex ip_mu_;
  std::string last_direct_ip_;
  std::shared_ptr<ExitLookup> exit_lookup_;
  // The session whose recheck waits for its turn; later changes of the
  // node in that session share it.
  std::shared_ptr<ConnSession> recheck_for_;
  std::atomic<int> exit_waiters_{0};

  // Raised each time a connect starts bringing a core up; a direct exit
  // address lookup that saw it change may have left through the core.
  std::atomic<uint64_t> connect_gen_{0};
};

}  // namespace velquora::app
