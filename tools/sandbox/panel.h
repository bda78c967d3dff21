// Panel: the sandbox's web panel, grown from the fake panel's route table.
//
// Seeds the demo data (accounts in every access state, plans with every
// billing cycle, payment methods, gift cards of both kinds, the version
// record, a notice) and adds what a person trying the client needs: e-mail
// codes that appear on the console and on a local "outbox" page, a local
// payment page whose button marks an order paid, the panel's own lock after
// repeated wrong passwords, faults that tests can switch on, and traffic
// figures that move as bytes flow through the relays.
//
// State lives in memory; with a state file it is loaded at start and written
// atomically after every change, so a demo survives a restart.
#pragma once

#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fakepanel/fake_panel.h"

namespace velquora::sandbox {

inline constexpr const char* kDemoEmail = "demo@velquora.test";
inline constexpr const char* kDemoPassword = "demo123456";

// One demo account as the summary lists it.
struct DemoAccount {
  std::string email;
  std::string password;
  std::string what;  // Chinese description
};
std::vector<DemoAccount> DemoAccounts();

// Faults a test (or the control page) can switch on.
enum class Fault {
  Login500,          // sign-in answers HTTP 500
  LoginStall,        // sign-in never answers (the client's time-out fires)
  LoginTryLater,     // sign-in answers 400 "请求过于频繁，请稍后再试"
  NoUserInfoHeader,  // subscriptions come without subscription-userinfo
};
// "login500", "login-stall", "login-later", "no-userinfo"; nullopt otherwise.
std::optional<Fault> FaultByName(std::string_view name);

struct PanelOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::string cert_file;  // both set: HTTPS
  std::string key_file;
  // Base URL of the plain-HTTP pages server (payment page, outbox); the
  // panel hands out "<pages_url>/pay?trade_no=…" as payment URLs.
  std::string pages_url;
  std::string state_file;  // empty: memory only
  // The profile served to every account (its node list).
  std::string profile;
  std::string notice = "欢迎使用 Velquora 沙盒：这里的一切都在本机运行。";
  // Where e-mail codes are announced (the console).
  std::function<void(const std::string& line)> announce;
};

class Panel {
 public:
  static base::Result<std::unique_ptr<Panel>> Start(PanelOptions options);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  void Stop();
  std::string URL() const { return fake_->URL(); }
  fakepanel::FakePanel& fake() { return *fake_; }

  void SetFault(Fault f, bool on);
  // Refuses subscription downloads with 403 when they arrive with this Host
  // header value ("127.0.0.1:18444"); empty host clears every refusal.
  void RefuseSubscriptionHost(const std::string& host, bool refuse);

  // Adds traffic to every account that has a plan and is signed in through
  // the relays (the sandbox has one machine, so all relay traffic counts for
  // the accounts whose profile was downloaded last).
  void AddTraffic(uint64_t up, uint64_t down);

  // The pages server's routes: "/pay", "/pay/confirm", "/outbox",
  // "/control/fault". Nullopt for other paths.
  std::optional<httpserver::Response> ServePage(const httpserver::Request& req);

  // Writes the state file now (no-op without one).
  base::Status Save();

 private:
  explicit Panel(PanelOptions options) : options_(std::move(options)) {}
  void Seed(fakepanel::State& s);
  void InstallRoutes();
  base::Status Load();

  PanelOptions options_;
  std::unique_ptr<fakepanel::FakePanel> fake_;
  std::mutex mu_;  // guards the fields below; never held while taking the fake's lock
  std::vector<std::string> outbox_;  // newest last
  std::map<std::string, std::pair<int, int64_t>> wrong_passwords_;  // email -> count, locked until
  std::set<Fault> faults_;
  std::set<std::string> refused_hosts_;
  std::string last_token_;  // the account whose profile was downloaded last
  std::mutex save_mu_;
};

// The state file's JSON (accounts, orders, gift cards, counters) and back.
nlohmann::json StateToJSON(const fakepanel::State& s);
base::Status StateFromJSON(const nlohmann::json& j, fakepanel::State& s);

}  // namespace velquora::sandbox
