// Prober: finds the public IP address the computer's traffic leaves from, and
// its country, by asking public IP-echo web services - directly, or through
// the local proxy core's mixed port.
//
// The session orchestrator uses it to show the exit address and to check after
// a connect that traffic really leaves through the node. Owns nothing between
// calls: every probe builds its own HTTP client (no connection is shared with
// another probe, and the system proxy settings are never used), tries the
// providers one after the other under one 8-second limit, and reports only the
// final failure; single provider failures are debug log lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace velquora::netcheck {

struct IPInfo {
  std::string IP;
  // A Chinese country name when known, else the provider's own text.
  std::string Country;

  // The IP is not blank.
  bool Valid() const;
  // "IP · Country", or the IP alone when the country is blank.
  std::string Display() const;
};

// Parses one provider's answer; nullopt when it is rejected.
using Parser = std::function<std::optional<IPInfo>(std::string_view body)>;

struct Provider {
  std::string name;  // used in messages
  std::string url;
  Parser parse;
};

// The four answer shapes.
// {"ret":"ok","data":{"ip":…,"location":[country, …]}}; country not localised.
std::optional<IPInfo> ParseStatusAndLocation(std::string_view body);
// {"ip":…}
std::optional<IPInfo> ParseIPOnly(std::string_view body);
// {"ip":…,"success":true|false|absent,"country":…}
std::optional<IPInfo> ParseIPSuccessCountry(std::string_view body);
// {"ip":…,"country":…}
std::optional<IPInfo> ParseIPCountry(std::string_view body);

// A Chinese name for common country codes and English names; other texts
// come back trimmed.
std::string LocalizeCountry(std::string_view country);

// The provider lists of the product: without a proxy, and through one.
std::vector<Provider> DirectProviders();
std::vector<Provider> ProxyProviders();

// Providers from "shape=url" pieces separated by commas, the form of the
// probe-providers build setting that points sandbox builds at local IP-echo
// services. Shapes: "status-and-location", "ip-only", "ip-success-country",
// "ip-country". A piece with an unknown shape or without a URL is skipped;
// each provider is named after its URL.
std::vector<Provider> ProvidersFromSetting(std::string_view text);

class Prober {
 public:
  // override_providers replaces both lists (tests and the sandbox build; empty
  // in the product). The clock bounds each probe's 8 seconds.
  explicit Prober(std::optional<logging::Logger> log = std::nullopt,
                  std::vector<Provider> override_providers = {},
                  base::Clock& clock = base::SystemClock());

  // Port below 1: directly; otherwise through the HTTP proxy at
  // 127.0.0.1:port. Safe to call from several tasks at once.
  base::Result<IPInfo> Probe(const base::Context& ctx, int port) const;

 private:
  std::vector<Provider> override_;
  logging::Logger log_;
  base::Clock& clock_;
};

}  // namespace velquora::netcheck
