// The stand-in core's configuration: the keys of a proxy profile that it
// understands, read from YAML text, and the checks that `-t` runs.
//
// Called by main (load and test) and by the engine (which builds its nodes,
// groups and rules from it). It never opens sockets; the check of listener
// ports is main's business.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velquora::standin {

struct ProxyDef {
  std::string name;
  std::string type;  // as written: socks5, http, ss, vmess, ...
  std::string server;
  int port = 0;
  std::string username;
  std::string password;
};

struct GroupDef {
  std::string name;
  std::string type;  // select, url-test, fallback, load-balance
  std::vector<std::string> proxies;
  std::string url;
  int interval_s = 300;
  int timeout_ms = 5000;
  int tolerance_ms = 0;
};

struct RuleDef {
  std::string type;  // upper case: DOMAIN, DOMAIN-SUFFIX, ..., MATCH
  std::string payload;
  std::string target;
  bool no_resolve = false;
  std::string text;  // the rule as written, for messages
};

struct TUNConfig {
  bool enable = false;
  std::string device;
  std::string stack = "gvisor";
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
};

struct DNSConfig {
  bool present = false;
  bool enable = false;
  std::vector<std::string> nameserver;
  std::vector<std::string> proxy_server_nameserver;
};

struct Config {
  std::string external_controller;
  std::string secret;
  int mixed_port = 0;
  int port = 0;
  int socks_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string mode = "rule";
  std::string log_level = "info";
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<RuleDef> rules;
  TUNConfig tun;
  DNSConfig dns;
};

// Reads the YAML text. Fails only when the text is not YAML or its top level
// is not a mapping; keys of the wrong kind become problems for Check.
base::Result<Config> ParseConfig(std::string_view yaml_text, std::vector<std::string>* problems);

// Everything that makes the configuration unusable, in the order found: each
// entry is one line for the log. Empty when usable.
std::vector<std::string> CheckConfig(const Config& cfg);

// Names of the built-in outbounds every configuration has.
bool IsBuiltinOutbound(std::string_view name);

// "DIRECT", "REJECT" and the other fixed types as /proxies reports them;
// proxy types written in a profile become their display form ("Socks5").
std::string ProxyTypeName(std::string_view type);
std::string GroupTypeName(std::string_view type);

// Parses a rule line "TYPE,payload,target[,option]".
base::Result<RuleDef> ParseRule(std::string_view line);

}  // namespace velquora::standin
