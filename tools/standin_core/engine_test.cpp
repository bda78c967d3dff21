// Configuration checks, rule matching and the engine's routing and groups.
#include "standin_core/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standin_core/config.h"
#include "standin_core/delay.h"
#include "standin_core/rules.h"

namespace velquora::standin {
namespace {

// Parses YAML that a test expects to be well formed. A parse failure or a reported problem marks
// the test as failed without stopping it, so an empty Config is returned to give the caller
// something to work on.
Config Parse(std::string_view yaml) {
  std::vector<std::string> problems;
  auto cfg = ParseConfig(yaml, &problems);
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text());
  // The streamed text is evaluated after a failed check, so front() is not called on an empty
  // list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  return cfg ? *cfg : Config{};
}

// Shared by the config and engine tests, which index into it: rules[3] is the no-resolve rule,
// groups[1] the url-test group, proxies[0] the one with a quoted port. Inserting entries shifts
// those indexes. vm comes first in both automatic groups although it cannot carry traffic here, so
// a correct pick has to step over it.
constexpr std::string_view kProfile = R"(
mixed-port: 7890
external-controller: 127.0.0.1:9090
secret: abc
mode: Rule
proxies:
  - {name: "节点 A", type: socks5, server: 127.0.0.2, port: "1080"}
  - name: web
    type: http
    server: 127.0.0.1
    port: 3128
    username: u
    password: p
  - {name: vm, type: vmess, server: 127.0.0.1, port: 443, uuid: x}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [自动选择, 节点 A, web, DIRECT]}
  - {name: 自动选择, type: url-test, url: "http://127.0.0.1/generate_204", proxies: [vm, 节点 A]}
  - {name: 故障转移, type: fallback, proxies: [vm, web]}
rules:
  - DOMAIN,exact.test,REJECT
  - DOMAIN-SUFFIX,corp.test,web
  - DOMAIN-KEYWORD,tracker,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR6,fd00::/8,节点 A
  - GEOIP,CN,DIRECT
  - MATCH,节点选择
tun:
  enable: true
  stack: system
dns:
  enable: true
  nameserver: [223.5.5.5]
)";

TEST(ConfigTest, ReadsProfileKeys) {
  Config cfg = Parse(kProfile);
  EXPECT_EQ(cfg.mixed_port, 7890);
  EXPECT_EQ(cfg.mode, "rule");  // the core accepts any case
  ASSERT_EQ(cfg.proxies.size(), 3u);
  EXPECT_EQ(cfg.proxies[0].port, 1080);  // quoted port
  EXPECT_EQ(cfg.proxies[1].username, "u");
  ASSERT_EQ(cfg.groups.size(), 3u);
  EXPECT_EQ(cfg.groups[1].url, "http://127.0.0.1/generate_204");
  ASSERT_EQ(cfg.rules.size(), 7u);
  EXPECT_TRUE(cfg.rules[3].no_resolve);
  EXPECT_TRUE(cfg.tun.enable);
  EXPECT_EQ(cfg.tun.stack, "system");
  EXPECT_TRUE(cfg.dns.enable);
  // The first group names 自动选择, which is defined after it, so this also shows that a member may
  // refer to a later group.
  EXPECT_TRUE(CheckConfig(cfg).empty()) << CheckConfig(cfg).front();
}

// Each YAML here must pass Parse without a problem, so the fault has to be found by CheckConfig:
// the text is well formed, but its contents cannot be used.
TEST(ConfigTest, UnusableConfigurationsAreReported) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string problem;
  };
  const std::string base = "mixed-port: 7890\n";
  // A port above 65535, such as 70000, is expected to give the same message as an absent one. In
  // the loop case a lists b and b lists a, so walking the groups would never reach a node.
  const Case cases[] = {
      {"missing server", base + "proxies:\n  - {name: a, type: socks5, port: 1}\n", "proxy a: missing server"},
      {"missing port", base + "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1}\n", "proxy a: missing port"},
      {"port out of range", base + "proxies:\n  - {name: a, type: http, server: h, port: 70000}\n",
       "proxy a: missing port"},
      {"duplicate proxy", base + "proxies:\n  - {name: a, type: http, server: h, port: 1}\n"
                                 "  - {name: a, type: http, server: h, port: 2}\n",
       "proxy a: duplicate name"},
      {"unknown member", base + "proxy-groups:\n  - {name: g, type: select, proxies: [nope]}\n",
       "proxy group g: proxy 'nope' not found"},
      {"empty group", base + "proxy-groups:\n  - {name: g, type: select}\n", "proxy group g: `proxies` missing"},
      {"bad group type", base + "proxy-groups:\n  - {name: g, type: relay, proxies: [DIRECT]}\n",
       "unsupported group type"},
      {"group loop", base + "proxy-groups:\n  - {name: a, type: select, proxies: [b]}\n"
                              "  - {name: b, type: select, proxies: [a]}\n",
       "loop detected"},
      {"rule target", base + "rules:\n  - MATCH,nowhere\n", "proxy [nowhere] not found"},
      {"bad cidr", base + "rules:\n  - IP-CIDR,10.0.0.0/33,DIRECT\n", "invalid CIDR"},
      {"unknown rule", base + "rules:\n  - SOMETHING,x,DIRECT\n", "unsupported rule type"},
      {"bad mode", base + "mode: sideways\n", "invalid mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Parse(c.yaml);
    auto problems = CheckConfig(cfg);
    // ASSERT rather than EXPECT, because the next line calls front(), which is undefined on an
    // empty list.
    ASSERT_FALSE(problems.empty());
    // Compares a substring of the first problem, so the wording around it may change, but the
    // order in which problems are reported matters.
    EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
  }
}

TEST(ConfigTest, WrongKindsAndBrokenYAMLAreProblems) {
  std::vector<std::string> problems;
  auto cfg = ParseConfig("mixed-port: [1]\nproxies: {a: 1}\nrules:\n  - MATCH\n", &problems);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("mixed-port"), std::string::npos);
  EXPECT_NE(problems[1].find("proxies"), std::string::npos);
  EXPECT_NE(problems[2].find("MATCH"), std::string::npos);

  // An item that is no mapping is passed over, and the items after it count.
  problems.clear();
  cfg = ParseConfig("proxies:\n  - just a name\n  - {name: a, type: Socks5}\nproxy-groups: 7\n", &problems);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->proxies.size(), 1u);
  EXPECT_EQ(cfg->proxies[0].name, "a");
  EXPECT_EQ(cfg->proxies[0].type, "socks5");
  EXPECT_THAT(problems, ::testing::ElementsAre("proxy 0: not a mapping", "proxy-groups: not a list"));

  problems.clear();
  EXPECT_FALSE(ParseConfig("a: [1, 2\n", &problems));
  EXPECT_FALSE(ParseConfig("- just\n- a list\n", &problems));
}

// Checks one rule against one host at a time, without an engine, so rule order and targets play no
// part.
TEST(RulesTest, Matching) {
  struct Case {
    const char* rule;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"DOMAIN,Example.com,DIRECT", "example.COM", true},
      {"DOMAIN,example.com,DIRECT", "www.example.com", false},
      {"DOMAIN-SUFFIX,example.com,DIRECT", "a.b.example.com", true},
      {"DOMAIN-SUFFIX,example.com,DIRECT", "example.com", true},
      {"DOMAIN-SUFFIX,example.com,DIRECT", "badexample.com", false},
      {"DOMAIN-KEYWORD,goog,DIRECT", "www.google.com", true},
      {"IP-CIDR,127.0.0.0/8,DIRECT", "127.9.9.9", true},
      {"IP-CIDR,127.0.0.2/32,DIRECT", "127.0.0.3", false},
      {"IP-CIDR,10.1.0.0/17,DIRECT", "10.1.127.255", true},
      {"IP-CIDR,10.1.0.0/17,DIRECT", "10.1.128.0", false},
      {"IP-CIDR,10.0.0.0/8,DIRECT", "::ffff:10.2.3.4", true},
      {"IP-CIDR,10.0.0.0/8,DIRECT", "ten.example", false},  // names are never resolved
      {"IP-CIDR6,2001:db8::/32,DIRECT", "2001:db8::1", true},
      {"IP-CIDR6,2001:db8::/32,DIRECT", "2001:db9::1", false},
      {"GEOIP,CN,DIRECT", "1.2.4.8", false},
      {"MATCH,DIRECT", "anything", true},
  };
  for (const Case& c : cases) {
    auto rule = ParseRule(c.rule);
    // The rule is dereferenced below, so a rule that does not parse must end the test here.
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(RuleMatches(*rule, c.host), c.match) << c.rule << " vs " << c.host;
  }
}

// The payload has commas of its own, so splitting the rule at each comma would cut it short and
// take the wrong field as the target. The commas inside the parentheses must stay in the payload.
TEST(RulesTest, LogicalRuleKeepsCommasInPayload) {
  auto rule = ParseRule("AND,((DOMAIN,a.com),(NETWORK,TCP)),节点");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->payload, "((DOMAIN,a.com),(NETWORK,TCP))");
  EXPECT_EQ(rule->target, "节点");
}

// Runs both pickers on the same members, which shows where they differ: with delays 300, 120 and
// 200 the fastest is index 1, while the first alive is index 0.
TEST(PickerTest, AutomaticGroupsChoose) {
  using M = MemberState;
  struct Case {
    const char* name;
    std::vector<MemberState> members;
    size_t fastest, first_alive;
  };
  // A delay of 0 is numerically the lowest, so PickFastest has to leave it out explicitly;
  // PickFirstAlive still takes that member because it looks at the alive flag. With every member
  // dead both return 0, which is still a valid index.
  const Case cases[] = {
      {"untested", {M{true, {}}, M{true, {}}}, 0, 0},
      {"lowest delay", {M{true, 300}, M{true, 120}, M{true, 200}}, 1, 0},
      {"tie keeps order", {M{true, 50}, M{true, 50}}, 0, 0},
      {"dead skipped", {M{false, 0}, M{true, 80}}, 1, 1},
      {"zero delay is a failure", {M{true, 0}, M{true, 90}}, 1, 0},
      {"all dead", {M{false, 0}, M{false, 0}}, 0, 0},
      {"untested live beats dead", {M{false, 0}, M{true, {}}}, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickFastest(c.members), c.fastest) << c.name;
    EXPECT_EQ(PickFirstAlive(c.members), c.first_alive) << c.name;
  }
}

TEST(EngineTest, GlobalListsBuiltinsGroupsThenProxies) {
  Engine engine(Parse(kProfile));
  auto j = engine.ProxiesJSON()["proxies"];
  EXPECT_EQ(j["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(j["GLOBAL"]["all"], nlohmann::json({"DIRECT", "REJECT", "节点选择", "自动选择", "故障转移", "节点 A", "web", "vm"}));
  EXPECT_EQ(j["自动选择"]["type"], "URLTest");
  EXPECT_EQ(j["故障转移"]["type"], "Fallback");
  EXPECT_EQ(j["节点 A"]["type"], "Socks5");
  EXPECT_EQ(j["vm"]["type"], "Vmess");
  EXPECT_FALSE(j["vm"]["alive"]);  // cannot carry traffic here
  EXPECT_TRUE(j["节点 A"]["alive"]);
  // Until a test ran, the automatic groups fall back on what is alive.
  EXPECT_EQ(j["故障转移"]["now"], "web");
}

TEST(EngineTest, ResolvesChainsNodeFirst) {
  Engine engine(Parse(kProfile));
  ASSERT_TRUE(engine.Select("节点选择", "节点 A"));
  struct Case {
    const char* host;
    std::vector<std::string> chains;
    const char* rule;
  };
  const Case cases[] = {
      {"exact.test", {"REJECT"}, "Domain"},
      {"x.corp.test", {"web"}, "DomainSuffix"},
      {"mytracker.net", {"REJECT"}, "DomainKeyword"},
      {"10.1.2.3", {"DIRECT"}, "IPCIDR"},
      {"fd00::1", {"节点 A"}, "IPCIDR6"},
      {"elsewhere.test", {"节点 A", "节点选择"}, "Match"},
  };
  for (const Case& c : cases) {
    auto r = engine.Resolve(c.host);
    EXPECT_EQ(r.chains, c.chains) << c.host;
    EXPECT_EQ(r.rule, c.rule) << c.host;
  }
  EXPECT_EQ(engine.Resolve("x.corp.test").out.kind, Outbound::Kind::HTTP);
  EXPECT_EQ(engine.Resolve("x.corp.test").out.username, "u");

  // Nested groups: the selector points at the url-test group.
  ASSERT_TRUE(engine.Select("节点选择", "自动选择"));
  EXPECT_EQ(engine.Resolve("a.test").chains, (std::vector<std::string>{"节点 A", "自动选择", "节点选择"}));

  ASSERT_TRUE(engine.SetMode("global"));
  EXPECT_EQ(engine.Resolve("exact.test").chains, (std::vector<std::string>{"DIRECT", "GLOBAL"}));
  ASSERT_TRUE(engine.Select("GLOBAL", "web"));
  auto r = engine.Resolve("10.1.2.3");
  EXPECT_EQ(r.chains, (std::vector<std::string>{"web", "GLOBAL"}));
  EXPECT_EQ(r.rule, "");
  ASSERT_TRUE(engine.SetMode("direct"));
  EXPECT_EQ(engine.Resolve("x.corp.test").chains, std::vector<std::string>{"DIRECT"});
  EXPECT_FALSE(engine.SetMode("sideways"));
  EXPECT_EQ(engine.mode(), "direct");
}

TEST(EngineTest, SelectErrors) {
  Engine engine(Parse(kProfile));
  struct Case {
    const char* group;
    const char* member;
    // The accessors return references to static errors, so the table can hold their addresses and
    // base::Is can tell which one came back.
    const base::Error* err;
  };
  // Each row isolates one check. 节点 A exists but is not a group; vm does belong to 自动选择, so the
  // group's type must be what refuses it; and vm exists but is not listed in 节点选择.
  const Case cases[] = {
      {"nope", "DIRECT", &Engine::NotFound()},
      {"节点 A", "DIRECT", &Engine::NotSelector()},
      {"自动选择", "vm", &Engine::NotSelector()},
      {"节点选择", "vm", &Engine::NotMember()},
  };
  for (const Case& c : cases) {
    auto st = engine.Select(c.group, c.member);
    ASSERT_FALSE(st) << c.group;
    EXPECT_TRUE(base::Is(st.error(), *c.err)) << c.group << ": " << st.error().text();
  }
  // The expected value is the group's first listed member, the choice a new selector starts with.
  EXPECT_EQ(engine.Now("节点选择"), "自动选择");  // failed selections changed nothing
}

TEST(EngineTest, DelayTestsFeedHistoryAndAutomaticGroups) {
  Engine engine(Parse(kProfile));
  // A node this program cannot speak fails without any traffic and stays dead.
  auto vm = engine.TestDelay("vm", "http://127.0.0.1:9/generate_204", std::chrono::milliseconds(500), nullptr);
  EXPECT_FALSE(vm);
  auto j = engine.ProxyJSON("vm");
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["history"].size(), 1u);
  EXPECT_EQ((*j)["history"][0]["delay"], 0);
  // https and other schemes are refused before dialing, and that is not
  // the node's fault.
  EXPECT_FALSE(engine.TestDelay("节点 A", "https://127.0.0.1/", std::chrono::milliseconds(500), nullptr));
  EXPECT_TRUE((*engine.ProxyJSON("节点 A"))["alive"]);
  EXPECT_EQ(engine.Now("自动选择"), "节点 A");
  EXPECT_FALSE(engine.TestDelay("missing", "http://127.0.0.1/", std::chrono::milliseconds(500), nullptr));
}

TEST(DialTest, OnlyLoopbackDestinationsByDefault) {
  ASSERT_TRUE(LoopbackOnly());
  IOCtl ctl = IOCtl::For(nullptr, std::chrono::seconds(5));
  auto direct = DialTCP("192.0.2.1", 80, ctl);
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().text().find("not a loopback address"), std::string::npos);
  EXPECT_FALSE(DialTCP("example.com", 80, ctl));
  // Through a node the destination is checked before the node is dialed: the
  // node here does not even exist.
  Outbound node{Outbound::Kind::Socks5, "n", "socks5", "127.0.0.1", 1, "", ""};
  auto via = DialVia(node, "example.com", 80, ctl);
  ASSERT_FALSE(via);
  EXPECT_NE(via.error().text().find("not a loopback address"), std::string::npos);
}

TEST(DialTest, TestURLs) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1/generate_204", true, "127.0.0.1", 80, "/generate_204"},
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, "/"},
      {"http://[::1]:81/x?y=1", true, "::1", 81, "/x?y=1"},
      {"http://[::1]/", true, "::1", 80, "/"},
      {"http://localhost?q", true, "localhost", 80, "/?q"},
      {"https://127.0.0.1/", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"http://user@127.0.0.1/", false, "", 0, ""},
      {"http://127.0.0.1:0/", false, "", 0, ""},
      {"http://127.0.0.1:99999/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto u = ParseHTTPURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace velquora::standin
