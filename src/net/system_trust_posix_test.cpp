// The system's authorities as a client without a trust file sees them:
// OpenSSL's default directory and bundle, named here through SSL_CERT_DIR
// and SSL_CERT_FILE, which OpenSSL itself honours.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "httpserver/http_server.h"
#include "net/http_client.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace velquora::net {
namespace {

namespace fs = std::filesystem;
namespace hs = httpserver;
using ::testing::HasSubstr;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(SystemTrustTest, AClientWithoutATrustFileVerifiesAgainstTheSystemsAuthorities) {
  ASSERT_TRUE(hs::TLSAvailable());
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "server");
  fs::create_directories(tmp.path() / "other");
  auto server_cert = hs::GenerateTestCertificate(tmp.path() / "server");
  auto other_cert = hs::GenerateTestCertificate(tmp.path() / "other");
  ASSERT_TRUE(server_cert && other_cert);
  hs::Options so;
  so.cert_file = server_cert->cert_file.string();
  so.key_file = server_cert->key_file.string();
  auto server = hs::Server::Start(so, [](const hs::Request&) { return hs::Response::Text(200, "ok"); });
  ASSERT_TRUE(server) << server.error().text();

  struct Case {
    std::string name;
    // What the system's directory holds (file name -> PEM) and its bundle.
    std::vector<std::pair<std::string, std::string>> dir;
    std::optional<std::string> bundle;
    bool want_ok;
  };
  const std::string& ours = server_cert->cert_pem;
  const std::string& theirs = other_cert->cert_pem;
  const std::string& ours_hashed = server_cert->hashed_name;
  const std::string& theirs_hashed = other_cert->hashed_name;
  const std::vector<Case> cases = {
      {"the authority in the hashed directory", {{ours_hashed, ours}}, {}, true},
      {"the authority in the bundle, the directory not hashed", {{"ours.pem", ours}}, theirs + ours, true},
      {"the authority nowhere", {{theirs_hashed, theirs}}, theirs, false},
      {"no directory and no bundle", {}, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory and bundle of its own per case: the process keeps one store
    // per pair of paths, as OpenSSL's variables name them at the time.
    fs::path dir = tmp.path() / ("certs" + std::to_string(n));
    fs::path bundle = tmp.path() / ("bundle" + std::to_string(n++) + ".pem");
    fs::create_directories(dir);
    for (const auto& [name, pem] : c.dir) Write(dir / name, pem);
    if (c.bundle) Write(bundle, *c.bundle);
    velquora::testing::EnvScope cert_dir("SSL_CERT_DIR", dir.string());
    velquora::testing::EnvScope cert_file("SSL_CERT_FILE", bundle.string());

    auto client = NewClient(ClientOptions{});
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string((*server)->port()) + "/";
    auto r = client->Do(*base::Context::Background(), req);
    ASSERT_EQ(r.has_value(), c.want_ok) << (r ? "" : r.error().text());
    if (c.want_ok) {
      EXPECT_EQ(r->body, "ok");
    } else {
      EXPECT_THAT(r.error().text(), HasSubstr("certificate"));
    }
  }
}

}  // namespace
}  // namespace velquora::net
