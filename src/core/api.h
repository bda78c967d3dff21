// API: the client of the running proxy core's REST controller.
//
// Reads the core's live settings, switches the routing mode, finds the main
// selector group and its nodes, selects nodes, runs delay tests and reads
// the connection table. Talks only to 127.0.0.1 at the port and with the
// secret the supervisor chose (SetEndpoint); with no endpoint every operation
// fails fast with ErrNotRunning() and sends nothing. Safe for concurrent use;
// delay tests run on their own 30-second client so they never hold up the
// 5-second one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/errors.h"
#include "logging/logging.h"
#include "net/http_client.h"

namespace velquora::core {

using Mode = std::string;  // "rule" or "global"

struct TUN {
  bool Enable = false;
  std::string Device;
  std::string Stack;
};

struct Configs {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t MixedPort = 0;
  std::string Mode;
  core::TUN TUN;
};

struct Node {
  std::string Name;
  std::string Type;
  std::optional<int64_t> DelayMs;
  bool Alive = true;
  // For a member that is itself a group (an automatic one): the node it
  // uses now; empty for a plain node.
  std::string Now;
  bool Usable() const { return Alive && (!DelayMs || *DelayMs > 0); }
};

struct Group {
  std::string Name;
  std::string Now;
  std::vector<Node> Nodes;
};

struct Connection {
  std::string ID;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Node;  // first entry of the chain; empty when the chain is empty
  // The outbounds the connection went through, the node first and the group
  // the rule named last ("香港 01", "自动选择", "节点选择").
  std::vector<std::string> Chains;
  bool Proxied() const;
};

struct Connections {
  int64_t UploadTotal = 0;
  int64_t DownloadTotal = 0;
  std::vector<Connection> Items;
};

class API {
 public:
  // `test_url` is the plain-HTTP connectivity check the core fetches for a
  // delay test (path "/generate_204"); `log` defaults to the process logger.
  explicit API(std::string test_url, std::optional<logging::Logger> log = std::nullopt);

  void SetEndpoint(int port, const std::string& secret);
  void Clear();

  base::Result<Configs> GetConfigs(const base::Context& ctx);
  base::Status SetMode(const base::Context& ctx, const Mode& mode);
  // The main selector group, or nullopt when the core has none.
  base::Result<std::optional<Group>> MainGroup(const base::Context& ctx);
  base::Status Select(const base::Context& ctx, const std::string& group, const std::string& node);
  base::Status BindGlobalTo(const base::Context& ctx, const std::string& node);
  // Delay in milliseconds, or nullopt on any failure (never an error).
  std::optional<int64_t> Delay(const base::Context& ctx, const std::string& node,
                               base::Duration timeout);
  base::Result<core::Connections> GetConnections(const base::Context& ctx);

 private:
  base::Result<std::string> Call(const base::Context& ctx, net::HTTPClient& client,
                                 const std::string& method, const std::string& path,
                                 const std::string& body);

  std::string test_url_;
  logging::Logger log_;
  std::unique_ptr<net::HTTPClient> http_;
  std::unique_ptr<net::HTTPClient> slow_http_;
  std::shared_mutex mu_;
  int port_ = 0;
  std::string secret_;
};

// Pure pieces, exposed for tests and fuzzing.
base::Result<std::optional<Group>> ParseMainGroup(std::string_view proxies_json);
base::Result<core::Connections> ParseConnections(std::string_view json);
base::Result<Configs> ParseConfigs(std::string_view json);
// One path segment / one query value, percent-escaped.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace velquora::core
