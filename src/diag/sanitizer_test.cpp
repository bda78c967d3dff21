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
      {"Authorization: Basic Ym9iOlMzY3JldFB3", "Authorization: Basic <凭据>"},
      {"Authorization: Digest d5f1e2a9", "Authorization: Digest <凭据>"},
      {"authorization=Zq81xK0pW3", "authorization=<凭据>"},
      // Too short to be a token; prose after "basic".
      {"Bearer abc", "Bearer abc"},
      {"basic information", "basic information"},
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
      {"monkey=banana keyword=x user_agent=Velquora/0.6.4", "monkey=banana keyword=x user_agent=Velquora/0.6.4"},
      {"id 0123456789abcdef0123456789ABCDEF done", "id <凭据> done"},
      {"short 0123456789abcdef01234 hex", "short 0123456789abcdef01234 hex"},
      {"mail user.name+tag@mail.example.org now", "mail <邮箱> now"},
  });
}

// The shapes trials found leaking, one per class: names beyond the five
// basic ones, every separator a log or JSON line uses, quoted values with
// spaces, values with commas.
TEST(SanitizerText, CredentialClassesFromTrials) {
  ExpectEach({
      {"access_token=Zq81xK0p api_key=Qw9Lm2 passwd=Hunter2", "access_token=<凭据> api_key=<凭据> passwd=<凭据>"},
      {"X-Api-Key: Qw9Lm2Zx username: bob7", "X-Api-Key: <凭据> username: <凭据>"},
      {"accessToken=Zq81 relay_user=bob7 sid=Xy12", "accessToken=<凭据> relay_user=<凭据> sid=<凭据>"},
      {"(password=Hunter2) [secret=Qw9Lm2] a;token=Zq81xK0p;b=1",
       "(password=<凭据>) [secret=<凭据>] a;token=<凭据>;b=1"},
      {R"(body="{\"token\":\"Zq81xK0p\",\"n\":1}")", R"(body="{\"token\":\"<凭据>\",\"n\":1}")"},
      {R"(password: "correct horse battery" ok)", R"(password: "<凭据>" ok)"},
      {"password='correct horse' ok", "password='<凭据>' ok"},
      {"password=Hunter,2xyzQ", "password=<凭据>"},
      {"password=Hun)ter2 end", "password=<凭据> end"},
      {"Cookie: sid=Xy12; theme=dark; lang=zh", "Cookie: <凭据>"},
      // Nothing after the separator: nothing to hide, nothing eaten.
      {R"(password="" next)", R"(password="" next)"},
      {"velquora::auth::Check", "velquora::auth::Check"},
  });
}

TEST(SanitizerText, ReplacesWebAddressesAndHosts) {
  ExpectEach({
      {"https://Panel.Example.com:8443/api/v1/user/info", "https://<域名1>:8443/<路径>"},
      {"GET http://panel.example.com/ ok", "GET http://<域名1> ok"},
      {"see https://panel.example.com?sub=Tk9x ok", "see https://<域名1>/<路径> ok"},
      {"(http://a.example.net/p) and panel.example.com",
       "(http://<域名1>/<路径>) and <域名2>"},
      {"dial hk01.node.example.net:443 failed", "dial <域名1>:443 failed"},
      {"HTTPS://PANEL.EXAMPLE.COM/API/V1", "HTTPS://<域名1>/<路径>"},
      // User info, on a name or an address, and the path after it.
      {"https://bob:S3cretPw@panel.example.com/sub/Tk9x", "https://<凭据>@<域名1>/<路径>"},
      {"socks5://relayuser:relaypass@203.0.113.7:1080", "socks5://<凭据>@<IP1>:1080"},
      {"socks5://u:pa,ss@203.0.113.7:1080 ok", "socks5://<凭据>@<IP1>:1080 ok"},
      // Kept names keep their host, not the path after it.
      {"https://github.com/owner/repo/releases", "https://github.com/<路径>"},
      {"http://www.gstatic.com/generate_204", "http://www.gstatic.com/<路径>"},
      {"update.microsoft.com and www.windows.com", "update.microsoft.com and www.windows.com"},
      {"notgithub.com", "<域名1>"},
      {"http://localhost:9090/proxies", "http://localhost:9090/<路径>"},
      // An IPv4 host's address is the IP step's; its path goes here.
      {"http://127.0.0.1:9090/proxies/GLOBAL", "http://127.0.0.1:9090/<路径>"},
      {"http://203.0.113.9:8080/sub/Tk9x", "http://<IP1>:8080/<路径>"},
      {"http://[2001:db8::1]:8080/x", "http://[<IP1>]:8080/<路径>"},
      // A bare host keeps no path or query either.
      {"cdn.example.io/s/Tk9xAbC?x=1 done", "<域名1>/<路径> done"},
      {"panel.example.com?sub=Tk9x", "<域名1>/<路径>"},
      // However long the path: nothing of it survives, nothing is split.
      {"GET https://panel.example.com/s/" + std::string(3000, 'p') + "/Tk9x?x=1 ok",
       "GET https://<域名1>/<路径> ok"},
      // Encoded blobs after a scheme are no host.
      {"vmess://eyJ2IjoiMiIsInBzIjoi+Yi=", "vmess://<凭据>"},
  });
}

TEST(SanitizerText, KeepsFileNamesHidesTheHomeFolder) {
  ExpectEach({
      {"geoip.metadb sysproxy.json config.yaml mihomo.exe",
       "geoip.metadb sysproxy.json config.yaml mihomo.exe"},
      {"GEOIP.METADB", "GEOIP.METADB"},
      {R"(data_dir=C:\Users\张三\AppData\Local\Velquora\core\config.yaml)",
       R"(data_dir=~\AppData\Local\Velquora\core\config.yaml)"},
      {R"({"dir":"C:\\Users\\bob.smith\\AppData"})", R"({"dir":"~\\AppData"})"},
      {"data_dir=/home/alice/.local/share/Velquora/logs/velquora-diag-20261215-143000.txt",
       "data_dir=~/.local/share/Velquora/logs/velquora-diag-20261215-143000.txt"},
      {"/Users/alice/Library x", "~/Library x"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
  });
  // A home folder of another shape, as the report hands it in.
  Sanitizer s("/var/lib/alice/");
  EXPECT_EQ(s.Text("data_dir=/var/lib/alice/.local/share/Velquora"), "data_dir=~/.local/share/Velquora");
}

TEST(SanitizerText, TokensAfterSeparatorsAndUUIDs) {
  ExpectEach({
      {"sid_0123456789abcdef0123456789abcdef ok", "sid_<凭据> ok"},
      {"node-0123456789abcdef0123456789abcdef", "node-<凭据>"},
      {"uuid 3f2b8c1e-9d4a-4e7b-a1c2-0f9e8d7c6b5a used", "uuid <凭据> used"},
      {"sub Tk9xAbCdEf0123456789GhIjKlMnOpQr45 ok", "sub <凭据> ok"},
      // Ordinary identifiers, numbers and versions stay.
      {"trade_no=2026123121000012 v0.6.4 mihomo Meta-v1.18.1", "trade_no=2026123121000012 v0.6.4 mihomo Meta-v1.18.1"},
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

TEST(SanitizerLines, ValuesBrokenOntoTheNextLine) {
  Sanitizer s;
  EXPECT_THAT(s.Lines({"resp {", R"(  "token": "Zq81)", R"(xK0p",)", "  \"n\": 1", "}"}),
              testing::ElementsAre("resp {", R"(  "token": "<凭据>)", "\",", "  \"n\": 1", "}"));
  EXPECT_THAT(s.Lines({"relay password:", "  Hunter2", "next line"}),
              testing::ElementsAre("relay password:", "  <凭据>", "next line"));
  EXPECT_THAT(s.Lines({"Authorization: Bearer", "eyJhbGciOiJIUzI1NiJ9x"}),
              testing::ElementsAre("Authorization: Bearer", "<凭据>"));
  EXPECT_TRUE(s.Lines({}).empty());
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
  for (const auto& c : cases) EXPECT_EQ(KeepHost(c.host), c.keep) << c.host;
}

TEST(SanitizerHelpers, LooksLikeFileNameStripPortIsLocalIP) {
  EXPECT_TRUE(LooksLikeFileName("geoip.metadb"));
  EXPECT_TRUE(LooksLikeFileName("App.LOG"));
  EXPECT_FALSE(LooksLikeFileName("example.com"));
  EXPECT_FALSE(LooksLikeFileName("noext"));
  EXPECT_FALSE(LooksLikeFileName("trailing."));

  EXPECT_EQ(StripPort("host:443"), "host");
  EXPECT_EQ(StripPort("host:http"), "host:http");
  EXPECT_EQ(StripPort(":443"), ":443");
  EXPECT_EQ(StripPort("host"), "host");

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
  for (const auto& c : cases) EXPECT_EQ(IsLocalIP(c.ip), c.local) << c.ip;
}

}  // namespace
}  // namespace velquora::diag
