// App: the session orchestrator, one per process, and the thin front the
// process entry, the script bridge, the tray and the diagnostic report call.
// Each operation is handed to the component that owns its concern:
//
//   Connection  connection.h  connect/disconnect, mode, routing, remote DNS,
//                             verification, exit address, core loss; owns the
//                             connect attempts and the connected session
//   NodeList    node_list.h   node list, selection, delay tests, cool-down
//   Account     account.h     sign-in, lockout, session data, access,
//                             profile downloads, update check; owns the panel
//                             client, the endpoints and the account session
//   Shop        shop.h        plans, purchase, pending order and its watch,
//                             orders, gift cards
//   Usage       usage.h       usage of the connected session, history
//
// They share one state store (state_store.h), the Deps and App's task group
// through the Hub (hub.h). Results of asynchronous work are applied through
// the session they belong to (sessions.h).
//
// Lock order (a lock is only ever taken while holding the ones before it):
//   1. Connection::op_mu_        held across a whole Connect or Disconnect
//   2. AccountSession/ConnSession life_mu_ (shared for one Apply)
//   3. the store's file locks    (inside store calls)
//   4. Connection::ip_mu_        (only around publishing ExitIPChecking)
//   5. StateStore::mu_           innermost; never held while calling out
// Connection::attempts_mu_, session_mu_, Account::mu_,
// NodeList::tests_mu_ and Shop::plans_mu_ are leaves: held only to copy or
// replace their fields, never together with another lock. No lock is held
// while a listener runs, and none but op_mu_ across the network or a process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/account.h"
#include "app/connection.h"
#include "app/deps.h"
#include "app/errors.h"
#include "app/hub.h"
#include "app/node_list.h"
#include "app/shop.h"
#include "app/state.h"
#include "app/usage.h"
#include "app/views.h"
#include "base/context.h"

namespace velquora::app {

class App : public std::enable_shared_from_this<App> {
 public:
  // Takes a State by value: each listener gets its own copy of the snapshot.
  using Listener = StateStore::Listener;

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

  // --- Start-up --------------------------------------------------------------
  // From "starting" to a screen the user can act on; every outcome is written
  // to the state.
  void Start(const base::Context& ctx);

  // --- Connection ------------------------------------------------------------
  // Starts the core, takes over the traffic, proves it and reports
  // "connected"; any failure rolls everything back. Success at once when
  // already connected.
  base::Status Connect(const base::Context& ctx);
  // Ends a connection, interrupts a connect in progress and ends every
  // connect still waiting for its turn; never fails.
  void Disconnect();
  // The program is quitting: every Connect from now on (a late tray click, a
  // mode switch's reconnect) is refused, so the clean-up's Disconnect that
  // follows is the last word on the system proxy.
  void BeginClosing();

  // --- Take-over mode, routing, remote DNS -----------------------------------
  base::Status SetMode(const base::Context& ctx, std::string_view mode);
  base::Status SetRouting(const base::Context& ctx, std::string_view routing);
  base::Status SetRemoteDNS(const base::Context& ctx, bool on);
  // The relay's round trip in whole milliseconds (at least 1).
  base::Result<int64_t> TestRemoteDNS(const base::Context& ctx);

  // --- Nodes -----------------------------------------------------------------
  base::Status RefreshNodes(const base::Context& ctx);
  base::Status SelectNode(const base::Context& ctx, std::string_view name);
  base::Status TestAllNodes(const base::Context& ctx);
  base::Status TestNode(const base::Context& ctx, std::string_view name);

  // --- Usage -----------------------------------------------------------------
  std::vector<TrafficRecordView> TrafficHistory();
  void ClearTrafficHistory();

  // --- Exit address ----------------------------------------------------------
  // Looks the exit address up (through the core when connected) and shows it.
  void RefreshExitIP(const base::Context& ctx);

  // --- Account access --------------------------------------------------------
  // Asks the panel again after the user paid or renewed elsewhere.
  base::Result<Access> RecheckAccess(const base::Context& ctx);

  // --- Sign-in, registration, lockout ----------------------------------------
  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view password);
  base::Status Register(const base::Context& ctx, std::string_view email,
                        std::string_view password, std::string_view email_code,
                        std::string_view invite_code);
  base::Status SendEmailVerify(const base::Context& ctx, std::string_view email);
  base::Status ForgetPassword(const base::Context& ctx, std::string_view email,
                              std::string_view email_code, std::string_view new_password);
  void Logout();
  LockoutView LoginStateFor(std::string_view email);

  // --- Subscription profile --------------------------------------------------
  base::Status RefreshSubscription(const base::Context& ctx);

  // --- Shop and purchase -----------------------------------------------------
  base::Result<ShopView> LoadShop(const base::Context& ctx);
  base::Result<PurchaseResult> Purchase(const base::Context& ctx, int64_t plan_id,
                                        std::string_view cycle, int64_t method_id);
  base::Result<PurchaseResult> PayPendingOrder(const base::Context& ctx, int64_t method_id);
  base::Result<PurchaseResult> ResumeOrder(const base::Context& ctx, std::string_view trade_no,
                                           int64_t method_id);

  // --- Orders and gift cards -------------------------------------------------
  void CheckOrder(const base::Context& ctx);
  base::Status CancelOrder(const base::Context& ctx, std::string_view trade_no);
  base::Result<std::vector<OrderView>> Orders(const base::Context& ctx);
  base::Result<std::string> RedeemGiftCard(const base::Context& ctx, std::string_view code);

  // Ends the account session and cancels and joins every background task
  // (watchers, tests, refreshes).
  // The destructor does the same; the process entry calls it after the
  // shutdown's Disconnect.
  void Close();

  ~App();

 private:
  friend class AppTestPeer;

  explicit App(Deps deps);

  bool probeHost(const base::Context& ctx, const std::string& host);

  // First member: built first and destroyed last, so every component can
  // rely on it.
  Hub hub_;
  Usage usage_{hub_};
  NodeList nodes_{hub_};
  Connection conn_{hub_};
  Account account_{hub_};
  Shop shop_{hub_};
};

}  // namespace velquora::app
