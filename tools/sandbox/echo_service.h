// EchoService: the sandbox's IP-echo web service. It answers in each of the
// four shapes the exit-address prober understands, and instead of the
// caller's real loopback address it reports a public-looking address from
// the documentation ranges (192.0.2.x, 198.51.100.x, 203.0.113.x) with a
// country: every loopback source address stands for one place, so traffic
// that leaves through a relay bound to 127.0.0.3 is "seen" in another country
// than the direct path from 127.0.0.1.
//
// Paths (GET):
//   /status-location     {"ret":"ok","data":{"ip":…,"location":[Chinese country, city]}}
//   /ip                  {"ip":…}
//   /ip-success-country  {"ip":…,"success":true,"country":English name}
//   /ip-country          {"ip":…,"country":two-letter code}
// Listens on a loopback address only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpserver/http_server.h"
#include "netcheck/prober.h"

namespace velquora::sandbox {

// Where a loopback source address appears to be.
struct EchoIdentity {
  std::string ip;       // documentation-range address
  std::string code;     // "HK"
  std::string english;  // "Hong Kong"
  std::string chinese;  // "香港"
  std::string city;     // Chinese city name
};

// The identity of a caller; 127.0.0.1 (the direct path) has its own. Any
// address that is not 127.x.y.z maps to the direct identity.
EchoIdentity IdentityFor(std::string_view loopback_ip);

struct EchoOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
};

class EchoService {
 public:
  static base::Result<std::unique_ptr<EchoService>> Start(EchoOptions options = {});
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  void Stop();
  uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:PORT".
  std::string URL() const { return server_->URL(); }

  // Provider lists for the prober, pointing here: the direct list
  // (status-and-location, ip-success-country, ip-only) and the list used
  // through the proxy (ip-success-country, ip-country, ip-only).
  std::vector<netcheck::Provider> DirectProviders() const;
  std::vector<netcheck::Provider> ProxyProviders() const;

 private:
  EchoService() = default;
  std::unique_ptr<httpserver::Server> server_;
};

// The answer body of one shape's path for an identity; empty for an unknown
// path.
std::string EchoBody(std::string_view path, const EchoIdentity& id);

}  // namespace velquora::sandbox
