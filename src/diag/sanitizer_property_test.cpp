// The sanitizer against secrets it has never seen: random passwords,
// tokens, relay credentials, e-mail addresses, public addresses and
// subscription URLs, each placed into the line shapes our logs, the core's
// output and the panel's answers take. None may come out, while the
// ordinary text around them stays readable. The seed is fixed, so a failure
// names a line that can be replayed.
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diag/sanitizer.h"

namespace velquora::diag {
namespace {

class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string From(std::string_view alphabet, size_t min, size_t max) {
    size_t n = min + Below(max - min + 1);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[Below(alphabet.size())];
    return out;
  }

  // Passwords as people choose them: letters, digits and the punctuation a
  // password policy asks for, commas and brackets included. No white space,
  // no quotes and no "&" or "=": an unquoted field cannot hold those.
  std::string Password() {
    return From("abcdefghijkmnpqrstuvwxyz", 1, 1) +
           From("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789!#$%^*()_+-,.;[]{}@~",
                7, 15) +
           From("23456789", 1, 1);
  }
  std::string Token() { return From("0123456789abcdef", 32, 32); }
  std::string Base64Token() {
    return From("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 32, 44);
  }
  std::string User() { return From("abcdefghijkmnpqrstuvwxyz", 3, 3) + From("abcdefghijkmnpqrstuvwxyz0123456789", 3, 8); }
  std::string Label() { return From("abcdefghijkmnpqrstuvwxyz", 3, 3) + From("abcdefghijkmnpqrstuvwxyz0123456789-", 2, 8) + "q"; }
  std::string Host() {
    static const char* tlds[] = {"com", "net", "org", "io", "xyz", "cloud"};
    return Label() + "." + Label() + "." + tlds[Below(6)];
  }
  std::string Email() { return User() + "." + User() + "@" + Host(); }
  std::string IPv4() {
    // Public unicast only: the private and benchmark ranges stay by design.
    static const int firsts[] = {23, 45, 61, 89, 103, 139, 185, 203, 211};
    return fmt::format("{}.{}.{}.{}", firsts[Below(9)], Below(256), Below(256), 1 + Below(254));
  }
  std::string IPv6() {
    return fmt::format("2a0{:x}:{:x}:{:x}::{:x}", 1 + Below(15), 1 + Below(0xfffe),
                       1 + Below(0xfffe), 1 + Below(0xfffe));
  }

 private:
  std::mt19937 rng_;
};

// One secret in one line: the text that must not survive, and the lines.
struct Planted {
  std::vector<std::string> secrets;
  std::vector<std::string> lines;
};

// Ordinary text that must stay as it is around the secrets.
constexpr std::string_view kOrdinary[] = {
    "2026-12-31T21:05:09.123+08:00", "INFO", "0.6.4", "上行 1048576 字节", "连接失败",
    "香港 01 | IPLC", "mixed-port=7890", "attempt=2",
};

std::string Around(Draw& d, std::string_view middle) {
  std::string pre = fmt::format("{} {} 连接失败 ", kOrdinary[0], kOrdinary[1]);
  std::string post = fmt::format(" attempt=2 节点=\"香港 01 | IPLC\" 上行 1048576 字节 v0.6.4");
  switch (d.Below(3)) {
    case 0: return pre + std::string(middle) + post;
    case 1: return pre + std::string(middle);
    default: return std::string(middle) + post;
  }
}

Planted Plant(Draw& d) {
  const std::string pw = d.Password();
  const std::string tok = d.Below(2) ? d.Token() : d.Base64Token();
  const std::string user = d.User();
  const std::string relay_pw = d.Password();
  const std::string email = d.Email();
  const std::string host = d.Host();
  const std::string ip = d.Below(3) ? d.IPv4() : d.IPv6();
  const std::string ip_host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  const std::string sub_path = fmt::format("s/{}", tok);
  static const char* pw_keys[] = {"password", "passwd", "pwd", "Password", "relay_pass", "secret"};
  static const char* tok_keys[] = {"token", "access_token", "api_key", "X-Api-Key", "auth_data",
                                   "sid", "refreshToken"};
  const std::string pk = pw_keys[d.Below(6)];
  const std::string tk = tok_keys[d.Below(7)];
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> shapes = {
      {{pk + "=" + pw}, {pw}},
      {{pk + ": " + pw}, {pw}},
      {{"(" + pk + "=" + pw + ")"}, {pw}},
      {{"[" + tk + "=" + tok + "]"}, {tok}},
      {{"a=1;" + tk + "=" + tok + ";b=2"}, {tok}},
      {{tk + "=" + tok + "," + pk + "=" + pw}, {tok, pw}},
      {{pk + ": \"" + pw + " " + pw + "\""}, {pw}},
      {{"{\"email\":\"" + email + "\",\"" + pk + "\":\"" + pw + "\"}"}, {email, pw}},
      {{"body=\"{\\\"" + tk + "\\\":\\\"" + tok + "\\\"}\""}, {tok}},
      {{"Authorization: Bearer " + tok}, {tok}},
      {{"Authorization: Basic " + tok}, {tok}},
      {{"Authorization: " + tok}, {tok}},
      {{"url=https://" + host + "/api/v1/client/subscribe?token=" + tok}, {tok, host}},
      {{"GET https://" + host + "/" + sub_path + " 403"}, {tok, host, sub_path}},
      {{"候选 https://" + host + "?sub=" + tok}, {tok, host}},
      {{"HTTPS://" + user + ":" + relay_pw + "@" + host + "/" + sub_path}, {user, relay_pw, host, tok}},
      {{"relay=socks5://" + user + ":" + relay_pw + "@" + ip_host + ":1080"}, {user, relay_pw, ip}},
      {{"relay_user=" + user + " relay_pass=" + relay_pw}, {user, relay_pw}},
      {{"username: " + user}, {user}},
      {{"dial " + host + ":443 failed"}, {host}},
      {{host + "/" + sub_path}, {host, tok}},
      {{"exit ip=" + ip}, {ip}},
      {{"email=" + email}, {email}},
      {{"sid_" + d.Token()}, {}},
      // A value the log broke onto the next line.
      {{pk + ":", "  " + pw}, {pw}},
      {{"{", "  \"" + tk + "\": \"" + tok.substr(0, 10), tok.substr(10) + "\"", "}"},
       {tok.substr(0, 10), tok.substr(10)}},
      {{"Authorization: Bearer", tok}, {tok}},
  };
  auto& [lines, secrets] = shapes[d.Below(shapes.size())];
  Planted p;
  p.secrets = secrets;
  if (lines.size() == 1) {
    p.lines = {Around(d, lines[0])};
  } else {
    // The first line of a wrapped value ends where the log broke it.
    p.lines = lines;
    p.lines.front() = fmt::format("{} {} ", kOrdinary[0], kOrdinary[1]) + p.lines.front();
  }
  if (secrets.empty()) p.secrets = {p.lines.front().substr(p.lines.front().find("sid_") + 4, 32)};
  return p;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SanitizerProperty, NoRandomSecretSurvivesAnyLineShape) {
  Draw d(20261231);
  for (int round = 0; round < 3000; ++round) {
    Planted p = Plant(d);
    Sanitizer s;
    std::string out = Joined(s.Lines(p.lines));
    for (const auto& secret : p.secrets) {
      ASSERT_EQ(out.find(secret), std::string::npos)
          << "round " << round << " secret " << secret << "\nin:  " << Joined(p.lines)
          << "out: " << out;
    }
    // Ordinary text around the secret stays readable.
    for (std::string_view keep : {"连接失败", "attempt=2", "香港 01 | IPLC", "上行 1048576 字节",
                                  "v0.6.4", "2026-12-31T21:05:09.123+08:00"}) {
      if (Joined(p.lines).find(keep) != std::string::npos) {
        ASSERT_NE(out.find(keep), std::string::npos)
            << "round " << round << " lost " << keep << "\nin:  " << Joined(p.lines)
            << "out: " << out;
      }
    }
  }
}

// A report is built while the user waits, from lines outside input reaches
// (the core keeps lines of up to 1 MB). Shapes that make a backtracking
// search slow, each a megabyte long with a secret at its end: the search
// must finish and still find the secret.
TEST(SanitizerProperty, MegabyteLinesStaySanitized) {
  const std::string secret = "Zq81xK0pW3mN7";
  const std::vector<std::string> fillers = {
      "1.a-", "a.", "a://", "a@", "password=", "x\"", "\\\"", "1:", "a-b.", "sid_", "Bearer ",
      "https://h/", "\"token\":\"", "0123456789abcdef",
  };
  for (const auto& f : fillers) {
    std::string line;
    while (line.size() < (1 << 20)) line += f;
    line += " password=" + secret + " https://panel.example.com/s/" + secret + " 8.8.8.8";
    Sanitizer s;
    std::string out = s.Text(line);
    EXPECT_EQ(out.find(secret), std::string::npos) << "filler " << f;
    EXPECT_EQ(out.find("panel.example.com"), std::string::npos) << "filler " << f;
    EXPECT_EQ(out.find("8.8.8.8"), std::string::npos) << "filler " << f;
  }
}

}  // namespace
}  // namespace velquora::diag
