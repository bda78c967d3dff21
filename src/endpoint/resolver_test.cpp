#include "endpoint/resolver.h"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/notification.h"
#include "endpoint/distribution.h"
#include "httpserver/http_server.h"
#include "support/temp_dir.h"

namespace velquora::endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using httpserver::Response;

constexpr char kKeyText[] = "t+VDCpHc9c40VNlXVqC+Oy0cDQse0AOEuLRsqIcHuSo=";

// Seals one API host and one sub host with stamp t. Another key_text gives a file that Make's
// resolver cannot open, while the default one opens as long as no fingerprint is bound.
std::string File(int64_t t, const std::string& host, std::string_view key_text = kKeyText) {
  std::string payload = R"({"api":[")" + host + R"("],"sub":["s.example"]})";
  return SealDistribution(payload, DeriveKey(key_text, "").key, t).value();
}

// Object storage stand-in: path -> answer; records the headers it saw.
class Storage {
 public:
  Storage() {
    auto s = httpserver::Server::Start({}, [this](const httpserver::Request& r) {
      std::lock_guard lock(mu_);
      headers_.push_back(r.headers);
      auto it = files_.find(r.path);
      return it == files_.end() ? Response::Text(404, "NoSuchKey") : it->second;
    });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
  }
  std::string Put(const std::string& path, Response r) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(r);
    return server_->URL() + path;
  }
  std::string Put(const std::string& path, const std::string& body) {
    return Put(path, Response::JSON(200, body));
  }
  std::vector<httpserver::Headers> Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Response> files_;
  std::vector<httpserver::Headers> headers_;
  std::unique_ptr<httpserver::Server> server_;
};

// Lets the answer for `second` return only after the answer for `first`
// has come back, so the tests decide which source answers first.
class Sequenced : public net::HttpClient {
 public:
  Sequenced(std::string first, std::string second)
      : inner_(net::NewClient(DefaultResolverTransport(2))),
        first_(std::move(first)),
        second_(std::move(second)) {}
  base::Result<net::Response> Do(const base::Context& ctx, const net::Request& req) override {
    // Holds back the request itself, not just its answer. If first_ is never requested this does
    // not return, so both URLs must be among the sources.
    if (req.url == second_) first_done_.Wait();
    auto r = inner_->Do(ctx, req);
    // Notified on failure as well, since r is not examined; otherwise a failed first source would
    // block the second.
    if (req.url == first_) first_done_.Notify();
    return r;
  }

 private:
  std::unique_ptr<net::HttpClient> inner_;
  std::string first_, second_;
  base::Notification first_done_;
};

class ResolverTest : public ::testing::Test {
 protected:
  Resolver Make(std::vector<std::string> sources, std::vector<std::string> fallback = {},
                std::shared_ptr<net::HttpClient> http = nullptr,
                std::string_view fingerprint = "") {
    return Resolver(std::move(sources), std::move(fallback), kKeyText, fingerprint, dir_.str(),
                    ResolverOptions{.http = std::move(http)});
  }
  // Reads the file without going through Resolver, so a test sees what was really stored; a
  // missing and an undecodable file both give nullopt.
  std::optional<Endpoints> Cached() {
    auto data = atomicfile::Read((dir_ / "endpoints.json").string());
    if (!data) return std::nullopt;
    auto e = DecodeEndpoints(*data);
    return e ? std::optional(*e) : std::nullopt;
  }

  testing::TempDir dir_;
  Storage storage_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(ResolverTest, NewestStampWinsWhicheverSourceAnswersFirst) {
  std::string old_src = storage_.Put("/a/endpoints.json", File(100, "https://old.example"));
  std::string new_src = storage_.Put("/b/endpoints.json", File(200, "https://new.example"));
  for (bool old_first : {true, false}) {
    SCOPED_TRACE(old_first ? "100 answers first" : "200 answers first");
    // Without this the second round could pass on the file the first one left.
    std::filesystem::remove(dir_ / "endpoints.json");
    // The source list below keeps its order in both rounds; only the finishing order flips, and
    // stamp 200 must win each time.
    auto http = old_first ? std::make_shared<Sequenced>(old_src, new_src)
                          : std::make_shared<Sequenced>(new_src, old_src);
    Result r = Make({old_src, new_src}, {}, http).Resolve(*ctx_);
    EXPECT_EQ(r.Source, "remote");
    EXPECT_EQ(r.Endpoints.IssuedAt, 200);
    EXPECT_THAT(r.Endpoints.APIHosts, ElementsAre("https://new.example"));
    auto cached = Cached();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->IssuedAt, 200);
    EXPECT_EQ(*cached, r.Endpoints);
  }
}

TEST_F(ResolverTest, EqualStampsKeepTheFirstToFinish) {
  std::string a = storage_.Put("/a", File(100, "https://a.example"));
  std::string b = storage_.Put("/b", File(100, "https://b.example"));
  // b finishes first although a is listed first; with both stamps at 100 the later a is not
  // strictly newer and is dropped.
  Result r = Make({a, b}, {}, std::make_shared<Sequenced>(b, a)).Resolve(*ctx_);
  EXPECT_THAT(r.Endpoints.APIHosts, ElementsAre("https://b.example"));
}

TEST_F(ResolverTest, BadSourcesAreSkippedAndLogged) {
  logging::CaptureForTest logs;
  std::string good = storage_.Put("/good", File(50, "https://good.example"));
  // This file and the v2 one below carry stamps 900 and 999, both above the good file's 50, so the
  // test would fail if a stamp counted before decryption and the version check.
  std::string forged = storage_.Put("/forged", File(900, "https://evil.example", "another key"));
  std::string v2 = storage_.Put("/v2", R"({"v":2,"t":999,"d":"AAAA"})");
  std::string missing = storage_.Put("/gone", Response::Text(503, "busy"));
  // The last two fail at different steps: the loopback address parses but its transfer fails,
  // while the space in the other makes URL parsing fail before a request is sent.
  Result r = Make({forged, v2, missing, good, "http://127.0.0.1:1/x", "http://bad host/"})
                 .Resolve(*ctx_);
  EXPECT_EQ(r.Source, "remote");
  EXPECT_THAT(r.Endpoints.APIHosts, ElementsAre("https://good.example"));
  EXPECT_TRUE(logs.Contains("下发文件解密失败（密钥不对或内容被篡改）"));
  EXPECT_TRUE(logs.Contains("下发文件格式版本不支持"));
  EXPECT_TRUE(logs.Contains("下发源返回非 2xx"));
  EXPECT_TRUE(logs.Contains("下发源拉取失败"));
  EXPECT_TRUE(logs.Contains("下发源地址无效"));
  EXPECT_TRUE(logs.Contains("域名来自 OSS"));
  EXPECT_FALSE(logs.Contains(kKeyText));
}

TEST_F(ResolverTest, BodyThatBreaksOffIsJudgedByItsStatusThenAsAReadFailure) {
  struct Case {
    int status;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{200, "下发源读取失败"}, {502, "下发源返回非 2xx"}}) {
    SCOPED_TRACE(c.status);
    // The head and 4 of the 100 announced bytes, then the storage hangs up.
    Response broken;
    broken.status = c.status;
    broken.headers.Set("Content-Length", "100");
    broken.stream = [](httpserver::Writer& w) { w.Write(R"({"v")"); };
    std::string src = storage_.Put("/broken-" + std::to_string(c.status), std::move(broken));
    logging::CaptureForTest logs;
    Result r = Make({src}).Resolve(*ctx_);
    EXPECT_EQ(r.Source, "fallback");
    EXPECT_TRUE(logs.Contains(c.want));
    EXPECT_FALSE(logs.Contains("下发源拉取失败"));
  }
}

TEST_F(ResolverTest, SourcesSeeAPlainRequest) {
  std::string src = storage_.Put("/e", File(1, "https://a"));
  ASSERT_EQ(Make({src}).Resolve(*ctx_).Source, "remote");
  auto seen = storage_.Headers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get("Cache-Control"), "no-cache");
  // Any non-empty agent without the product name passes; the exact string is not pinned.
  EXPECT_THAT(seen[0].Get("User-Agent"), ::testing::Not(HasSubstr("Velquora")));
  EXPECT_FALSE(seen[0].Get("User-Agent").empty());
}

TEST_F(ResolverTest, FallsBackToCacheThenToBuildTimeHosts) {
  logging::CaptureForTest logs;
  std::string down = storage_.Put("/down", Response::Text(500, "x"));

  // A cache written by another tool, with a byte-order mark and a relay.
  testing::WriteFileRaw(dir_ / "endpoints.json",
                        "\xEF\xBB\xBF" R"({"api_hosts":["https://cached"],"sub_hosts":null,)"
                        R"("dns_relay":{"server":"127.0.0.1","port":1080,"dns":"8.8.8.8:53"},)"
                        R"("issued_at":77})");
  // The byte-order mark is stripped before decoding, and the null sub_hosts does not make the
  // record invalid.
  Result r = Make({down}, {"https://fb"}).Resolve(*ctx_);
  EXPECT_EQ(r.Source, "cache");
  EXPECT_THAT(r.Endpoints.APIHosts, ElementsAre("https://cached"));
  EXPECT_EQ(r.Endpoints.IssuedAt, 77);
  ASSERT_TRUE(r.Endpoints.DNSRelay);
  EXPECT_EQ(r.Endpoints.DNSRelay->Port, 1080);
  EXPECT_TRUE(logs.Contains("所有 OSS 源不可用，改用本地缓存"));

  struct Case {
    std::string cache;  // "" = no file
    const char* warning;
  } cases[] = {
      {"", "本地也没有缓存，退回编译期兜底域名"},
      {"{not json", "缓存内容损坏，忽略"},
      {R"({"api_hosts":[],"issued_at":1})", "本地也没有缓存，退回编译期兜底域名"},
      {"\xEF\xBB\xBF", "缓存内容损坏，忽略"},
  };
  // Each case reaches the build-time hosts by another way: no file, broken syntax, a valid record
  // without API hosts, and a lone byte-order mark, which leaves empty text that does not parse.
  // The third is rejected without a warning of its own, so the later fallback message is the one
  // to look for.
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "endpoints.json");
    if (!c.cache.empty()) testing::WriteFileRaw(dir_ / "endpoints.json", c.cache);
    logging::CaptureForTest case_logs;
    r = Make({down}, {"https://fb1", "https://fb2"}).Resolve(*ctx_);
    EXPECT_EQ(r.Source, "fallback") << c.cache;
    EXPECT_THAT(r.Endpoints.APIHosts, ElementsAre("https://fb1", "https://fb2"));
    EXPECT_EQ(r.Endpoints.IssuedAt, 0);
    EXPECT_TRUE(case_logs.Contains(c.warning)) << c.cache;
  }
}

TEST_F(ResolverTest, NothingAtAllGivesAnEmptyFallback) {
  // An empty cache directory turns caching off, so with no sources the search drops straight to an
  // empty host list.
  Result r = Resolver({}, {}, kKeyText, "", "", {}).Resolve(*ctx_);
  EXPECT_EQ(r.Source, "fallback");
  EXPECT_TRUE(r.Endpoints.APIHosts.empty());
}

TEST_F(ResolverTest, FingerprintIsBoundIntoTheKey) {
  logging::CaptureForTest logs;
  // The file is sealed with 0a:1b and opened with 0A1B, so colons and letter case must not change
  // the derived key.
  std::string bound = storage_.Put(
      "/fp", SealDistribution(R"({"api":["https://fp"]})", DeriveKey(kKeyText, "0a:1b").key, 3)
                 .value());
  EXPECT_EQ(Make({bound}, {}, nullptr, "0A1B").Resolve(*ctx_).Source, "remote");
  // Without the fingerprint the key differs and decryption fails, but the previous Resolve cached
  // its result, hence cache rather than fallback.
  EXPECT_EQ(Make({bound}, {"https://fb"}, nullptr, "").Resolve(*ctx_).Source, "cache");

  // An odd digit count binds nothing, and says so without leaking the key.
  std::filesystem::remove(dir_ / "endpoints.json");
  std::string plain = storage_.Put("/plain", File(4, "https://plain"));
  EXPECT_EQ(Make({plain}, {}, nullptr, "abc").Resolve(*ctx_).Source, "remote");
  EXPECT_TRUE(logs.Contains("签名指纹不是合法十六进制，本次不绑定签名"));
  EXPECT_FALSE(logs.Contains(kKeyText));
}

TEST_F(ResolverTest, CanceledContextEndsWithoutWaitingForSources) {
  auto done = base::Context::WithCancel(ctx_);
  done->Cancel();
  // The source is valid and would win with a live context; nothing has been cached in this test,
  // so no cache steps in either.
  std::string src = storage_.Put("/e", File(1, "https://a"));
  Result r = Make({src}, {"https://fb"}).Resolve(*done);
  EXPECT_EQ(r.Source, "fallback");
}

TEST(SelectAPIHostTest, ProbesInOrderAndFallsBackToTheFirst) {
  auto bg = base::Context::Background();
  std::vector<std::string> probed;
  auto probe_ok = [&](std::string ok) {
    return [&probed, ok](const base::Context&, const std::string& h) {
      probed.push_back(h);
      return h == ok;
    };
  };
  EXPECT_EQ(SelectAPIHost(*bg, {}, probe_ok("a")), std::make_pair(std::string(), false));
  EXPECT_EQ(SelectAPIHost(*bg, {"a", "b", "c"}, probe_ok("b")), std::make_pair(std::string("b"), true));
  EXPECT_THAT(probed, ElementsAre("a", "b"));
  probed.clear();
  EXPECT_EQ(SelectAPIHost(*bg, {"a", "b"}, probe_ok("z")), std::make_pair(std::string("a"), false));
  EXPECT_THAT(probed, ElementsAre("a", "b"));

  probed.clear();
  auto canceled = base::Context::WithCancel(bg);
  canceled->Cancel();
  EXPECT_EQ(SelectAPIHost(*canceled, {"a", "b"}, probe_ok("a")), std::make_pair(std::string("a"), false));
  EXPECT_TRUE(probed.empty());

  // A probe that outlives the caller's context stops the walk.
  auto ctx = base::Context::WithCancel(bg);
  auto canceling = [&](const base::Context&, const std::string& h) {
    probed.push_back(h);
    ctx->Cancel();
    return false;
  };
  EXPECT_EQ(SelectAPIHost(*ctx, {"a", "b"}, canceling), std::make_pair(std::string("a"), false));
  EXPECT_THAT(probed, ElementsAre("a"));
}

}  // namespace
}  // namespace velquora::endpoint
