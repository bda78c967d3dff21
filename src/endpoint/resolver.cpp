#include "endpoint/resolver.h"

#include <filesystem>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/task_group.h"
#include "base/utf8_path.h"
#include "base/url.h"
#include "endpoint/distribution.h"

namespace velquora::endpoint {

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kDrainLimit = 8 << 10;
// Object storage sees a common library's agent, never the branded one.
constexpr const char* kGenericUserAgent = "curl/7.88.1";

}  // namespace

net::ClientOptions DefaultResolverTransport(size_t source_count) {
  // A lone source has no alternative to turn to and gets the longer limit, which caps each phase
  // as well as the whole request.
  base::Duration t = source_count < 2 ? base::seconds(12) : base::seconds(6);
  net::ClientOptions o;
  o.connect_timeout = t;
  o.tls_handshake_timeout = t;
  o.response_header_timeout = t;
  o.request_timeout = t;
  o.keep_alive = false;
  o.proxy = "";
  return o;
}

Resolver::Resolver(std::vector<std::string> sources, std::vector<std::string> fallback_hosts,
                   std::string_view key, std::string_view fingerprint,
                   const std::string& cache_dir, ResolverOptions options)
    : sources_(std::move(sources)),
      fallback_hosts_(std::move(fallback_hosts)),
      http_(std::move(options.http)),
      log_(options.logger ? *options.logger : logging::ForComponent("endpoint")) {
  DerivedKey derived = DeriveKey(key, fingerprint);
  if (derived.fingerprint_error) {
    log_.Error("签名指纹不是合法十六进制，本次不绑定签名", {{"err", *derived.fingerprint_error}});
  }
  key_ = std::move(derived.key);
  if (!cache_dir.empty()) {
    cache_path_ = base::PathUTF8(base::UTF8Path(cache_dir) / "endpoints.json");
  }
  if (!http_) http_ = net::NewClient(DefaultResolverTransport(sources_.size()));
}

endpoint::Result Resolver::Resolve(const base::Context& ctx) {
  // Declared outside the block so that they outlive the tasks, which hold references to them.
  std::mutex mu;
  std::optional<Endpoints> best;
  {
    base::TaskGroup group(ctx);
    for (const auto& source : sources_) {
      group.Start([this, &mu, &best, source](const base::Context& task_ctx) {
        auto got = fetch(task_ctx, source);
        if (!got) return;
        std::lock_guard lock(mu);
        // Strictly newer only: on equal stamps the first to finish stays.
        if (!best || got->IssuedAt > best->IssuedAt) best = std::move(got);
      });
    }
    // After this no task touches best, so the code below reads it without the lock.
    group.Wait();
  }

  if (best) {
    saveCache(*best);
    log_.Info("域名来自 OSS", {{"issued_at", best->IssuedAt},
                               {"api_hosts", best->APIHosts.size()},
                               {"sub_hosts", best->SubHosts.size()}});
    return {std::move(*best), std::string(kSourceRemote)};
  }
  if (auto cached = loadCache()) {
    log_.Warn("所有 OSS 源不可用，改用本地缓存", {{"issued_at", cached->IssuedAt}});
    return {std::move(*cached), std::string(kSourceCache)};
  }
  log_.Warn("本地也没有缓存，退回编译期兜底域名", {{"hosts", fallback_hosts_.size()}});
  Endpoints fallback;
  fallback.APIHosts = fallback_hosts_;
  return {std::move(fallback), std::string(kSourceFallback)};
}

std::optional<Endpoints> Resolver::fetch(const base::Context& ctx, const std::string& source) {
  net::Request req;
  req.method = "GET";
  req.url = source;
  req.headers.Set("Cache-Control", "no-cache");
  req.headers.Set("User-Agent", kGenericUserAgent);
  req.body_limit = kBodyLimit;
  req.drain_limit = kDrainLimit;
  // Checked before the request so that a malformed address gets its own message instead of a
  // transfer failure.
  if (auto u = base::ParseURL(source); !u) {
    log_.Warn("下发源地址无效", {{"source", source}, {"err", u.error()}});
    return std::nullopt;
  }
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    // A body that broke off after the head: the status is judged first, as
    // for a body read whole.
    const auto* broken = resp.error().As<net::TransportError>();
    // For a broken body, status 502 is logged as non-2xx and 200 as a read failure; with no status
    // the request counts as a failed fetch.
    if (broken && broken->status > 0 && (broken->status < 200 || broken->status > 299)) {
      log_.Warn("下发源返回非 2xx", {{"source", source}, {"status", broken->status}});
    } else if (broken && broken->status > 0) {
      log_.Warn("下发源读取失败", {{"source", source}, {"err", resp.error()}});
    } else {
      log_.Warn("下发源拉取失败", {{"source", source}, {"err", resp.error()}});
    }
    return std::nullopt;
  }
  if (resp->status < 200 || resp->status > 299) {
    log_.Warn("下发源返回非 2xx", {{"source", source}, {"status", resp->status}});
    return std::nullopt;
  }
  auto parsed = ParseDistribution(resp->body, key_);
  if (!parsed) {
    std::vector<logging::Attr> attrs{{"source", source}};
    // The parse error brings its own message and attributes; source goes in front to tell which
    // file was bad.
    for (auto& a : parsed.error().attrs) attrs.push_back(std::move(a));
    log_.Log(logging::Level::kWarn, parsed.error().message, attrs);
    return std::nullopt;
  }
  return std::move(*parsed);
}

void Resolver::saveCache(const Endpoints& e) {
  if (cache_path_.empty()) return;
  std::string data = EncodeEndpoints(e);
  // A failed write is only logged; this run still returns the downloaded hosts.
  if (auto s = atomicfile::Write(cache_path_, data, 0600); !s) {
    log_.Warn("缓存写入失败", {{"path", cache_path_}, {"err", s.error()}});
  }
}

std::optional<Endpoints> Resolver::loadCache() {
  if (cache_path_.empty()) return std::nullopt;
  auto data = atomicfile::Read(cache_path_);
  if (!data) {
    // A missing file is normal, for instance on a first run, and stays silent.
    if (!base::Is(data.error(), base::NotExist())) {
      log_.Warn("缓存读取失败", {{"path", cache_path_}, {"err", data.error()}});
    }
    return std::nullopt;
  }
  std::string_view content = *data;
  if (content.size() > 2) content = atomicfile::StripBOM(content);
  auto e = DecodeEndpoints(content);
  if (!e) {
    log_.Warn("缓存内容损坏，忽略", {{"path", cache_path_}, {"err", e.error()}});
    return std::nullopt;
  }
  // A cache without API hosts would shadow the build-time ones, so it counts as absent.
  if (e->APIHosts.empty()) return std::nullopt;
  return std::move(*e);
}

std::pair<std::string, bool> SelectAPIHost(const base::Context& ctx,
                                           const std::vector<std::string>& hosts,
                                           const HostProbe& probe) {
  if (hosts.empty()) return {"", false};
  for (const auto& host : hosts) {
    // Tested before each probe, so a context that is already done yields the first host without
    // any probing.
    if (ctx.Done()) break;
    if (probe(ctx, host)) return {host, true};
  }
  return {hosts.front(), false};
}

}  // namespace velquora::endpoint
