#include "diag/sanitizer.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velquora::diag {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Every case runs on a fresh sanitizer, so numbered placeholders start at 1.
void ExpectEach(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Sanitizer s;
    EXPECT_EQ(s.Text(c.in), c.want) << "input: " << c.in;
  }
}

TEST(SanitizerText, HidesCredentialsButKeepsTheirNames) {
  ExpectEach({
      {"", ""},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig", "Authorization: Bearer <凭据>"},
      {"authorization: bearer abcdefgh1234", "authorization: Bearer <凭据>"},
      // Too short to be a token.
      {"Bearer abc", "Bearer abc"},
      {"GET /api/v1/client/subscribe?token=Zq81xK0p&flag=meta",
       "GET /api/v1/client/subscribe?token=<凭据>&flag=meta"},
      {"secret: s3cr3t-Value", "secret: <凭据>"},
      {"login password = hunter2 ok", "login password = <凭据> ok"},
      {"TOKEN=abc,next=1", "TOKEN=<凭据>,next=1"},
      {"{auth:xyz}", "{auth:<凭据>}"},
      // JSON members: the quotes around the name and the value stay.
      {R"({"email":"a@b.co","password":"hunter2"})", R"({"email":"<邮箱>","password":"<凭据>"})"},
      {R"({"token": "Zq81xK0p", "n": 1})", R"({"token": "<凭据>", "n": 1})"},
      {"config 'secret': 'abc'", "config 'secret': '<凭据>'"},
      // A name inside a longer word is not a credential.
      {"monkey=banana", "monkey=banana"},
      {"id 0123456789abcdef0123456789ABCDEF done", "id <凭据> done"},
      {"short 0123456789abcdef01234 hex", "short 0123456789abcdef01234 hex"},
      {"mail user.name+tag@mail.example.org now", "mail <邮箱> now"},
  });
}

TEST(SanitizerText, ReplacesWebAddressesAndHosts) {
  ExpectEach({
      {"https://Panel.Example.com:8443/api/v1/user/info", "https://<域名1>:8443/<路径>"},
      {"GET http://panel.example.com/ ok", "GET http://<域名1> ok"},
      {"see https://panel.example.com?x=1", "see https://<域名1>?x=1"},
      {"(http://a.example.net/p) and panel.example.com",
       "(http://<域名1>/<路径>) and <域名2>"},
      {"dial hk01.node.example.net:443 failed", "dial <域名1>:443 failed"},
      // Kept names and their sub-domains, but not a name merely ending alike.
      {"https://github.com/owner/repo/releases", "https://github.com/owner/repo/releases"},
      {"https://raw.githubusercontent.com/a/b", "https://raw.githubusercontent.com/a/b"},
      {"http://www.gstatic.com/generate_204", "http://www.gstatic.com/generate_204"},
      {"update.microsoft.com and www.windows.com", "update.microsoft.com and www.windows.com"},
      {"notgithub.com", "<域名1>"},
      {"http://localhost:9090/proxies", "http://localhost:9090/proxies"},
      // An IPv4 host keeps its URL; the address itself is the IP step's.
      {"http://127.0.0.1:9090/proxies/GLOBAL", "http://127.0.0.1:9090/proxies/GLOBAL"},
      {"http://203.0.113.9:8080/sub", "http://<IP1>:8080/sub"},
  });
}

TEST(SanitizerText, LeavesFileNamesAndPathsAlone) {
  ExpectEach({
      {"geoip.metadb sysproxy.json config.yaml mihomo.exe",
       "geoip.metadb sysproxy.json config.yaml mihomo.exe"},
      {"GEOIP.METADB", "GEOIP.METADB"},
      {R"(C:\Users\张三\AppData\Local\Velquora\core\config.yaml)",
       R"(C:\Users\张三\AppData\Local\Velquora\core\config.yaml)"},
      {"/home/u/.local/share/Velquora/logs/velquora-diag-20261215-143000.txt",
       "/home/u/.local/share/Velquora/logs/velquora-diag-20261215-143000.txt"},
      // A host with an unknown extension is still a host.
      {"cdn.example.io/app.cpp", "<域名1>/<域名2>"},
  });
}

TEST(SanitizerText, ReplacesPublicIPv4Only) {
  ExpectEach({
      {"192.168.1.1 127.0.0.1 198.18.0.5 10.2.3.4 172.16.0.1 172.31.255.1 169.254.1.1 0.0.0.0",
       "192.168.1.1 127.0.0.1 198.18.0.5 10.2.3.4 172.16.0.1 172.31.255.1 169.254.1.1 0.0.0.0"},
      {"300.1.1.1", "300.1.1.1"},
      {"exit 8.8.8.8", "exit <IP1>"},
      {"172.32.0.1 198.19.0.1 172.32.0.1", "<IP1> <IP2> <IP1>"},
      {"relay 203.0.113.5:1080", "relay <IP1>:1080"},
  });
}

TEST(SanitizerText, ReplacesPublicIPv6InEveryForm) {
  ExpectEach({
      {"exit 2001:db8::1", "exit <IP1>"},
      {"[2001:db8::1]:443", "[<IP1>]:443"},
      {"http://[2001:db8::1]:8080/x", "http://[<IP1>]:8080/x"},
      {"2001:db8::1%eth0", "<IP1>%eth0"},
      {"2001:DB8:0:0:0:0:0:1 = 2001:db8::1", "<IP1> = <IP1>"},
      {"ip:2001:db8::2", "ip:<IP1>"},
      {"ends with 2001:db8::1.", "ends with <IP1>."},
      {"2606:4700:4700:0000:0000:0000:0000:1111", "<IP1>"},
      // Kept: loopback, unspecified, link-local, unique-local.
      {"::1 [::1]:9090 :: fe80::1%en0 febf::2 fd12:3456::1 fc00::9",
       "::1 [::1]:9090 :: fe80::1%en0 febf::2 fd12:3456::1 fc00::9"},
      {"fec0::1", "<IP1>"},
      // Not addresses: clock times, a MAC address, C++ names, counters.
      {"2026-12-15 12:34:56.789 up 01:02:03", "2026-12-15 12:34:56.789 up 01:02:03"},
      {"mac 00:1a:2b:3c:4d:5e", "mac 00:1a:2b:3c:4d:5e"},
      {"velquora::diag std::string app::Connect", "velquora::diag std::string app::Connect"},
      // An IPv4-mapped address: the IPv4 step has already decided.
      {"::ffff:8.8.8.8 ::ffff:192.168.0.1", "::ffff:<IP1> ::ffff:192.168.0.1"},
  });
}

TEST(SanitizerNumbering, SameValueSamePlaceholderAcrossLinesAndCase) {
  Sanitizer s;
  std::vector<std::string> got = s.Lines({
      "connect https://PANEL.example.com:8443/api",
      "retry panel.example.com via 8.8.8.8 and 2001:db8::1",
      "cdn.example.org 1.1.1.1 8.8.8.8 Panel.Example.COM 2001:DB8::1",
      "user a@b.co token=xyz",
  });
  EXPECT_THAT(got, testing::ElementsAre("connect https://<域名1>:8443/<路径>",
                                        "retry <域名1> via <IP1> and <IP2>",
                                        "<域名2> <IP3> <IP1> <域名1> <IP2>",
                                        "user <邮箱> token=<凭据>"));
  EXPECT_EQ(s.Mapping(), (std::map<std::string, int>{{"IP", 3}, {"域名", 2}}));
}

TEST(SanitizerNumbering, EmailsAndCredentialsAreNotCounted) {
  Sanitizer s;
  EXPECT_EQ(s.Text("a@b.co Bearer abcdefgh12345 password=x"), "<邮箱> Bearer <凭据> password=<凭据>");
  EXPECT_TRUE(s.Mapping().empty());
}

TEST(SanitizerNumbering, ConcurrentCallersShareOneNumbering) {
  Sanitizer s;
  std::vector<std::string> hosts;
  for (int i = 0; i < 50; ++i) hosts.push_back("h" + std::to_string(i) + ".example.com");
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { results[t] = s.Lines(hosts); });
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(results[t], results[0]);
  EXPECT_EQ(s.Mapping().at("域名"), 50);
}

// Outside input reaches the logs: a hostile or broken line must neither hang
// the report nor leak what it hides.
TEST(SanitizerText, LongLinesStaySanitized) {
  std::string garbage;
  while (garbage.size() < 1 << 20) garbage += "1.a-";
  Sanitizer s;
  std::string out = s.Text(garbage);
  EXPECT_EQ(out.find("1.a-1"), std::string::npos);

  // A host after a long run of other text, and a web address with a very
  // long path: the hosts are still replaced.
  std::string line = std::string(600, 'x') + "/panel.example.com/" + std::string(700, 'y') +
                     " https://panel.example.com/" + std::string(900, 'p') + " 8.8.8.8";
  out = s.Text(line);
  EXPECT_EQ(out.find("panel.example.com"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.find("8.8.8.8"), std::string::npos);
}

TEST(SanitizerHelpers, KeepHost) {
  struct {
    std::string host;
    bool keep;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST:8080", true},  {"1.2.3.4", true},
      {"1.2.3.4:80", true},       {"github.com", true},      {"api.GitHub.com", true},
      {"xgithub.com", false},     {"github.com.evil.io", false},
      {"www.gstatic.com", true},  {"microsoft.com", true},   {"login.windows.com", true},
      {"panel.example.com", false}, {"1.2.3.4.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepHost(c.host), c.keep) << c.host;
}

TEST(SanitizerHelpers, LooksLikeFileNameStripPortIsLocalIP) {
  EXPECT_TRUE(looksLikeFileName("geoip.metadb"));
  EXPECT_TRUE(looksLikeFileName("App.LOG"));
  EXPECT_FALSE(looksLikeFileName("example.com"));
  EXPECT_FALSE(looksLikeFileName("noext"));
  EXPECT_FALSE(looksLikeFileName("trailing."));

  EXPECT_EQ(stripPort("host:443"), "host");
  EXPECT_EQ(stripPort("host:http"), "host:http");
  EXPECT_EQ(stripPort(":443"), ":443");
  EXPECT_EQ(stripPort("host"), "host");

  struct {
    std::string ip;
    bool local;
  } cases[] = {
      {"10.0.0.1", true},     {"127.9.9.9", true},     {"172.15.0.1", false},
      {"172.16.0.1", true},   {"172.31.0.1", true},    {"172.32.0.1", false},
      {"192.168.0.1", true},  {"192.169.0.1", false},  {"169.254.3.3", true},
      {"0.1.2.3", true},      {"198.18.1.1", true},    {"198.19.1.1", false},
      {"8.8.8.8", false},     {"1.2.3.999", true},     {"1.2.3", false},
      {"a.b.c.d", false},     {"1.2.3.4.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalIP(c.ip), c.local) << c.ip;
}

}  // namespace
}  // namespace velquora::diag
