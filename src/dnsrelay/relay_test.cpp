#include "dnsrelay/relay.h"

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net_address.h"
#include "base/notification.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/cannot_run.h"
#include "support/port_peer.h"
#include "support/refused_port.h"

namespace velquora::dnsrelay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kUser[] = "relayuser1";
constexpr char kPass[] = "Pa55w0rd-xyz";

TEST(Config, ValidateChecksInOrder) {
  struct Case {
    Config cfg;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {{"1.2.3.4", 1080, "", "", "8.8.8.8:53"}, ""},
      {{"::1", 1080, "u", "p", "[2001:4860:4860::8888]:53"}, ""},
      {{"", 1080, "", "", "8.8.8.8:53"}, "dnsrelay: 没有配置 DNS 中转"},
      {{"1.2.3.4", 0, "", "", "8.8.8.8:53"}, "dnsrelay: 没有配置 DNS 中转"},
      {{"1.2.3.4", 1080, "", "", ""}, "dnsrelay: 没有配置 DNS 中转"},
      {{"relay.example.com", 1080, "", "", "8.8.8.8:53"},
       "dnsrelay: 中转地址必须是 IP，不能是域名: relay.example.com"},
      {{"1.2.3.4", 1080, "", "", "8.8.8.8"}, "dnsrelay: 远程 DNS 地址无法解析: 8.8.8.8"},
      {{"1.2.3.4", 1080, "", "", "dns.google:53"}, "dnsrelay: 远程 DNS 必须是 IP: dns.google"},
      {{"1.2.3.4", 1080, "", "", "8.8.8.8:0"}, "dnsrelay: 远程 DNS 端口无效: 0"},
      {{"1.2.3.4", 1080, "", "", "8.8.8.8:65536"}, "dnsrelay: 远程 DNS 端口无效: 65536"},
      {{"1.2.3.4", 1080, "", "", "8.8.8.8:dns"}, "dnsrelay: 远程 DNS 端口无效: dns"},
      // The relay's own port only has to be positive here.
      {{"1.2.3.4", 99999, "", "", "8.8.8.8:53"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.Server + " " + c.cfg.DNS);
    auto st = c.cfg.Validate();
    if (*c.want == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
  EXPECT_EQ((Config{"1.2.3.4", 1080}.Addr()), "1.2.3.4:1080");
  EXPECT_EQ((Config{"2001:db8::1", 1080}.Addr()), "[2001:db8::1]:1080");
}

TEST(Config, HostNameRelayFailsValidationBeforeDialling) {
  auto r = Probe(*base::Context::Background(), {"relay.invalid", 1080, "", "", "8.8.8.8:53"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "dnsrelay: 中转地址必须是 IP，不能是域名: relay.invalid");
}

// --- a scripted relay in this process ---------------------------------------

// Accepts one connection and runs `script` on it; records the bytes the
// script read through Expect.
class FakeRelay {
 public:
  using Script = std::function<void(const base::Context&, platform::TCPConn&, FakeRelay&)>;

  explicit FakeRelay(Script script, const char* listen_on = "127.0.0.1:0")
      : stop_(base::Context::WithCancel(base::Context::Background())) {
    auto l = platform::ListenTCP(listen_on);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      auto conn = listener_->Accept(*stop_);
      if (!conn) return;
      script(*stop_, **conn, *this);
      // Hold the connection until the client is done, so that nothing the
      // client sees is caused by our closing early unless the script says so.
      char c;
      while (true) {
        auto r = (*conn)->Read(*stop_, &c, 1);
        if (!r || *r == 0) break;
      }
    });
  }
  ~FakeRelay() {
    stop_->Cancel();
    thread_.join();
  }
  int Port() const { return listener_->Port(); }

  // Reads n bytes from the client and records them.
  std::string Take(const base::Context& ctx, platform::TCPConn& conn, size_t n) {
    auto r = platform::ReadFull(ctx, conn, n);
    std::string got = r ? *r : "";
    std::lock_guard lock(mu_);
    received_ += got;
    return got;
  }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  base::ContextPtr stop_;
  std::unique_ptr<platform::TCPListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Pieces of a well-behaved relay, for scripts that misbehave later.
void Greet(const base::Context& ctx, platform::TCPConn& c, FakeRelay& r, bool auth) {
  r.Take(ctx, c, 2);
  r.Take(ctx, c, static_cast<uint8_t>(r.Received()[1]));
  if (!auth) {
    (void)c.Write(ctx, B({5, 0}));
    return;
  }
  (void)c.Write(ctx, B({5, 2}));
  std::string head = r.Take(ctx, c, 2);
  r.Take(ctx, c, static_cast<uint8_t>(head[1]));
  std::string plen = r.Take(ctx, c, 1);
  r.Take(ctx, c, static_cast<uint8_t>(plen[0]));
  (void)c.Write(ctx, B({1, 0}));
}

void AcceptConnect(const base::Context& ctx, platform::TCPConn& c, FakeRelay& r) {
  std::string head = r.Take(ctx, c, 4);
  r.Take(ctx, c, head[3] == 1 ? 6 : 18);
  (void)c.Write(ctx, B({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
}

// Reads the framed query and returns it.
std::string TakeQuery(const base::Context& ctx, platform::TCPConn& c, FakeRelay& r) {
  std::string len = r.Take(ctx, c, 2);
  return r.Take(ctx, c, (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]));
}

// A framed DNS answer to `query` with the given header changes.
std::string Answer(const std::string& query, int flags3, int flags4, int ancount, int id_delta = 0) {
  std::string m = query;
  int id = ((static_cast<uint8_t>(m[0]) << 8) | static_cast<uint8_t>(m[1])) + id_delta;
  m[0] = static_cast<char>(id >> 8);
  m[1] = static_cast<char>(id);
  m[2] = static_cast<char>(flags3);
  m[3] = static_cast<char>(flags4);
  m[6] = 0;
  m[7] = static_cast<char>(ancount);
  return B({static_cast<int>(m.size() >> 8), static_cast<int>(m.size() & 0xFF)}) + m;
}

TEST(ProbeStages, EachMalformedReplyNamesItsStage) {
  using Ctx = const base::Context&;
  using Conn = platform::TCPConn&;
  struct Case {
    const char* name;
    bool auth;
    FakeRelay::Script script;
    const char* want;
  };
  const std::string prefix = "中转可以连上，但远程 DNS 没有正常回应：";
  const Case cases[] = {
      {"method rejected", false,
       [](Ctx x, Conn c, FakeRelay& r) { r.Take(x, c, 3), (void)c.Write(x, B({5, 0xFF})); },
       "中转拒绝了我们支持的认证方式"},
      {"version 4", false,
       [](Ctx x, Conn c, FakeRelay& r) { r.Take(x, c, 3), (void)c.Write(x, B({4, 0})); },
       "对端不是 SOCKS5 中转（版本 4）"},
      {"unsupported method", true,
       [](Ctx x, Conn c, FakeRelay& r) { r.Take(x, c, 4), (void)c.Write(x, B({5, 0x03})); },
       "中转要求不支持的认证方式 0x03"},
      {"closed after greeting", false,
       [](Ctx x, Conn c, FakeRelay& r) { r.Take(x, c, 3), c.CloseWrite(); },
       "中转没有回应握手：连接已结束"},
      {"half a method reply", false,
       [](Ctx x, Conn c, FakeRelay& r) { r.Take(x, c, 3), (void)c.Write(x, B({5})), c.CloseWrite(); },
       "中转没有回应握手：连接意外结束"},
      {"connect refused", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false);
         r.Take(x, c, 10);
         (void)c.Write(x, B({5, 5, 0, 1}));
       },
       "中转拒绝连接远程 DNS（错误码 0x05）"},
      {"unknown address type", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false);
         r.Take(x, c, 10);
         (void)c.Write(x, B({5, 0, 0, 7}));
       },
       "中转返回了无法识别的地址类型 0x07"},
      {"short bound address", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false);
         r.Take(x, c, 10);
         (void)c.Write(x, B({5, 0, 0, 1, 127, 0}));
         c.CloseWrite();
       },
       "中转的回应不完整：连接意外结束"},
      {"reply length below 12", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false), AcceptConnect(x, c, r), TakeQuery(x, c, r);
         (void)c.Write(x, B({0, 11}) + std::string(11, '\0'));
       },
       "回应长度异常"},
      {"truncated answer", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false), AcceptConnect(x, c, r);
         std::string a = Answer(TakeQuery(x, c, r), 0x81, 0x80, 1);
         (void)c.Write(x, a.substr(0, a.size() - 1));
         c.CloseWrite();
       },
       "回应不完整：连接意外结束"},
      {"mismatched id", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false), AcceptConnect(x, c, r);
         (void)c.Write(x, Answer(TakeQuery(x, c, r), 0x81, 0x80, 1, 1));
       },
       "回应与查询对不上"},
      {"not a response", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false), AcceptConnect(x, c, r);
         (void)c.Write(x, Answer(TakeQuery(x, c, r), 0x01, 0x00, 1));
       },
       "收到的不是回应报文"},
      {"server failure", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false), AcceptConnect(x, c, r);
         (void)c.Write(x, Answer(TakeQuery(x, c, r), 0x81, 0x82, 0));
       },
       "DNS 返回错误码 2"},
      {"no records", false,
       [](Ctx x, Conn c, FakeRelay& r) {
         Greet(x, c, r, false), AcceptConnect(x, c, r);
         (void)c.Write(x, Answer(TakeQuery(x, c, r), 0x81, 0x80, 0));
       },
       "DNS 没有返回任何记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.script);
    Config cfg{"127.0.0.1", relay.Port(), c.auth ? kUser : "", c.auth ? kPass : "", "8.8.8.8:53"};
    auto r = Probe(*base::Context::Background(), cfg);
    ASSERT_FALSE(r.has_value());
    std::string text = r.error().text();
    bool query_stage = std::string(c.want).find("回应") == 0 || std::string(c.want).find("收到") == 0 ||
                       std::string(c.want).find("DNS") == 0;
    EXPECT_EQ(text, query_stage ? prefix + c.want : std::string(c.want));
    EXPECT_THAT(text, Not(HasSubstr(kPass)));
  }
}

TEST(ProbeStages, WrongCredentialsAreReportedWithoutThem) {
  FakeRelay relay([](const base::Context& x, platform::TCPConn& c, FakeRelay& r) {
    r.Take(x, c, 4);
    (void)c.Write(x, B({5, 2}));
    r.Take(x, c, 2 + sizeof(kUser) - 1 + 1 + sizeof(kPass) - 1);
    (void)c.Write(x, B({1, 1}));
  });
  auto r = Probe(*base::Context::Background(),
                 {"127.0.0.1", relay.Port(), kUser, kPass, "8.8.8.8:53"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "中转的账号或密码不正确");
  // The authentication request is RFC 1929's: version 1, lengths and values.
  EXPECT_EQ(relay.Received(), B({5, 2, 0, 2, 1, 10}) + kUser + B({12}) + kPass);
}

TEST(ProbeStages, OverlongCredentialsAreRefusedBeforeSending) {
  FakeRelay relay([](const base::Context& x, platform::TCPConn& c, FakeRelay& r) {
    r.Take(x, c, 4);
    (void)c.Write(x, B({5, 2}));
  });
  std::string long_pass(256, 'p');
  auto r = Probe(*base::Context::Background(),
                 {"127.0.0.1", relay.Port(), kUser, long_pass, "8.8.8.8:53"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "中转的账号或密码过长");
}

TEST(ProbeStages, WritesTheRequestsTheProtocolsDefine) {
  struct Case {
    const char* dns;
    std::string connect;  // the expected CONNECT request
  };
  const Case cases[] = {
      {"8.8.8.8:53", B({5, 1, 0, 1, 8, 8, 8, 8, 0, 53})},
      {"[::ffff:8.8.4.4]:53", B({5, 1, 0, 1, 8, 8, 4, 4, 0, 53})},
      {"[2001:4860:4860::8888]:5353",
       B({5, 1, 0, 4, 0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88,
          0x14, 0xE9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    std::string query;
    base::Notification queried;
    FakeRelay relay([&](const base::Context& x, platform::TCPConn& conn, FakeRelay& r) {
      Greet(x, conn, r, false);
      AcceptConnect(x, conn, r);
      std::string q = TakeQuery(x, conn, r);
      (void)conn.Write(x, Answer(q, 0x81, 0x80, 1));
      query = q;
      queried.Notify();
    });
    auto r = Probe(*base::Context::Background(), {"127.0.0.1", relay.Port(), "", "", c.dns});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    queried.Wait();
    const std::string& q = query;
    // No user: the three-byte greeting, then straight to CONNECT.
    EXPECT_EQ(relay.Received().substr(0, 3 + c.connect.size()), B({5, 1, 0}) + c.connect);
    EXPECT_EQ(q.substr(2, 10), B({1, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q.substr(12), B({3}) + "www" + B({6}) + "google" + B({3}) + "com" + B({0, 0, 1, 0, 1}));
    uint16_t id = (static_cast<uint8_t>(q[0]) << 8) | static_cast<uint8_t>(q[1]);
    EXPECT_TRUE(id >= 1 && id <= 65534);
  }
}

TEST(QueryA, NameRules) {
  struct Case {
    std::string name;
    std::string question;  // "" when the name is refused
  };
  const Case cases[] = {
      {"example.com.", B({7}) + "example" + B({3}) + "com" + B({0})},
      {"a.b", B({1}) + "a" + B({1}) + "b" + B({0})},
      {"a..b", ""},
      {".", ""},
      {std::string(64, 'x') + ".com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string query;
    base::Notification queried;
    FakeRelay peer([&](const base::Context& x, platform::TCPConn& conn, FakeRelay& r) {
      if (c.question.empty()) return;
      std::string q = TakeQuery(x, conn, r);
      (void)conn.Write(x, Answer(q, 0x81, 0x80, 1));
      query = q;
      queried.Notify();
    });
    auto ctx = base::Context::Background();
    auto conn = platform::DialTCP(*ctx, "127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(conn.has_value());
    auto st = QueryA(*ctx, **conn, c.name);
    if (c.question.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), "域名无效：" + c.name);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      queried.Wait();
      EXPECT_EQ(query.substr(12), c.question + B({0, 1, 0, 1}));
    }
    (*conn)->Close();
  }
}

TEST(ProbeStages, SilentRelayEndsAtTheContextDeadline) {
  base::Notification greeted;
  FakeRelay relay([&](const base::Context& x, platform::TCPConn& c, FakeRelay& r) {
    r.Take(x, c, 3);
    greeted.Notify();  // and never answer
  });
  base::ManualClock clock;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), base::seconds(10), clock);
  auto probe = std::async(std::launch::async, [&] {
    return Probe(*ctx, {"127.0.0.1", relay.Port(), "", "", "8.8.8.8:53"}, clock);
  });
  greeted.Wait();
  clock.Advance(base::seconds(10));
  auto r = probe.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), StartsWith("中转没有回应握手："));
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));
}

// --- real peers: microsocks as the relay, dnsmasq as the nameserver ----------

constexpr char kMicrosocks[] = "/usr/bin/microsocks";
constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";
constexpr char kProbeAnswer[] = "93.184.216.34";

using Peer = velquora::testing::PortPeer;

std::unique_ptr<Peer> StartRelay(const std::string& ip, bool with_auth) {
  return std::make_unique<Peer>(
      kMicrosocks,
      [&](int port) {
        std::vector<std::string> args{"-i", ip, "-p", std::to_string(port)};
        if (with_auth) args.insert(args.end(), {"-u", kUser, "-P", kPass});
        return args;
      },
      ip, std::chrono::seconds(5));
}

// answer: the address for the probe name, or "" for NXDOMAIN.
std::unique_ptr<Peer> StartNameserver(const std::string& ip, const std::string& answer) {
  return std::make_unique<Peer>(
      kDnsmasq,
      [&](int port) {
        return std::vector<std::string>{"--no-daemon", "--port=" + std::to_string(port),
                                        "--listen-address=" + ip, "--bind-interfaces", "--no-resolv",
                                        "--no-hosts", "-C", "/dev/null", "--pid-file",
                                        "--address=/" + std::string(kProbeName) + "/" + answer};
      },
      ip, std::chrono::seconds(5));
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kMicrosocks) || !std::filesystem::exists(kDnsmasq))
      VQ_CANNOT_RUN() << "microsocks or dnsmasq is not installed";
  }
  static Config ConfigFor(const Peer& relay, const std::string& relay_ip, const Peer& ns,
                          const std::string& ns_ip, bool auth, std::string pass = kPass) {
    return Config{relay_ip, relay.port(), auth ? kUser : "", auth ? pass : "",
                  base::JoinHostPort(ns_ip, std::to_string(ns.port()))};
  }
};

TEST_F(RealPeers, ProbeSucceedsWithAndWithoutCredentials) {
  auto ns = StartNameserver("127.0.0.1", kProbeAnswer);
  ASSERT_TRUE(ns->Ready());
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth);
    auto relay = StartRelay("127.0.0.1", auth);
    ASSERT_TRUE(relay->Ready());
    auto ctx = base::Context::WithTimeout(base::Context::Background(), base::seconds(20));
    auto r = Probe(*ctx, ConfigFor(*relay, "127.0.0.1", *ns, "127.0.0.1", auth));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_GT(r->count(), 0);
  }
}

TEST_F(RealPeers, ProbeWorksOverIPv6) {
  if (!platform::ListenTCP("[::1]:0")) VQ_CANNOT_RUN() << "no IPv6 loopback";
  auto ns = StartNameserver("::1", kProbeAnswer);
  auto relay = StartRelay("::1", true);
  ASSERT_TRUE(ns->Ready());
  ASSERT_TRUE(relay->Ready());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), base::seconds(20));
  auto r = Probe(*ctx, ConfigFor(*relay, "::1", *ns, "::1", true));
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(RealPeers, FailuresNameTheirStage) {
  auto ns = StartNameserver("127.0.0.1", kProbeAnswer);
  auto nx = StartNameserver("127.0.0.1", "");
  auto relay = StartRelay("127.0.0.1", true);
  ASSERT_TRUE(ns->Ready());
  ASSERT_TRUE(nx->Ready());
  ASSERT_TRUE(relay->Ready());
  velquora::testing::RefusedPort dead;

  struct Case {
    const char* name;
    Config cfg;
    std::string want_prefix;
  };
  Config wrong_pass = ConfigFor(*relay, "127.0.0.1", *ns, "127.0.0.1", true, "not-the-password");
  Config nxdomain = ConfigFor(*relay, "127.0.0.1", *nx, "127.0.0.1", true);
  Config no_ns = ConfigFor(*relay, "127.0.0.1", *ns, "127.0.0.1", true);
  no_ns.DNS = dead.Address();
  Config no_relay = ConfigFor(*relay, "127.0.0.1", *ns, "127.0.0.1", true);
  no_relay.Port = dead.port();
  const Case cases[] = {
      {"wrong password", wrong_pass, "中转的账号或密码不正确"},
      {"name error", nxdomain, "中转可以连上，但远程 DNS 没有正常回应：DNS 返回错误码 3"},
      {"nameserver down", no_ns, "中转拒绝连接远程 DNS（错误码 0x"},
      {"relay down", no_relay, "连不上 DNS 中转 " + dead.Address() + "："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = base::Context::WithTimeout(base::Context::Background(), base::seconds(20));
    auto r = Probe(*ctx, c.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith(c.want_prefix));
    EXPECT_THAT(r.error().text(), Not(HasSubstr(c.cfg.Pass.empty() ? "\x01" : c.cfg.Pass)));
    EXPECT_THAT(r.error().text(), Not(HasSubstr(kPass)));
  }
}

}  // namespace
}  // namespace velquora::dnsrelay
