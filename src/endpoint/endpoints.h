// The resolved service endpoints: panel hosts, alternative subscription
// hosts, a notice, update information and an optional DNS relay. The same
// record is the content of the cache file "endpoints.json".
//
// Plain values plus their JSON form and the ordering of subscription download
// URLs; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velquora::endpoint {

struct UpdateInfo {
  std::string Version;
  int64_t VersionCode = 0;
  std::string URL;
  bool Force = false;
  std::string Note;

  bool operator==(const UpdateInfo&) const = default;
};

// A SOCKS5 relay that the core's DNS goes through (remote DNS).
struct DNSRelayInfo {
  std::string Server;
  int Port = 0;
  std::string User;  // secret
  std::string Pass;  // secret
  std::string DNS;   // "host:port" the relay is to reach

  bool operator==(const DNSRelayInfo&) const = default;
};

struct Endpoints {
  std::vector<std::string> APIHosts;  // panel base URLs, in distributed order
  std::vector<std::string> SubHosts;  // alternative subscription hosts
  std::string Notice;
  std::optional<UpdateInfo> Update;
  std::optional<DNSRelayInfo> DNSRelay;
  int64_t IssuedAt = 0;

  // The URLs to try for a profile download: the panel's URL S moved onto each
  // subscription host (in random order), then S itself, without duplicates.
  std::vector<std::string> SubscribeURLCandidates(std::string_view subscribe_url) const;

  bool operator==(const Endpoints&) const = default;
};

// Compact JSON with the cache file's keys (empty optional fields omitted).
std::string EncodeEndpoints(const Endpoints& e);
base::Result<Endpoints> DecodeEndpoints(std::string_view json_text);

// Where a Result came from.
inline constexpr std::string_view kSourceRemote = "remote";
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceFallback = "fallback";

struct Result {
  endpoint::Endpoints Endpoints;
  std::string Source;  // kSourceRemote, kSourceCache or kSourceFallback
};

}  // namespace velquora::endpoint
