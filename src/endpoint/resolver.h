// Resolver: finds the current panel hosts. Downloads the encrypted
// distribution file from every configured source at once, keeps the newest
// genuine one (by issue stamp), caches it in "endpoints.json", and falls back
// to the cache and then to the build-time hosts. Also picks the panel host to
// use at start-up.
//
// Called once per run by the orchestrator's start-up. Resolve never fails and
// never logs the key; it never uses the system proxy or the branded user
// agent (object storage must not learn which client asks).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "endpoint/endpoints.h"
#include "logging/logging.h"
#include "net/http_client.h"

namespace velquora::endpoint {

struct ResolverOptions {
  // Empty: direct connections with a per-source time-out of 12 s (6 s with
  // two or more sources) and no keep-alive.
  std::shared_ptr<net::HTTPClient> http;
  // Empty: logging::ForComponent("endpoint").
  std::optional<logging::Logger> logger;
};

// The transport used when ResolverOptions::http is empty.
net::ClientOptions DefaultResolverTransport(size_t source_count);

class Resolver {
 public:
  // cache_dir "" disables the cache.
  Resolver(std::vector<std::string> sources, std::vector<std::string> fallback_hosts,
           std::string_view key, std::string_view fingerprint, const std::string& cache_dir,
           ResolverOptions options = {});

  endpoint::Result Resolve(const base::Context& ctx);

  // The cache file's path ("" when disabled).
  const std::string& CachePath() const { return cache_path_; }

 private:
  std::optional<Endpoints> fetch(const base::Context& ctx, const std::string& source);
  void saveCache(const Endpoints& e);
  std::optional<Endpoints> loadCache();

  std::vector<std::string> sources_;
  std::vector<std::string> fallback_hosts_;
  std::string key_;
  std::string cache_path_;
  std::shared_ptr<net::HTTPClient> http_;
  logging::Logger log_;
};

using HostProbe = std::function<bool(const base::Context& ctx, const std::string& host)>;

// Probes the hosts in order and returns the first that answers, with true;
// otherwise (or once ctx is done) the first host with false. An empty list
// gives "" and false.
std::pair<std::string, bool> SelectAPIHost(const base::Context& ctx,
                                           const std::vector<std::string>& hosts,
                                           const HostProbe& probe);

}  // namespace velquora::endpoint
