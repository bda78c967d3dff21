#include "netcheck/prober.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/notification.h"
#include "httpserver/http_server.h"
#include "logging/logging.h"
#include "support/cannot_run.h"
#include "support/port_peer.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"

namespace velquora::netcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace hs = httpserver;

TEST(Shapes, AcceptAndRejectAsTheServicesAnswer) {
  struct Case {
    const char* name;
    std::function<std::optional<IPInfo>(std::string_view)> parse;
    const char* body;
    // nullopt means the parser must refuse the body, which differs from accepting it with an empty
    // country.
    std::optional<IPInfo> want;
  };
  // The status rows show that the country is the first location entry, trimmed but not translated:
  // " 中国 " gives "中国" and "HK" stays "HK". An empty list still passes with no country, while a
  // number in the list rejects the whole answer. ParseIPCountry does translate, so "JP" becomes
  // "日本". An absent "success" is accepted, but false or the text "true" is not.
  const Case cases[] = {
      {"status ok", ParseStatusAndLocation,
       R"({"ret":"ok","data":{"ip":"1.2.3.4","location":[" 中国 ","北京"]}})", IPInfo{"1.2.3.4", "中国"}},
      {"status ok, no location", ParseStatusAndLocation,
       R"({"ret":"ok","data":{"ip":"1.2.3.4","location":[]}})", IPInfo{"1.2.3.4", ""}},
      {"status not localised", ParseStatusAndLocation,
       R"({"ret":"ok","data":{"ip":"1.2.3.4","location":["HK"]}})", IPInfo{"1.2.3.4", "HK"}},
      {"status not ok", ParseStatusAndLocation, R"({"ret":"err","data":{"ip":"1.2.3.4"}})", std::nullopt},
      {"status blank ip", ParseStatusAndLocation, R"({"ret":"ok","data":{"ip":"  "}})", std::nullopt},
      {"status bad location", ParseStatusAndLocation,
       R"({"ret":"ok","data":{"ip":"1.2.3.4","location":[1]}})", std::nullopt},
      {"ip only", ParseIPOnly, R"({"ip":"2001:db8::1","country":"US"})", IPInfo{"2001:db8::1", ""}},
      {"ip only, number", ParseIPOnly, R"({"ip":1234})", std::nullopt},
      {"ip only, not json", ParseIPOnly, "1.2.3.4", std::nullopt},
      {"ip only, array", ParseIPOnly, R"([{"ip":"1.2.3.4"}])", std::nullopt},
      {"success true", ParseIPSuccessCountry, R"({"ip":"1.2.3.4","success":true,"country":"Hong Kong"})",
       IPInfo{"1.2.3.4", "香港"}},
      {"success absent", ParseIPSuccessCountry, R"({"ip":"1.2.3.4","country":"hong kong"})",
       IPInfo{"1.2.3.4", "hong kong"}},
      {"success false", ParseIPSuccessCountry, R"({"ip":"1.2.3.4","success":false,"country":"US"})",
       std::nullopt},
      {"success as text", ParseIPSuccessCountry, R"({"ip":"1.2.3.4","success":"true"})", std::nullopt},
      {"country code", ParseIPCountry, R"({"ip":"1.2.3.4","country":"JP"})", IPInfo{"1.2.3.4", "日本"}},
      {"country missing", ParseIPCountry, R"({"ip":"1.2.3.4"})", IPInfo{"1.2.3.4", ""}},
      {"country empty ip", ParseIPCountry, R"({"ip":"","country":"JP"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.parse(c.body);
    // Fatal on purpose: after it both sides are set or both are empty, so the dereferences below
    // cannot hit an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->IP, c.want->IP);
    EXPECT_EQ(got->Country, c.want->Country);
  }
}

TEST(Shapes, LocalizeCountryAndDisplay) {
  // Input is trimmed before the lookup and the match is case-sensitive: " HK " is found, "hong
  // kong" comes back as it went in. Unknown names pass through unchanged, and blank input gives an
  // empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"Hong Kong", "香港"}, {" HK ", "香港"},     {"hong kong", "hong kong"},
      {"Macau", "澳门"},     {"Türkiye", "土耳其"}, {"GB", "英国"},
      {"Atlantis", "Atlantis"}, {"  ", ""},        {"United Arab Emirates", "阿联酋"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LocalizeCountry(in), want) << in;

  // The extra parentheses keep the preprocessor from splitting the braced initialiser at its comma
  // into two macro arguments.
  EXPECT_EQ((IPInfo{"1.2.3.4", "美国"}.Display()), "1.2.3.4 · 美国");
  EXPECT_EQ((IPInfo{"1.2.3.4", ""}.Display()), "1.2.3.4");
  EXPECT_EQ((IPInfo{"1.2.3.4", "  "}.Display()), "1.2.3.4");
  EXPECT_TRUE((IPInfo{"1.2.3.4", ""}.Valid()));
  // Validity hangs on a non-blank IP alone; a country cannot make up for a missing address, and a
  // missing country does no harm.
  EXPECT_FALSE((IPInfo{" ", "美国"}.Valid()));
}

TEST(Shapes, ProductListsFollowTheirShapes) {
  auto direct = DirectProviders();
  auto proxied = ProxyProviders();
  // The sizes are asserted first because the checks below index up to element 2.
  ASSERT_EQ(direct.size(), 3u);
  ASSERT_EQ(proxied.size(), 3u);
  // The proxy list starts with the direct list's second service and ends with its third.
  EXPECT_EQ(proxied[0].url, direct[1].url);
  EXPECT_EQ(proxied[2].url, direct[2].url);
  for (const auto& p : direct) EXPECT_THAT(p.url, StartsWith("https://"));
  for (const auto& p : proxied) EXPECT_THAT(p.url, StartsWith("https://"));
}

// --- local echo services ----------------------------------------------------

// One server that answers every shape, and misbehaves on request, on
// 127.0.0.1. It echoes the address the request came from.
class EchoServices {
 public:
  EchoServices() {
    // The handler captures this, so the object must stay where it was built; its mutex member
    // already rules out copying and moving.
    auto s = hs::Server::Start({}, [this](const hs::Request& r) { return Answer(r); });
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  std::string URL(const std::string& path) const { return server_->URL() + path; }
  hs::Server& server() { return *server_; }
  // Returns a copy taken under the lock, because requests may still be appending. Each request
  // adds one entry, so the size doubles as the number of requests received.
  std::vector<std::string> UserAgents() {
    std::lock_guard lock(mu_);
    return agents_;
  }
  const base::Notification& HangStarted() const { return hang_started_; }

 private:
  hs::Response Answer(const hs::Request& r) {
    {
      std::lock_guard lock(mu_);
      agents_.push_back(r.headers.Get("User-Agent"));
    }
    const std::string& ip = r.peer_ip;
    if (r.path == "/status")
      return hs::Response::JSON(200, R"({"ret":"ok","data":{"ip":")" + ip + R"(","location":["中国","上海"]}})");
    if (r.path == "/status-fail") return hs::Response::JSON(200, R"({"ret":"failed","data":{}})");
    if (r.path == "/ip") return hs::Response::JSON(200, R"({"ip":")" + ip + R"("})");
    if (r.path == "/success") return hs::Response::JSON(200, R"({"ip":")" + ip + R"(","success":true,"country":"Singapore"})");
    if (r.path == "/country") return hs::Response::JSON(200, R"({"ip":")" + ip + R"(","country":"US"})");
    if (r.path == "/garbage") return hs::Response::Text(200, "<html>not json</html>");
    if (r.path == "/huge") {
      // A valid answer whose end lies beyond the 64 KiB the prober reads.
      return hs::Response::JSON(200, R"({"pad":")" + std::string(70 << 10, 'x') + R"(","ip":")" + ip + R"("})");
    }
    if (r.path == "/hang") {
      hang_started_.Notify();
      r.stop->Wait();
      return hs::Response::Text(500, "");
    }
    return hs::Response::Text(503, "down");
  }

  std::unique_ptr<hs::Server> server_;
  std::mutex mu_;
  std::vector<std::string> agents_;
  base::Notification hang_started_;
};

Provider P(std::string name, std::string url, Parser parse) {
  return Provider{std::move(name), std::move(url), std::move(parse)};
}

TEST(Shapes, ProvidersFromSettingKeepOrderAndSkipBadPieces) {
  // Seven pieces go in and four come out. Dropped are the unknown shape "bogus", "ip-only=" with
  // its empty URL, and "noequals". The first piece also shows that blanks around the name and the
  // URL are trimmed.
  auto list = ProvidersFromSetting(
      " ip-country = http://127.0.0.1:1/c ,bogus=http://x,ip-only=,noequals,"
      "status-and-location=http://127.0.0.1:1/s,ip-only=http://127.0.0.1:1/i,ip-success-country=u");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].url, "http://127.0.0.1:1/c");
  EXPECT_EQ(list[0].name, list[0].url);
  // The URL is taken as written, without a check that it is one: "u" is kept.
  EXPECT_EQ(list[3].url, "u");
  // Each piece got the parser of its own shape.
  std::string_view country = R"({"ip":"192.0.2.1","country":"HK"})";
  std::string_view status = R"({"ret":"ok","data":{"ip":"192.0.2.1","location":["香港"]}})";
  std::string_view rejected_by_success = R"({"ip":"192.0.2.1","success":false})";
  // Each body is chosen to tell the parsers apart. The same country body gives "香港" from
  // ip-country but no country from ip-only, and the status body fails ip-country because its
  // address is nested under "data".
  EXPECT_EQ(list[0].parse(country)->Country, "香港");
  EXPECT_TRUE(list[1].parse(status));
  EXPECT_FALSE(list[0].parse(status));
  EXPECT_EQ(list[2].parse(country)->Country, "");
  EXPECT_FALSE(list[3].parse(rejected_by_success));
  EXPECT_TRUE(ProvidersFromSetting("").empty());
}

TEST(Probe, FallsThroughFailingProvidersToTheFirstThatAnswers) {
  EchoServices echo;
  logging::CaptureForTest logs;
  // The first three all answer 200 and fail only on their content: a "ret" that is not ok, a page
  // that is not JSON, and an answer cut at the size limit. The fifth would succeed, so leaving it
  // unasked proves that the probe stops at the first good answer.
  Prober prober(std::nullopt, {
      P("first", echo.URL("/status-fail"), ParseStatusAndLocation),
      P("second", echo.URL("/garbage"), ParseIPSuccessCountry),
      P("third", echo.URL("/huge"), ParseIPOnly),
      P("fourth", echo.URL("/success"), ParseIPSuccessCountry),
      P("fifth", echo.URL("/ip"), ParseIPOnly),
  });
  auto info = prober.Probe(*base::Context::Background(), 0);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->IP, "127.0.0.1");
  EXPECT_EQ(info->Display(), "127.0.0.1 · 新加坡");
  // Each also passes on an empty list; the size check that follows is what gives this line its
  // force.
  EXPECT_THAT(echo.UserAgents(), ::testing::Each(std::string("curl/8.0")));
  EXPECT_EQ(echo.UserAgents().size(), 4u);  // the fifth is never asked
  EXPECT_TRUE(logs.Contains("出口 IP 查询源不可用"));
  EXPECT_TRUE(logs.Contains("first 返回的内容无法解析"));
  EXPECT_TRUE(logs.Contains("third 返回的内容无法解析"));
  EXPECT_TRUE(logs.Contains("component=netcheck"));
  // No connection is kept for reuse: every request opened its own.
  EXPECT_EQ(echo.server().ConnectionsAccepted(), 4u);
}

TEST(Probe, ReportsTheLastProviderFailure) {
  EchoServices echo;
  testing::RefusedPort closed;
  struct Case {
    const char* name;
    std::string third_url;
    std::string want;  // the whole text, or its start for transport failures
    bool exact;
  };
  const Case cases[] = {
      {"status", echo.URL("/missing"), "netcheck: 查询出口 IP 失败: third 返回 HTTP 503", true},
      {"unreachable", "http://" + closed.Address() + "/", "netcheck: 查询出口 IP 失败: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prober prober(std::nullopt, {P("first", echo.URL("/status-fail"), ParseStatusAndLocation),
                                 P("second", echo.URL("/garbage"), ParseIPOnly),
                                 P("third", c.third_url, ParseIPOnly)});
    auto r = prober.Probe(*base::Context::Background(), 0);
    ASSERT_FALSE(r.has_value());
    if (c.exact) {
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      EXPECT_THAT(r.error().text(), StartsWith(c.want));
      EXPECT_THAT(r.error().text(), Not(HasSubstr("返回")));  // not an earlier provider's text
    }
  }
}

TEST(Probe, AllProvidersShareOneEightSecondLimit) {
  EchoServices echo;
  // With a manual clock the eight seconds pass at once, and the test does not depend on real time.
  base::ManualClock clock;
  Prober prober(std::nullopt, {P("slow", echo.URL("/hang"), ParseIPOnly),
                               P("next", echo.URL("/ip"), ParseIPOnly)},
                clock);
  // Probe blocks until it has a result, so it runs on its own thread while this one moves the
  // clock.
  auto probe = std::async(std::launch::async,
                          [&] { return prober.Probe(*base::Context::Background(), 0); });
  // Must come before Advance. If the clock moved before the probe had set its limit, the limit
  // would be counted from second 8 and expire at 16, which this clock never reaches, and get()
  // would wait on.
  echo.HangStarted().Wait();
  clock.Advance(base::seconds(8));
  auto r = probe.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), StartsWith("netcheck: 查询出口 IP 失败: "));
  EXPECT_EQ(echo.UserAgents().size(), 1u);  // the limit is spent: "next" is never asked
}

// --- through a real HTTP proxy ------------------------------------------------

constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";

// tinyproxy on 127.0.0.1 whose outgoing connections leave from 127.0.0.2,
// started again on a new port should another program take its port first.
class Tinyproxy : public testing::PortPeer {
 public:
  explicit Tinyproxy(const testing::TempDir& dir)
      : PortPeer(kTinyproxy, [&dir](int port) { return Args(dir, port); }, "127.0.0.1") {}

 private:
  static std::vector<std::string> Args(const testing::TempDir& dir, int port) {
    std::string conf = (dir / "tinyproxy.conf").string();
    std::ofstream(conf) << "Port " << port << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Bind 127.0.0.2\n"
                        << "Timeout 30\n"
                        << "MaxClients 8\n"
                        << "Allow 127.0.0.1\n"
                        << "LogLevel Critical\n"
                        << "PidFile \"" << (dir / "tinyproxy.pid").string() << "\"\n";
    return {"-d", "-c", conf};
  }
};

TEST(Probe, ThroughTheProxyTheServiceSeesTheProxyDirectlyItSeesUs) {
  if (!std::filesystem::exists(kTinyproxy)) VQ_CANNOT_RUN() << "tinyproxy is not installed";
  testing::TempDir dir;
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.Ready());
  EchoServices echo;
  Prober prober(std::nullopt, {P("echo", echo.URL("/country"), ParseIPCountry)});

  auto direct = prober.Probe(*base::Context::Background(), 0);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->Display(), "127.0.0.1 · 美国");

  auto proxied = prober.Probe(*base::Context::Background(), proxy.port());
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text();
  EXPECT_EQ(proxied->IP, "127.0.0.2");
}

TEST(Probe, AProxyPortNobodyServesFails) {
  EchoServices echo;
  testing::RefusedPort closed;
  Prober prober(std::nullopt, {P("echo", echo.URL("/ip"), ParseIPOnly)});
  auto r = prober.Probe(*base::Context::Background(), closed.port());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(echo.UserAgents().size(), 0u);  // the request never went around the proxy
}

}  // namespace
}  // namespace velquora::netcheck
