#include "publish_endpoints/publish.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/resolver.h"
#include "httpserver/http_server.h"
#include "support/temp_dir.h"

namespace velquora::publish_endpoints {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kKeyText[] = "t+VDCpHc9c40VNlXVqC+Oy0cDQse0AOEuLRsqIcHuSo=";
constexpr char kPayload[] =
    R"({"api":["https://panel.example"],"sub":["sub.example"],"notice":"维护",)"
    R"("update":{"version":"0.7.0","url":"https://dl.example/v.exe","force":true}})";

struct RunResult {
  int code;
  std::string out, err;
};

// Output and messages are captured apart, so a test can serve out as the file and search err for
// the reason.
RunResult RunTool(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  int code = Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Serves `file` and resolves it the way the client does.
endpoint::Result ResolveServed(const std::string& file, std::string_view fingerprint,
                               const std::string& cache_dir) {
  auto server = httpserver::Server::Start({}, [&](const httpserver::Request&) {
    return httpserver::Response::JSON(200, file);
  });
  EXPECT_TRUE(server);
  endpoint::Resolver r({(*server)->URL() + "/oss/endpoints.json"}, {"https://fallback"}, kKeyText,
                       fingerprint, cache_dir);
  return r.Resolve(*base::Context::Background());
}

TEST(PublishEndpointsTest, OutputRoundTripsThroughTheResolver) {
  testing::TempDir dir;
  // The trailing newline is deliberate: the resolver gets kKeyText without it, so the round trip
  // works only if the tool trims the key.
  testing::WriteFileRaw(dir / "key", std::string(kKeyText) + "\n");
  testing::WriteFileRaw(dir / "payload.json", kPayload);
  // One pass without a fingerprint and one with a colon-separated one.
  for (std::string fingerprint : {"", "DE:AD:BE:EF"}) {
    SCOPED_TRACE(fingerprint);
    std::vector<std::string> args{"--key-file", (dir / "key").string(), "--issued-at", "1700000123",
                                  "--in", (dir / "payload.json").string(), "--out",
                                  (dir / "endpoints.json").string()};
    if (!fingerprint.empty()) {
      args.push_back("--fingerprint");
      args.push_back(fingerprint);
    }
    RunResult r = RunTool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string file = testing::ReadFileOrEmpty(dir / "endpoints.json");
    EXPECT_THAT(file, ::testing::Not(HasSubstr("panel.example")));  // encrypted

    // A new cache for each pass, so the result cannot come from the file of the pass before.
    testing::TempDir cache;
    endpoint::Result got = ResolveServed(file, fingerprint, cache.str());
    EXPECT_EQ(got.Source, "remote");
    EXPECT_THAT(got.Endpoints.APIHosts, ElementsAre("https://panel.example"));
    EXPECT_THAT(got.Endpoints.SubHosts, ElementsAre("sub.example"));
    EXPECT_EQ(got.Endpoints.Notice, "维护");
    ASSERT_TRUE(got.Endpoints.Update);
    EXPECT_TRUE(got.Endpoints.Update->Force);
    EXPECT_EQ(got.Endpoints.IssuedAt, 1700000123);

    // The same file without the fingerprint the client binds is refused.
    if (!fingerprint.empty()) {
      // Its own empty cache again: the copy accepted a moment ago would otherwise be at hand and
      // could hide the refusal.
      testing::TempDir other;
      EXPECT_EQ(ResolveServed(file, "", other.str()).Source, "fallback");
    }
  }
}

TEST(PublishEndpointsTest, StandardStreamsAndEnvironmentKey) {
  setenv("VQ_ENDPOINT_KEY", kKeyText, 1);
  RunResult r = RunTool({"--issued-at", "7"}, kPayload);
  // Unset before the first assertion, since a failing ASSERT leaves the test at once and the
  // variable would reach the next test, whose first case expects to find no key.
  unsetenv("VQ_ENDPOINT_KEY");
  ASSERT_EQ(r.code, 0) << r.err;
  testing::TempDir cache;
  // With neither --in nor --out given, the payload came from stdin and r.out is the whole file,
  // final newline included.
  EXPECT_EQ(ResolveServed(r.out, "", cache.str()).Endpoints.IssuedAt, 7);
}

TEST(PublishEndpointsTest, RefusesBadInputWithoutEchoingTheKey) {
  testing::TempDir dir;
  testing::WriteFileRaw(dir / "key", kKeyText);
  std::string key_file = (dir / "key").string();
  // Status 2 goes with bad arguments or a missing key, 1 with a key file or payload that cannot be
  // used. The payload with a blank host is valid JSON, so it is refused for its content and not
  // its syntax.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string err_part;
  } cases[] = {
      {{"--issued-at", "1"}, kPayload, 2, "没有密钥"},
      {{"--key-file", key_file, "--issued-at", "x"}, kPayload, 2, "参数无效"},
      {{"--key-file", key_file, "--bogus"}, kPayload, 2, "参数无效"},
      {{"--key-file", key_file}, R"({"api":["  "]})", 1, "下发文件里没有面板域名"},
      {{"--key-file", key_file}, "not json", 1, "下发文件明文无法解析"},
      {{"--key-file", (dir / "missing").string()}, kPayload, 1, "读取密钥失败"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTool(c.args, c.stdin_text);
    EXPECT_EQ(r.code, c.code) << c.err_part;
    EXPECT_THAT(r.err, HasSubstr(c.err_part));
    // Both streams are searched, because a key echoed in an error message would end up in
    // terminals and logs.
    EXPECT_THAT(r.err + r.out, ::testing::Not(HasSubstr(kKeyText)));
  }
}

}  // namespace
}  // namespace velquora::publish_endpoints
