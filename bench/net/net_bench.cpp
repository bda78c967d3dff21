// How quickly a canceled download returns, and what a request costs with and
// without a kept-alive connection, over HTTP and HTTPS. The client promises
// that canceling a Context aborts a transfer within 100 ms; BM_CancelDownload
// measures the time from Cancel() to Do() returning in the middle of a 10 MB
// body. BM_HTTPSGet without keep-alive is what the first panel request of a
// sign-in waits for beyond the network: a TLS handshake and the certificate
// check against as many authorities as a user's machine trusts (the system's
// own, about 150, plus the test server's). system_store:1 is a deployed
// build: the system's hashed certificate directory, read into one store
// for the process; system_store:0 names the same authorities as one bundle
// file, which libcurl reads whole into every new connection (what a build
// did before the shared store, and what a trust file still costs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "base/context.h"
#include "httpserver/http_server.h"
#include "net/http_client.h"

namespace velquora::net {
namespace {

namespace hs = httpserver;
using Clock = std::chrono::steady_clock;

constexpr size_t kDownload = 10 << 20;

// Serves kDownload bytes with a Content-Length; state.range(0) != 0 paces the
// stream (64 KiB per millisecond) like a slow link, 0 sends at full speed.
// Counts the bytes written so a benchmark can cancel mid-body.
struct DownloadServer {
  std::atomic<size_t> written{0};
  std::mutex mu;
  std::condition_variable cv;

  // Blocks until at least n bytes of the current download were written.
  void WaitWritten(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return written >= n; });
  }
  std::unique_ptr<hs::Server> server;

  explicit DownloadServer(bool paced) {
    auto s = hs::Server::Start({}, [this, paced](const hs::Request&) {
      hs::Response resp;
      resp.headers.Set("Content-Length", std::to_string(kDownload));
      resp.stream = [this, paced](hs::Writer& w) {
        const std::string chunk(64 << 10, 'd');
        for (size_t sent = 0; sent < kDownload; sent += chunk.size()) {
          if (!w.Write(chunk)) return;
          {
            std::lock_guard lock(mu);
            written += chunk.size();
          }
          cv.notify_all();
          if (paced && !w.Pause(std::chrono::milliseconds(1))) return;
        }
      };
      return resp;
    });
    if (s) server = std::move(*s);
  }
};

void BM_CancelDownload(benchmark::State& state) {
  DownloadServer srv(state.range(0) != 0);
  if (!srv.server) return state.SkipWithError("server did not start");
  auto client = NewClient({});
  double worst_ms = 0;
  for (auto _ : state) {
    srv.written = 0;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    Request req;
    req.url = srv.server->URL() + "/download";
    req.body_limit = kDownload;
    auto result = std::async(std::launch::async, [&] { return client->Do(*ctx, req); });
    // Cancel once a megabyte is on its way: the transfer is in full flow.
    srv.WaitWritten(1 << 20);
    auto start = Clock::now();
    ctx->Cancel();
    auto r = result.get();
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.has_value() || Classify(r.error()) != ErrorKind::Canceled)
      return state.SkipWithError("the download was not canceled");
    worst_ms = std::max(worst_ms, elapsed * 1000);
    state.SetIterationTime(elapsed);
  }
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_CancelDownload)->ArgName("paced")->Arg(0)->Arg(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_SmallGet(benchmark::State& state) {
  auto s = hs::Server::Start({}, [](const hs::Request&) { return hs::Response::JSON(200, "{}"); });
  if (!s) return state.SkipWithError("server did not start");
  ClientOptions o;
  o.keep_alive = state.range(0) != 0;
  auto client = NewClient(o);
  Request req;
  req.url = (*s)->URL() + "/api/v1/ping";
  for (auto _ : state) {
    auto r = client->Do(*base::Context::Background(), req);
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  state.counters["connections"] = static_cast<double>((*s)->ConnectionsAccepted());
}
BENCHMARK(BM_SmallGet)->ArgName("keep_alive")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The system's authorities with a throwaway one for the loopback server
// added, both as a bundle file and as a hashed directory, so that each
// connection sees as many as on a user's machine and still verifies.
struct HTTPSServer {
  std::filesystem::path dir;
  std::string ca_file;
  std::string cert_dir;
  std::unique_ptr<hs::Server> server;
  std::string error;

  HTTPSServer() {
    // A folder of its own per run: the process keeps one store per system
    // directory, and every run's authority has the same subject.
    static int runs = 0;
    dir = std::filesystem::temp_directory_path() /
          ("vq-net-bench-" + std::to_string(getpid()) + "-" + std::to_string(runs++));
    std::filesystem::create_directories(dir);
    auto cert = hs::GenerateTestCertificate(dir);
    if (!cert) {
      error = cert.error().text();
      return;
    }
    std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    std::ostringstream bundle;
    bundle << system_bundle.rdbuf() << "\n" << cert->cert_pem;
    ca_file = (dir / "bundle.pem").string();
    std::ofstream(ca_file, std::ios::binary) << bundle.str();
    cert_dir = (dir / "certs").string();
    std::filesystem::create_directories(cert_dir);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/etc/ssl/certs", ec)) {
      std::filesystem::create_symlink(e.path(), cert_dir / e.path().filename(), ec);
    }
    std::ofstream(std::filesystem::path(cert_dir) / cert->hashed_name, std::ios::binary) << cert->cert_pem;
    hs::Options o;
    o.cert_file = cert->cert_file.string();
    o.key_file = cert->key_file.string();
    auto s = hs::Server::Start(o, [](const hs::Request&) { return hs::Response::JSON(200, "{}"); });
    if (s) server = std::move(*s);
    else error = s.error().text();
  }
  ~HTTPSServer() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_HTTPSGet(benchmark::State& state) {
  if (!hs::TLSAvailable()) return state.SkipWithError("the test server speaks no TLS in this build");
  HTTPSServer srv;
  if (!srv.server) return state.SkipWithError(srv.error.c_str());
  const bool system_store = state.range(1) != 0;
  ClientOptions o;
  o.keep_alive = state.range(0) != 0;
  if (!system_store) o.ca_file = srv.ca_file;
  // OpenSSL's own variable for the system's directory, read when the
  // process's store for it is first made (one per directory).
  if (system_store) setenv("SSL_CERT_DIR", srv.cert_dir.c_str(), 1);
  auto client = NewClient(o);
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(srv.server->port()) + "/api/v1/ping";
  for (auto _ : state) {
    auto r = client->Do(*base::Context::Background(), req);
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  state.counters["connections"] = static_cast<double>(srv.server->ConnectionsAccepted());
  unsetenv("SSL_CERT_DIR");
}
BENCHMARK(BM_HTTPSGet)
    ->ArgNames({"keep_alive", "system_store"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquora::net

BENCHMARK_MAIN();
