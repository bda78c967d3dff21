// Fakes for the bridge and tray tests: a window whose "UI thread" is a
// worker draining a queue, a page reply that can be waited on, and an App
// that records each operation, can be held inside it and can fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/errors.h"
#include "base/clock.h"
#include "ui/app_port.h"
#include "ui/window.h"

namespace velquora::ui::testing {

// Holds one settlement that a test can wait for from another thread.
class FakeReply : public Reply {
 public:
  void Resolve(std::string json) override { Set(true, std::move(json)); }
  void Reject(std::string text) override { Set(false, std::move(text)); }

  // The settlement: {resolved, value JSON or error text}; nullopt when none
  // came within the (real-time, fail-safe) limit.
  std::optional<std::pair<bool, std::string>> Wait(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate covers a settlement that came before the wait began. On timeout result_ is
    // still empty, and that is what the caller gets.
    cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }
  // Answers at once, for checking that a reply is still open while an operation is held.
  bool Settled() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

 private:
  void Set(bool ok, std::string v) {
    std::lock_guard lock(mu_);
    // The first settlement stands: Resolve("1") followed by Reject("x") leaves {true, "1"}.
    if (!result_) result_ = std::make_pair(ok, std::move(v));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<bool, std::string>> result_;
};

// Jobs run one at a time, in the order queued, on a thread that starts with the object. mu_ guards
// the queue, the bindings and the recorded scripts, and is never held while a job runs.
class FakeWindow : public Window {
 public:
  FakeWindow() : ui_([this] { Loop(); }) {}
  // Loop leaves only when the queue is empty, so jobs queued before this point still run before
  // the join returns. A job blocked in a held FakeApp operation therefore blocks the destructor
  // too; release the hold first.
  ~FakeWindow() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }

  void Show(std::string) override { shows++; }
  void Hide() override {}
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  base::Status Bind(std::string name, BoundFunction fn) override {
    // Lets a test make one binding fail by its name. refuse_ is read without the lock, so set it
    // before binding starts.
    if (name == refuse_) return base::Fail(base::Errorf("ui: 绑定 {} 失败: {}", name, "refused"));
    std::lock_guard lock(mu_);
    bound_[name] = std::move(fn);
    return base::Ok();
  }
  void AddInitScript(std::string script) override {
    std::lock_guard lock(mu_);
    init_scripts_.push_back(std::move(script));
  }
  // Scripts are only recorded, never run; tests read them back through Evals, Pushes and Toasts.
  void Eval(std::string script) override {
    std::lock_guard lock(mu_);
    evals_.push_back(std::move(script));
  }
  void SetHTML(std::string) override {}
  void Run() override {}
  void Quit() override {}
  void Destroy() override {}
  void SetOnClose(std::function<bool()>) override {}
  void OnShutdown(std::function<void()>) override {}
  void SetOpenURL(std::function<base::Status(const std::string&)>) override {}
  void SetHideToTray(bool on) override { hide_to_tray = on; }

  // Calls a bound function on the UI thread, as the page does.
  std::shared_ptr<FakeReply> Call(const std::string& name, nlohmann::json args) {
    auto reply = std::make_shared<FakeReply>();
    // The job may run after Call has returned, so name, args and reply are captured by value.
    Dispatch([this, name, args, reply] {
      // The function is copied out under the lock and called after its release: it may call
      // Dispatch or Eval, which take the same non-recursive mutex.
      BoundFunction fn;
      {
        std::lock_guard lock(mu_);
        // at() throws for a name that was never bound, and an exception leaving the UI thread ends
        // the process, so bind before calling.
        fn = bound_.at(name);
      }
      fn(args, reply);
    });
    return reply;
  }
  // Waits until everything queued so far has run.
  void Flush() {
    // A marker job at the back of the queue: once it settles, everything ahead of it has run. Jobs
    // that those jobs queue in turn may land behind it and are not covered. Called on the UI
    // thread, it would block the very loop it waits for until Wait's limit passes.
    auto done = std::make_shared<FakeReply>();
    Dispatch([done] { done->Resolve("null"); });
    done->Wait();
  }

  // Names come out sorted, as the map keeps them, not in binding order.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, fn] : bound_) out.push_back(name);
    return out;
  }
  std::vector<std::string> InitScripts() {
    std::lock_guard lock(mu_);
    return init_scripts_;
  }
  std::vector<std::string> Evals() {
    std::lock_guard lock(mu_);
    return evals_;
  }
  std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    // Evals takes the lock and returns a copy, so this function must not hold mu_ itself, and the
    // UI thread can go on adding scripts during the filtering.
    for (const auto& e : Evals()) {
      if (e.starts_with("window.__onToast")) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Pushes() {
    std::vector<std::string> out;
    for (const auto& e : Evals()) {
      if (e.starts_with("window.__onState")) out.push_back(e);
    }
    return out;
  }
  std::thread::id UIThread() const { return ui_.get_id(); }

  std::string refuse_;
  std::atomic<int> shows{0};
  std::atomic<bool> hide_to_tray{true};

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // The wait ended with nothing queued, so it was stop_ that ended it.
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Released while the job runs, so that it can queue further jobs or record scripts.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::map<std::string, BoundFunction> bound_;
  std::vector<std::string> init_scripts_;
  std::vector<std::string> evals_;
  // Declared last so that the mutex, queue and flags exist before Loop starts using them.
  std::thread ui_;
};

// Records every operation with its decoded arguments and its deadline.
class FakeApp : public AppPort {
 public:
  struct Record {
    std::string op;
    std::vector<std::string> args;
    // Empty when the operation takes no context or its context has no deadline.
    std::optional<base::TimePoint> deadline;
  };

  // State and its notifications.
  app::State State() const override {
    std::lock_guard lock(state_mu_);
    return state_;
  }
  std::function<void()> Subscribe(std::function<void(app::State)> listener) override {
    std::lock_guard lock(state_mu_);
    listeners_.push_back(std::move(listener));
    // Unsubscribing does nothing: a listener stays for the life of the fake, so whatever it
    // captures must outlive the last Publish.
    return [] {};
  }
  // Changes the state as App does: under the lock, listeners outside it.
  void Publish(const std::function<void(app::State&)>& change) {
    // Listeners run on a copy, outside the lock, so they may call State or Subscribe. Two threads
    // publishing at once can thus deliver their snapshots out of order, the case StateRelay exists
    // for.
    std::vector<std::function<void(app::State)>> listeners;
    app::State snapshot;
    {
      std::lock_guard lock(state_mu_);
      // Runs with state_mu_ held, so change must not call State, Subscribe or Publish.
      change(state_);
      snapshot = state_;
      listeners = listeners_;
    }
    for (auto& l : listeners) l(snapshot);
  }

  // Operations block here while Hold is on.
  void Hold(bool on) {
    // A held operation waits without a limit, so a test that turns this on must turn it off again.
    // Turning it on does not affect operations that are already past the wait.
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits until n operations have started.
  bool WaitRecords(size_t n) {
    std::unique_lock lock(mu_);
    // n counts from construction, not from the previous call. Operations are recorded before they
    // block, so this also works while Hold is on; false means the limit passed first.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= n; });
  }

  // Once set, operations that can fail return this error until it is cleared. Those returning void
  // still record their call but drop the error.
  std::optional<base::Error> fail;
  // The shared answer of Purchase, PayPendingOrder and ResumeOrder.
  PurchaseResult purchase{"T100", "", false};
  std::vector<OrderView> orders;

  base::Status Connect(const base::Context& c) override { return Op(c, "Connect", {}); }
  // There is no context to pass, so nullptr selects the pointer overload of Op and the record has
  // no deadline.
  void Disconnect() override { (void)Op(nullptr, "Disconnect", {}); }
  base::Status Login(const base::Context& c, const std::string& e, const std::string& p) override {
    return Op(c, "Login", {e, p});
  }
  base::Status Register(const base::Context& c, const std::string& e, const std::string& p,
                        const std::string& code, const std::string& invite) override {
    return Op(c, "Register", {e, p, code, invite});
  }
  base::Status SendEmailVerify(const base::Context& c, const std::string& e) override {
    return Op(c, "SendEmailVerify", {e});
  }
  base::Status ForgetPassword(const base::Context& c, const std::string& e, const std::string& code,
                              const std::string& p) override {
    return Op(c, "ForgetPassword", {e, code, p});
  }
  void Logout() override { (void)Op(nullptr, "Logout", {}); }
  LockoutView LoginStateFor(const std::string& e) override {
    (void)Op(nullptr, "LoginStateFor", {e}, false);
    return LockoutView{false, 0, 3, true, "还可以再试 3 次"};
  }
  base::Status SelectNode(const base::Context& c, const std::string& n) override {
    return Op(c, "SelectNode", {n});
  }
  base::Status TestAllNodes(const base::Context& c) override { return Op(c, "TestAllNodes", {}); }
  base::Status TestNode(const base::Context& c, const std::string& n) override {
    return Op(c, "TestNode", {n});
  }
  base::Status RefreshNodes(const base::Context& c) override { return Op(c, "RefreshNodes", {}); }
  void RefreshExitIP(const base::Context& c) override { (void)Op(c, "RefreshExitIP", {}); }
  base::Status RefreshSubscription(const base::Context& c) override {
    return Op(c, "RefreshSubscription", {});
  }
  base::Status SetMode(const base::Context& c, const std::string& m) override {
    return Op(c, "SetMode", {m});
  }
  base::Status SetRouting(const base::Context& c, const std::string& r) override {
    return Op(c, "SetRouting", {r});
  }
  base::Status SetRemoteDNS(const base::Context& c, bool on) override {
    return Op(c, "SetRemoteDNS", {on ? "true" : "false"});
  }
  base::Result<int64_t> TestRemoteDNS(const base::Context& c) override {
    if (auto st = Op(c, "TestRemoteDNS", {}); !st) return base::Fail(st.error());
    return 42;
  }
  base::Result<app::Access> RecheckAccess(const base::Context& c) override {
    if (auto st = Op(c, "RecheckAccess", {}); !st) return base::Fail(st.error());
    return app::Access::Expired;
  }
  base::Result<ShopView> LoadShop(const base::Context& c) override {
    if (auto st = Op(c, "LoadShop", {}); !st) return base::Fail(st.error());
    ShopView shop;
    // One above 2^53, which a double cannot hold: a path that turns it into one yields
    // 9007199254740992 and is noticed.
    shop.BalanceCents = 9007199254740993;
    shop.Methods.push_back({7, "支付宝"});
    return shop;
  }
  base::Result<PurchaseResult> Purchase(const base::Context& c, int64_t plan,
                                        const std::string& cycle, int64_t method) override {
    // Numbers are recorded as decimal text: plan 7, cycle "month" and method 2 give {"7", "month",
    // "2"}.
    if (auto st = Op(c, "Purchase", {std::to_string(plan), cycle, std::to_string(method)}); !st) {
      return base::Fail(st.error());
    }
    return purchase;
  }
  base::Result<PurchaseResult> PayPendingOrder(const base::Context& c, int64_t method) override {
    if (auto st = Op(c, "PayPendingOrder", {std::to_string(method)}); !st) {
      return base::Fail(st.error());
    }
    return purchase;
  }
  base::Result<PurchaseResult> ResumeOrder(const base::Context& c, const std::string& trade,
                                           int64_t method) override {
    if (auto st = Op(c, "ResumeOrder", {trade, std::to_string(method)}); !st) {
      return base::Fail(st.error());
    }
    return purchase;
  }
  void CheckOrder(const base::Context& c) override { (void)Op(c, "CheckOrder", {}); }
  base::Status CancelOrder(const base::Context& c, const std::string& t) override {
    return Op(c, "CancelOrder", {t});
  }
  base::Result<std::vector<OrderView>> Orders(const base::Context& c) override {
    if (auto st = Op(c, "Orders", {}); !st) return base::Fail(st.error());
    return orders;
  }
  base::Result<std::string> RedeemGiftCard(const base::Context& c, const std::string& code) override {
    if (auto st = Op(c, "RedeemGiftCard", {code}); !st) return base::Fail(st.error());
    return std::string("已充值 10 元");
  }
  std::vector<TrafficRecordView> TrafficHistory() override {
    (void)Op(nullptr, "TrafficHistory", {}, false);
    return {};
  }
  void ClearTrafficHistory() override { (void)Op(nullptr, "ClearTrafficHistory", {}, false); }

 private:
  // The common path of the operations: record, announce, block while held, then answer. fail is
  // read after the hold ends, so a test can hold an operation, wait for its record, set fail and
  // release it to see that call fail.
  base::Status Op(const base::Context* ctx, std::string op, std::vector<std::string> args,
                  bool can_fail = true) {
    std::unique_lock lock(mu_);
    records_.push_back({std::move(op), std::move(args), ctx ? ctx->Deadline() : std::nullopt});
    // WaitRecords and held operations share cv_, so waking a single waiter could pick the wrong
    // one.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (can_fail && fail) return base::Fail(*fail);
    return base::Ok();
  }
  base::Status Op(const base::Context& ctx, std::string op, std::vector<std::string> args) {
    return Op(&ctx, std::move(op), std::move(args));
  }

  // Guards state_ and listeners_, while mu_ guards the records and the hold. No function takes
  // both, so there is no lock order to keep.
  mutable std::mutex state_mu_;
  app::State state_;
  std::vector<std::function<void(app::State)>> listeners_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<Record> records_;
};

}  // namespace velquora::ui::testing
