// App: the session orchestrator, one per process. It owns everything the user
// sees - the State, the signed-in credentials, the resolved endpoints and the
// current panel client - and every user-visible operation.
//
// Called by the process entry (New, Start), the script bridge, the tray and
// the diagnostic report. Every change of the state goes through mutate, which
// publishes a copy of the whole State to each subscriber after the change.
//
// Locks: state_mu_ guards state_ and the listeners and is never held while a
// listener, the network or a process runs, nor together with any other lock.
// op_mu_ serialises Connect and Disconnect and is the only lock held across
// outward calls. session_mu_, conn_mu_ and the bookkeeping mutexes are held
// only to copy or replace their fields.
//
// The operations live in their own files of this folder (one per concern);
// they are members so that they share the helpers below.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bookkeeping.h"
#include "app/deps.h"
#include "app/errors.h"
#include "app/state.h"
#include "app/usage.h"
#include "app/views.h"
#include "core/rewrite.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "logging/logging.h"
#include "store/records.h"

namespace velquora::panel {
struct SubscriptionInfo;
}
namespace velquora::dnsrelay {
struct Config;
}

namespace velquora::app {

class App : public std::enable_shared_from_this<App> {
 public:
  // Takes a State by value: each listener gets its own copy of the snapshot.
  using Listener = std::function<void(app::State)>;

  // Initial state: "starting", "disconnected", "proxy", "rule", all else
  // empty. Starts no task and reads nothing from disk.
  static std::shared_ptr<App> New(Deps deps);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A copy of the current state.
  app::State State() const;

  // Calls the listener once with the current state before returning, then
  // after every change, on the task that made it. The returned function
  // unsubscribes; calling it again (or after the App is gone) does nothing.
  std::function<void()> Subscribe(Listener listener);

  // --- Start-up (startup.cpp) ---------------------------------------------
  // From "starting" to a screen the user can act on; every outcome is written
  // to the state.
  void Start(const base::Context& ctx);

  // --- Connection (connect.cpp) -------------------------------------------
  // Starts the core, takes over the traffic, proves it and reports
  // "connected"; any failure rolls everything back. Success at once when
  // already connected.
  base::Status Connect(const base::Context& ctx);
  // Ends a connection or interrupts a connect in progress; never fails.
  void Disconnect();
  // The program is quitting: every Connect from now on (a late tray click, a
  // mode switch's reconnect) is refused, so the clean-up's Disconnect that
  // follows is the last word on the system proxy.
  void BeginClosing();

  // --- Take-over mode, routing, remote DNS (mode.cpp) ---------------------
  base::Status SetMode(const base::Context& ctx, std::string_view mode);
  base::Status SetRouting(const base::Context& ctx, std::string_view routing);
  base::Status SetRemoteDNS(const base::Context& ctx, bool on);
  // The relay's round trip in whole milliseconds (at least 1).
  base::Result<int64_t> TestRemoteDNS(const base::Context& ctx);

  // --- Nodes (nodes.cpp) --------------------------------------------------
  base::Status RefreshNodes(const base::Context& ctx);
  base::Status SelectNode(const base::Context& ctx, std::string_view name);
  base::Status TestAllNodes(const base::Context& ctx);
  base::Status TestNode(const base::Context& ctx, std::string_view name);

  // --- Usage (usage.cpp) --------------------------------------------------
  std::vector<TrafficRecordView> TrafficHistory();
  void ClearTrafficHistory();

  // --- Exit address (verify.cpp) ------------------------------------------
  // Looks the exit address up (through the core when connected) and shows it.
  void RefreshExitIP(const base::Context& ctx);

  // --- Account access (access.cpp) ----------------------------------------
  // Asks the panel again after the user paid or renewed elsewhere.
  base::Result<Access> RecheckAccess(const base::Context& ctx);

  // --- Sign-in, registration, lockout (login.cpp) ---------------------------
  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view password);
  base::Status Register(const base::Context& ctx, std::string_view email,
                        std::string_view password, std::string_view email_code,
                        std::string_view invite_code);
  base::Status SendEmailVerify(const base::Context& ctx, std::string_view email);
  base::Status ForgetPassword(const base::Context& ctx, std::string_view email,
                              std::string_view email_code, std::string_view new_password);
  void Logout();
  LockoutView LoginStateFor(std::string_view email);

  // --- Subscription profile (subscription.cpp) ------------------------------
  base::Status RefreshSubscription(const base::Context& ctx);

  // --- Shop and purchase (shop.cpp) -----------------------------------------
  base::Result<ShopView> LoadShop(const base::Context& ctx);
  base::Result<PurchaseResult> Purchase(const base::Context& ctx, int64_t plan_id,
                                        std::string_view cycle, int64_t method_id);
  base::Result<PurchaseResult> PayPendingOrder(const base::Context& ctx, int64_t method_id);
  base::Result<PurchaseResult> ResumeOrder(const base::Context& ctx, std::string_view trade_no,
                                           int64_t method_id);

  // --- Orders and gift cards (orders.cpp) -----------------------------------
  void CheckOrder(const base::Context& ctx);
  base::Status CancelOrder(const base::Context& ctx, std::string_view trade_no);
  base::Result<std::vector<OrderView>> Orders(const base::Context& ctx);
  base::Result<std::string> RedeemGiftCard(const base::Context& ctx, std::string_view code);

  // Cancels and joins every background task (watchers, tests, refreshes).
  // The destructor does the same; the process entry calls it after the
  // shutdown's Disconnect.
  void Close();

  ~App();

 private:
  friend class AppTestPeer;

  explicit App(Deps deps);

  // The only write path of the state: applies change under the write lock,
  // then calls every listener outside the lock with a snapshot of the result.
  // change must not block or call out.
  template <typename Change>
  void mutate(Change&& change);

  // Progress = text, Error emptied, Retryable false; Phase stays.
  void progress(std::string_view text);
  // Phase "fatal", Progress emptied, Error = text, Retryable false.
  void fatal(std::string_view text);
  void setConnProgress(std::string_view text);
  // A new tip: TipSeq + 1 and Tip = text, so a repeated text shows again.
  void tip(std::string_view text);

  // The panel-corrected time when a panel client is set, else the local clock.
  base::TimePoint now() const;
  base::Clock& clock() const { return *clock_; }

  // The panel client and a copy of the credentials.
  std::pair<std::shared_ptr<panel::Client>, store::Credentials> session() const;
  void setPanel(std::shared_ptr<panel::Client> client);
  void setCredentials(store::Credentials creds);
  void setEndpoints(endpoint::Endpoints endpoints);
  // A copy of the resolved endpoints; empty until start-up resolved them.
  endpoint::Endpoints currentEndpoints() const;

  // Starts fn on the background task group; it gets a context that ends at
  // Close. Returns false once the App is closing.
  bool spawn(std::function<void(const base::Context&)> fn);
  // A context ending after d on the App's clock (or with parent).
  base::ContextPtr withTimeout(const base::Context& parent, base::Duration d);

  // startup.cpp
  void loadSessionData(const base::Context& ctx);
  void restoreSettings();
  bool probeHost(const base::Context& ctx, const std::string& host);

  // connect.cpp
  base::Status connectLocked(const base::Context& ctx, bool* switched);
  void disconnectLocked();
  void rollback();
  void cancelConnect();
  void handleCoreGone(const base::ContextPtr& session);
  base::ContextPtr newSessionContext();
  void endSession();
  bool sessionIsCurrent(const base::ContextPtr& session);
  base::Status bringUp(const base::Context& ctx, std::string_view profile, Mode mode,
                       bool remote_dns);
  base::Status waitTunReady(const base::Context& ctx);
  std::string tunFailureReason();
  void refreshAfterConnect(const base::Context& ctx);

  // mode.cpp
  base::Status applyRouting(const base::Context& ctx, Routing routing);
  std::optional<core::DNSRelayOptions> coreDNSRelay(bool remote_dns);
  dnsrelay::Config relayConfig();
  void syncRelayState();
  void saveSettings();

  // nodes.cpp
  void applySelection(const base::Context& ctx);
  void reconcileNodes(const std::shared_ptr<const GroupView>& view);
  void cacheNodes(const std::shared_ptr<const GroupView>& view);
  std::shared_ptr<const GroupView> offlineGroup();
  std::string fallBackToAuto();
  bool rememberNode(std::string_view name);
  void forgetNode();
  void switchToAuto(const base::Context& ctx, const GroupView& view, const std::string& gone);
  void testConcurrently(const base::Context& ctx, const std::vector<std::string>& names,
                        size_t limit);
  void applyDelay(const std::string& name, std::optional<int64_t> delay);
  void startCooldown(base::Duration d);
  // Publishes the test flags and the cool-down left; returns the latter.
  int64_t publishTestState();

  // usage.cpp
  void startUsage(const base::ContextPtr& session);
  void watchUsage(const base::ContextPtr& session);
  void finishUsage();

  // verify.cpp
  base::Status verifyConnection(const base::Context& ctx);
  void noteVerifyFailure(const base::Error& err);
  std::string directIP() const;
  void setDirectIP(std::string ip);

  // Account side (login, subscription, access, orders).
  // login.cpp
  bool isAuthFailure(const base::Error& err);
  base::Status completeLogin(std::string_view email, const std::string& auth_data,
                             const std::string& token);
  base::Error handleLoginFailure(std::string_view email, const base::Error& err);
  // Starts loadSessionData on a background task with its own limit, ending
  // any load a previous sign-in started.
  void startSessionLoad();
  void cancelSessionLoad();

  // access.cpp
  // Recomputes Access from the state's figures inside a mutation; a newly
  // blocked value raises AccessPrompt.
  void applyAccess(app::State& s, const SubscriptionView& sub, base::TimePoint now);
  void applyAccess(app::State& s, base::TimePoint now);
  base::Status refreshUsage(const base::Context& ctx);
  void recheckAccessLocally();
  void watchAccess(const base::Context& ctx);
  base::Status ensureAccessForConnect(const base::Context& ctx);
  base::Status fetchConfigAfterRenewal(const base::Context& ctx);

  // subscription.cpp
  bool ensureSubscriptionConfig(const base::Context& ctx, bool subscription_ok,
                                const panel::SubscriptionInfo* sub);
  base::Status fetchAndCacheSubscription(const base::Context& ctx, std::string_view url,
                                         int rounds);
  void refreshAccount(const base::Context& ctx);
  void checkUpdate(const base::Context& ctx);

  // shop.cpp
  base::Result<PurchaseResult> checkout(const base::Context& ctx, const std::string& trade_no,
                                        int64_t method_id);

  // orders.cpp
  void setPendingOrder(const store::PendingOrder& o);
  void rememberMethod(const std::string& trade_no, int64_t method_id);
  void clearPendingOrder(const std::string& trade_no);
  void restorePendingOrder();
  bool adoptOpenOrder(const base::Context& ctx, std::string_view trade_no);
  void startOrderWatch();
  bool checkPendingOrder(const base::Context& ctx);
  void completePurchase(const std::string& trade_no, panel::OrderStatus status);
  void refreshAfterPurchase(const base::Context& ctx, bool activating);
  void refreshEntitlement(const base::Context& ctx);

  using ListenerSlot = std::shared_ptr<const Listener>;
  void notify(const app::State& snapshot, const std::vector<ListenerSlot>& listeners) const;
  std::vector<ListenerSlot> listenersLocked() const;
  void unsubscribe(uint64_t id);

  const Deps deps_;
  const logging::Logger log_;
  base::Clock* const clock_;

  mutable std::shared_mutex state_mu_;
  app::State state_;
  std::vector<ListenerSlot> listeners_;  // an unsubscribed slot stays, empty
  uint64_t next_id_ = 0;
  uint64_t revision_ = 0;
  std::map<uint64_t, size_t> ids_;  // subscription number -> slot

  std::mutex op_mu_;
  std::atomic<bool> closing_{false};  // read under op_mu_ by Connect

  mutable std::shared_mutex session_mu_;
  std::shared_ptr<panel::Client> panel_;
  store::Credentials creds_;
  endpoint::Endpoints endpoints_;
  std::string last_direct_ip_;

  std::mutex conn_mu_;
  std::function<void()> conn_cancel_;

  testState tests_;
  shopState shop_;
  usageTracker usage_;
  sessionCtl sess_;
  std::once_flag watch_once_;

  // The session load a sign-in started (cancelled by the next sign-in or a
  // sign-out, so a stale load never publishes over a newer session).
  std::mutex load_mu_;
  base::ContextPtr session_load_;

  // Raised each time a connect starts bringing a core up; a direct exit
  // address lookup that saw it change may have left through the core.
  std::atomic<uint64_t> connect_gen_{0};

  // Last member: destroyed first, so every task has ended before the fields
  // it touches go away.
  base::TaskGroup tasks_;
};

template <typename Change>
void App::mutate(Change&& change) {
  std::unique_lock lock(state_mu_);
  std::forward<Change>(change)(state_);
  state_.Revision = ++revision_;
  app::State snapshot = state_;
  std::vector<ListenerSlot> listeners = listenersLocked();
  lock.unlock();
  notify(snapshot, listeners);
}

}  // namespace velquora::app
