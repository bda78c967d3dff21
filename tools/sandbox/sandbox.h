// Sandbox: every piece of the operator's infrastructure on one machine, wired
// together - the panel (HTTPS, on two addresses), the pages server (payment
// page, e-mail outbox, connectivity check), the node relays and a dead node,
// the IP-echo service, the DNS relay in front of a DNS responder, and the
// encrypted endpoint distribution file on two HTTPS sources.
//
// Fixed loopback ports (so that the client's build settings can name them),
// all moved together by port_base; port_base 0 lets the system pick every
// port (tests). Offsets from the base (default 18000):
//   +53   DNS responder (TCP and UDP)        +80   pages (plain HTTP)
//   +81   IP-echo service (plain HTTP)       +90   DNS relay (SOCKS5, user+password)
//   +101..+104  SOCKS5 nodes (+102, +104 with user+password)
//   +105  HTTP CONNECT node                  +109  dead node (nothing listens)
//   +443, +446  endpoint file sources (HTTPS)
//   +444  panel (HTTPS)                      +445  the panel's second address
// Everything listens on 127.0.0.1 only; nodes leave from 127.0.0.2 upwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/http_server.h"
#include "sandbox/dns_responder.h"
#include "sandbox/echo_service.h"
#include "sandbox/panel.h"
#include "sandbox/relay.h"
#include "sandbox/tls.h"

namespace velquora::sandbox {

inline constexpr int kDefaultPortBase = 18000;

struct SandboxOptions {
  int port_base = kDefaultPortBase;  // 0: every port picked by the system
  // Keeps the CA and server certificate (made on first start).
  std::filesystem::path state_dir;
  // The panel's accounts and orders; empty: in memory only.
  std::string state_file;
  // The endpoint key as the client is built with it; empty: this build's key.
  std::string key_text;
  // The DNS relay's credentials; empty: those of this build's relay setting.
  std::string dns_relay_user;
  std::string dns_relay_password;
  // The packages the update notice's download page offers (the output
  // folder of scripts/package); empty or missing: none.
  std::filesystem::path packages_dir;
  // Console lines (e-mail codes); nullptr: dropped.
  std::function<void(const std::string&)> announce;
};

// One node of the profile.
struct NodeInfo {
  std::string name;
  std::string type;  // "socks5" or "http"
  uint16_t port = 0;
  std::string exit_address;  // empty for the dead node
  std::string user;
  std::string password;
};

class Sandbox {
 public:
  static base::Result<std::unique_ptr<Sandbox>> Start(SandboxOptions options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Stops every piece and joins its threads; the destructor calls it.
  void Stop();

  Panel& panel() { return *panel_; }
  EchoService& echo() { return *echo_; }
  DNSResponder& dns() { return *dns_; }
  const std::vector<NodeInfo>& nodes() const { return nodes_; }
  const std::vector<std::unique_ptr<Relay>>& relays() const { return relays_; }
  const TLSFiles& tls() const { return tls_; }

  std::string PanelURL() const;        // "https://127.0.0.1:P"
  std::string PanelURL2() const;       // the second address
  std::string PagesURL() const;        // "http://127.0.0.1:P"
  std::string ConnectivityURL() const;  // PagesURL() + "/generate_204"
  std::vector<std::string> EndpointSourceURLs() const;
  uint16_t DNSRelayPort() const { return dns_relay_->port(); }
  std::string DNSRelayUser() const { return dns_relay_user_; }
  std::string DNSRelayPassword() const { return dns_relay_password_; }
  // The profile every account downloads.
  const std::string& Profile() const { return profile_; }
  // The endpoint distribution file served by the sources.
  std::string DistributionFile() const;

  // Switches one endpoint source (0 or 1) off (it answers 404) or on.
  void SetSourceEnabled(size_t index, bool enabled);

  // The printed summary: addresses, demo accounts, where e-mails and
  // payments appear.
  std::string Summary() const;

 private:
  explicit Sandbox(SandboxOptions options) : options_(std::move(options)) {}
  uint16_t Port(int offset) const;
  base::Status StartRelays();
  base::Status StartPages();
  base::Status StartSources();
  std::string MakeProfile() const;

  SandboxOptions options_;
  TLSFiles tls_;
  std::string dns_relay_user_;
  std::string dns_relay_password_;
  std::unique_ptr<httpserver::Server> pages_;
  std::unique_ptr<EchoService> echo_;
  std::unique_ptr<DNSResponder> dns_;
  std::unique_ptr<Relay> dns_relay_;
  std::vector<std::unique_ptr<Relay>> relays_;
  std::vector<NodeInfo> nodes_;
  std::unique_ptr<Panel> panel_;
  std::atomic<Panel*> live_panel_{nullptr};  // set once the panel is up, for the relays
  std::unique_ptr<Relay> panel2_;
  std::vector<std::unique_ptr<httpserver::Server>> sources_;
  std::atomic<bool> source_enabled_[2] = {true, true};
  std::string profile_;
  std::string distribution_;
};

// The command line of velquora-sandbox:
//   velquora-sandbox [--port-base N] [--state FILE] [--state-dir DIR]
//                    [--key-file PATH]
// The state directory defaults to the one whose CA this build's client
// trusts (the VQ_SANDBOX_DIR build setting).
// Starts the sandbox, prints its summary, calls wait (which returns when the
// program should end) and stops it; returns the exit status.
int RunSandbox(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<void()>& wait);

}  // namespace velquora::sandbox
