// HTTPS of the test server, checked with Debian's curl as the client.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpserver/http_server.h"
#include "support/temp_dir.h"

namespace velquora::httpserver {
namespace {

using ::testing::HasSubstr;

TEST(ServerTest, ServesTLSWithGeneratedCertificate) {
  testing::TempDir dir;
  auto cert = GenerateTestCertificate(dir.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_THAT(cert->cert_pem, HasSubstr("BEGIN CERTIFICATE"));
  Options o;
  o.cert_file = cert->cert_file.string();
  o.key_file = cert->key_file.string();
  auto started =
      Server::Start(o, [](const Request& r) { return Response::Text(200, r.tls ? "tls" : "plain"); });
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& server = *started;
  EXPECT_EQ(server->URL().substr(0, 8), "https://");
  std::string cmd = "curl -sS --noproxy '*' --cacert " + o.cert_file + " " + server->URL() + "/ 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "tls");
}

}  // namespace
}  // namespace velquora::httpserver
