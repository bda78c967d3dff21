/*
 * Runs Rewrite over hand-written profiles and a seeded corpus, then parses the output again and
 * checks both its data and its text. The cases go through RewriteWith, which fixes the controller,
 * secret and port, and read results back through MustParse, Keys and RelayProxy. The corpus test
 * combines two views: Remainder cuts the rewritten parts out of input and output so that the rest
 * can be compared byte for byte, while Expected applies the same rules to the decoded data. Those
 * rules are therefore stated twice, here and in Rewrite, and a change to the set of rewritten or
 * dropped keys has to reach kRootKeys, kDroppedKeys and Expected as well.
 */
#include "core/rewrite.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "yaml/testing/model.h"
#include "yaml/testing/profile_gen.h"
#include "yaml/editor.h"
#include "yaml/yaml.h"

namespace velquora::core {
namespace {

using yaml::testing::Model;
using yaml::testing::ProfileGenerator;
using yaml::testing::ProfileOptions;

// The controller port and kMixed differ by one, so a rewrite that swapped them would show up in
// the comparisons.
constexpr const char* kController = "127.0.0.1:41234";
constexpr const char* kSecret = "0123456789";  // all digits: must stay a string
constexpr int kMixed = 41235;

// All fields are filled in, so the relay branch runs in full. The password holds a colon, the
// character YAML puts between key and value, and must still read back as "pa:ss".
const DNSRelayOptions kRelay{"relay.example.net", 1080, "user", "pa:ss", "8.8.8.8:53"};
// Both fields are empty, so tests that pass this see the fallbacks: stack "gvisor" and the hijack
// list "any:53".
const TUNOptions kTUN{"", {}};

// With the defaults both pointers are null, which means "tun" is switched off and no relay proxy
// or relay DNS entry is written.
base::Result<std::string> RewriteWith(std::string_view profile, const TUNOptions* tun = nullptr,
                              const DNSRelayOptions* relay = nullptr) {
  return Rewrite(profile, kController, kSecret, kMixed, tun, relay);
}

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so cannot stand in a
// function that returns a Tree. After a parse failure the test is already marked as failed and
// goes on with an empty tree.
yaml::Tree MustParse(const std::string& text) {
  auto t = yaml::Parse(text);
  EXPECT_TRUE(t) << t.error().text() << "\n" << text;
  return t ? std::move(*t) : yaml::Tree();
}

// Lists the keys in the order they are written, so callers can check placement as well as
// presence. A merge key is listed as "<<" and is not expanded.
std::vector<std::string> Keys(const yaml::Node* map) {
  std::vector<std::string> out;
  for (auto [k, v] : yaml::Entries(map)) out.emplace_back(k->value);
  return out;
}

// Opens in binary mode so that line endings reach the byte comparison unchanged. A file that
// cannot be opened yields an empty string and no failure here; as a profile, that string then
// fails with the empty-profile error.
std::string ReadFixture(const std::string& name) {
  auto path = std::filesystem::path(VQ_CORE_TESTDATA) / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- errors ---------------------------------------------------------------

TEST(Rewrite, RejectsWhatIsNotAProfile) {
  const std::string kNotClash = "core: 订阅内容不是 Clash 配置（拉取时是否漏了 flag=meta？）";
  // The comment-only and marker-only texts contain visible characters, so they get past the blank
  // check and are rejected later, where the root has to be a mapping.
  struct Case {
    const char* name;
    const char* profile;
    std::string want;
  } cases[] = {
      {"top-level list", "- a\n- b\n", kNotClash},
      {"bare scalar", "hello\n", kNotClash},
      {"only comments", "# nothing here\n# at all\n", kNotClash},
      {"only a document marker", "---\n", kNotClash},
      {"flow list", "[port, 7890]", kNotClash},
  };
  for (const auto& c : cases) {
    auto out = RewriteWith(c.profile);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.want) << c.name;
    // Callers can tell an empty profile from a wrong one by the error's identity, so these cases
    // must not match ErrEmptyProfile().
    EXPECT_FALSE(base::Is(out.error(), ErrEmptyProfile())) << c.name;
  }
}

// Blank text is caught before parsing. Otherwise it would end in the "not a Clash configuration"
// message, since it has no mapping at its root.
TEST(Rewrite, BlankProfileIsTheDistinguishedEmptyError) {
  for (const char* p : {"", "\n\n  \n", " \t\r\n"}) {
    auto out = RewriteWith(p);
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), ErrEmptyProfile()));
    EXPECT_EQ(out.error().text(), "core: 订阅配置为空");
  }
}

TEST(Rewrite, InvalidYamlNamesTheLine) {
  // The bracket opened on the second line is never closed. The check stops just before the line
  // number, so it does not pin which line the parser reports.
  auto out = RewriteWith("port: 7890\nproxies: [a, b\nrules: []\n");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("core: 订阅配置不是合法 YAML: yaml: 第 ")) << out.error().text();
  // The parser's error is kept as the one cause beneath the added prefix, so it stays reachable
  // and is not flattened into text.
  ASSERT_EQ(out.error().causes().size(), 1u);
}

// ---- the settings it takes control of -------------------------------------------

TEST(Rewrite, GoldenProfileChangesOnlyItsKeys) {
  // Turns on both the adapter and the relay, so a single comparison of the whole text covers those
  // two branches together with the controller and listener keys.
  auto out = RewriteWith(ReadFixture("profile.yaml"), &kTUN, &kRelay);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, ReadFixture("profile.rewritten.yaml"));
}

TEST(Rewrite, ControllerAndListenerKeysKeepTheirPlaceAndMissingOnesAreAppended) {
  // Five of the rewritten keys are already present, in an order unlike the one Rewrite sets them
  // in, and "mode" is a key it does not touch.
  const std::string in =
      "port: 7890 # http\nexternal-controller: 0.0.0.0:9090\nsocks-port: 7891\n"
      "external-ui: ui\nallow-lan: true\nmode: rule\n";
  auto out = RewriteWith(in);
  ASSERT_TRUE(out) << out.error().text();
  auto t = MustParse(*out);
  const yaml::Node* r = t.root();
  // The first six keys keep the input's order. The rest follow in the order Rewrite sets them,
  // skipping those already there: "secret" comes first because "external-controller" existed, and
  // "tun" comes last.
  EXPECT_EQ(Keys(r), (std::vector<std::string>{
                         "port", "external-controller", "socks-port", "external-ui", "allow-lan",
                         "mode", "secret", "external-controller-unix", "external-controller-tls",
                         "external-controller-pipe", "external-ui-url", "mixed-port", "redir-port",
                         "tproxy-port", "bind-address", "tun"}));
  EXPECT_EQ(yaml::GetString(r, "external-controller"), kController);
  // Written without quotes, the all-digit secret would resolve to a number, so the tag is checked
  // as well as the text.
  EXPECT_EQ(yaml::ResolvedTag(yaml::Get(r, "secret")), yaml::kTagStr);
  EXPECT_EQ(yaml::GetString(r, "secret"), kSecret);
  for (const char* k : {"external-controller-unix", "external-controller-tls",
                        "external-controller-pipe", "external-ui", "external-ui-url"}) {
    // Both checks are needed: a key with nothing after its colon also has empty text, but it
    // resolves to null instead of a string.
    const yaml::Node* v = yaml::Get(r, k);
    EXPECT_EQ(yaml::ResolvedTag(v), yaml::kTagStr) << k;
    EXPECT_EQ(v->value, "") << k;
  }
  EXPECT_EQ(yaml::GetInt(r, "mixed-port"), kMixed);
  for (const char* k : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    EXPECT_EQ(yaml::GetInt(r, k), 0) << k;
  }
  EXPECT_EQ(yaml::GetBool(r, "allow-lan"), false);
  EXPECT_EQ(yaml::GetString(r, "bind-address"), "127.0.0.1");
  // Only the value is replaced: 7890 becomes 0, while the comment behind it and the line's place
  // at the top stay.
  EXPECT_TRUE(out->starts_with("port: 0 # http\n")) << *out;
}

TEST(Rewrite, TUNSettings) {
  // The expected keys are in written order. A "tun" that is a mapping keeps its entries and gets
  // the missing keys behind them, so {stack, mtu} becomes stack, mtu, enable and so on. A scalar,
  // empty value or sequence is replaced by a new mapping, which has the keys in the order Rewrite
  // sets them.
  struct Case {
    const char* name;
    const char* profile;
    const TUNOptions* tun;
    std::vector<std::string> keys;
  } cases[] = {
      {"absent options, no key", "mode: rule\n", nullptr, {"enable"}},
      {"absent options keep the rest", "tun:\n  enable: true\n  stack: system\n", nullptr,
       {"enable", "stack"}},
      {"scalar true replaced", "tun: true\nmode: rule\n", &kTUN,
       {"enable", "auto-route", "auto-detect-interface", "device", "stack", "dns-hijack"}},
      {"empty value replaced", "tun:\nmode: rule\n", &kTUN,
       {"enable", "auto-route", "auto-detect-interface", "device", "stack", "dns-hijack"}},
      {"sequence replaced", "tun: [a]\n", nullptr, {"enable"}},
      {"existing keys updated in place", "tun:\n  stack: system\n  mtu: 9000\n", &kTUN,
       {"stack", "mtu", "enable", "auto-route", "auto-detect-interface", "device", "dns-hijack"}},
  };
  for (const auto& c : cases) {
    auto out = RewriteWith(c.profile, c.tun);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    auto t = MustParse(*out);
    const yaml::Node* tun = yaml::Get(t.root(), "tun");
    ASSERT_TRUE(yaml::IsMapping(tun)) << c.name << "\n" << *out;
    EXPECT_EQ(Keys(tun), c.keys) << c.name << "\n" << *out;
    // "enable" follows from the pointer alone: the profile's own "enable: true" is turned off when
    // no options are given.
    EXPECT_EQ(yaml::GetBool(tun, "enable"), c.tun != nullptr) << c.name;
    // These values hold even where the profile had "stack: system", because an empty Stack option
    // means "gvisor" and not "keep what is there".
    if (c.tun != nullptr) {
      EXPECT_EQ(yaml::GetString(tun, "stack"), "gvisor");
      EXPECT_EQ(yaml::AsStrings(yaml::Get(tun, "dns-hijack")), std::vector<std::string>{"any:53"});
      EXPECT_EQ(yaml::Get(tun, "device")->value, "");
      EXPECT_EQ(yaml::ResolvedTag(yaml::Get(tun, "device")), yaml::kTagStr);
    }
  }
}

TEST(Rewrite, TUNOptionsGivenAreUsed) {
  // Given values replace the fallbacks entirely; "any:53" is not added to a list that the caller
  // supplies.
  TUNOptions tun{"mixed", {"198.18.0.2:53", "tcp://any:53"}};
  auto out = RewriteWith("a: 1\n", &tun);
  ASSERT_TRUE(out);
  auto t = MustParse(*out);
  const yaml::Node* n = yaml::Get(t.root(), "tun");
  EXPECT_EQ(yaml::GetString(n, "stack"), "mixed");
  EXPECT_EQ(yaml::AsStrings(yaml::Get(n, "dns-hijack")), tun.DNSHijack);
}

// ---- DNS relay ---------------------------------------------------------------

const yaml::Node* RelayProxy(const yaml::Node* root, int* count) {
  // Counts every match and returns the last one, so a test can tell a single relay proxy from a
  // leftover duplicate. With no match the result is null and the count is 0.
  const yaml::Node* found = nullptr;
  *count = 0;
  for (const yaml::Node* p : yaml::Items(yaml::Get(root, "proxies"))) {
    if (yaml::GetString(p, "name") == std::string(kRelayProxyName)) {
      ++*count;
      found = p;
    }
  }
  return found;
}

TEST(Rewrite, RelayProxyAndDNSSettings) {
  // The profile turns DNS off and names no nameserver, so the relay has to flip the first and
  // supply the second.
  auto out = RewriteWith("proxies:\n  - {name: a, type: ss}\ndns:\n  enable: false\n  ipv6: true\n",
                 nullptr, &kRelay);
  ASSERT_TRUE(out) << out.error().text();
  auto t = MustParse(*out);
  const yaml::Node* r = t.root();
  int count = 0;
  const yaml::Node* relay = RelayProxy(r, &count);
  ASSERT_EQ(count, 1) << *out;
  // This is the order in which AppendRelayProxy sets the fields; the two credential keys are there
  // because kRelay has a user.
  EXPECT_EQ(Keys(relay), (std::vector<std::string>{"name", "type", "server", "port", "username",
                                                   "password", "udp"}));
  EXPECT_EQ(yaml::GetString(relay, "type"), "socks5");
  EXPECT_EQ(yaml::GetString(relay, "server"), "relay.example.net");
  EXPECT_EQ(yaml::GetInt(relay, "port"), 1080);
  EXPECT_EQ(yaml::GetString(relay, "password"), "pa:ss");
  EXPECT_EQ(yaml::GetBool(relay, "udp"), false);
  // Compares node pointers within one tree, which proves that the relay itself is the last item
  // and not just an equal one.
  EXPECT_EQ(Items(yaml::Get(r, "proxies")).back(), relay);
  const yaml::Node* dns = yaml::Get(r, "dns");
  // "enable" is changed where it stands, and the two resolver keys are added behind the profile's
  // own entries.
  EXPECT_EQ(Keys(dns), (std::vector<std::string>{"enable", "ipv6", "nameserver",
                                                 "proxy-server-nameserver"}));
  EXPECT_EQ(yaml::GetBool(dns, "enable"), true);
  EXPECT_EQ(yaml::AsStrings(yaml::Get(dns, "nameserver")),
            (std::vector<std::string>{"223.5.5.5", "119.29.29.29"}));
  // Built from the relay's DNS address and, after the "#", the relay proxy's name. That name must
  // equal the one in "proxies", or the entry would point to no proxy.
  EXPECT_EQ(yaml::AsStrings(yaml::Get(dns, "proxy-server-nameserver")),
            std::vector<std::string>{"tcp://8.8.8.8:53#内置DNS中转"});
}

TEST(Rewrite, RelayEdgeCases) {
  // The password is left set on purpose: Rewrite writes credentials only when there is a user, so
  // "ignored" must not reach the output.
  DNSRelayOptions no_user = kRelay;
  no_user.User = "";
  no_user.Pass = "ignored";
  // This copy and the next each lack one value that Rewrite requires before it does any relay
  // work.
  DNSRelayOptions no_port = kRelay;
  no_port.Port = 0;
  DNSRelayOptions no_dns = kRelay;
  no_dns.DNS = "";

  {  // no "proxies" key: the relay is the only proxy
    auto out = RewriteWith("mode: rule\n", nullptr, &kRelay);
    ASSERT_TRUE(out);
    auto t = MustParse(*out);
    EXPECT_EQ(yaml::Items(yaml::Get(t.root(), "proxies")).size(), 1u) << *out;
  }
  {  // no user: no credentials at all
    auto out = RewriteWith("proxies: []\n", nullptr, &no_user);
    ASSERT_TRUE(out);
    auto t = MustParse(*out);
    int count = 0;
    const yaml::Node* relay = RelayProxy(t.root(), &count);
    ASSERT_NE(relay, nullptr) << *out;
    EXPECT_EQ(yaml::Get(relay, "username"), nullptr);
    EXPECT_EQ(yaml::Get(relay, "password"), nullptr);
  }
  for (const DNSRelayOptions* incomplete : {&no_port, &no_dns}) {
    const std::string in = "proxies:\n  - {name: a}\ndns: {enable: false}\n";
    auto out = RewriteWith(in, nullptr, incomplete);
    ASSERT_TRUE(out);
    // An incomplete relay counts as none: no proxy is added, DNS is not switched on, and both
    // sections keep their exact text, flow style included.
    EXPECT_NE(out->find("proxies:\n  - {name: a}\ndns: {enable: false}\n"), std::string::npos)
        << *out;
  }
  {  // an empty nameserver stays empty
    // The defaults depend on whether the key is written, not on whether it has a value, so a
    // "nameserver" left empty by the user is not filled in.
    auto out = RewriteWith("dns:\n  nameserver:\n  listen: :53\n", nullptr, &kRelay);
    ASSERT_TRUE(out);
    auto t = MustParse(*out);
    const yaml::Node* dns = yaml::Get(t.root(), "dns");
    ASSERT_NE(yaml::Get(dns, "nameserver"), nullptr);
    EXPECT_TRUE(yaml::IsNull(yaml::Get(dns, "nameserver")));
    EXPECT_EQ(Keys(dns), (std::vector<std::string>{"nameserver", "enable",
                                                   "proxy-server-nameserver"}));
  }
  {  // a relay proxy written by hand in the middle is moved to the end
    // Shares the reserved name but has type "http". The old item is removed before the new one is
    // appended, so b moves to index 0 and the "socks5" entry lands at index 1.
    auto out = RewriteWith("proxies:\n  - name: 内置DNS中转\n    type: http\n  - {name: b}\n", nullptr,
                   &kRelay);
    ASSERT_TRUE(out);
    auto t = MustParse(*out);
    auto items = yaml::Items(yaml::Get(t.root(), "proxies"));
    ASSERT_EQ(items.size(), 2u) << *out;
    EXPECT_EQ(yaml::GetString(items[0], "name"), "b");
    EXPECT_EQ(yaml::GetString(items[1], "type"), "socks5");
  }
}

// ---- listeners of the profile's own, and aliases --------------------------

TEST(Rewrite, SectionsThatOpenListenersAreRemoved) {
  // The sections stand between other keys, inside a flow root, and at the very end without a final
  // newline, since removing text differs in each of these places.
  struct Case {
    const char* name;
    std::string profile;
  } cases[] = {
      {"listeners", "mode: rule\nlisteners: # 入站\n  - name: in\n    type: mixed\n    port: 10810\n"
                    "    listen: 0.0.0.0\nrules: []\n"},
      {"tunnels", "mode: rule\ntunnels:\n  - tcp/udp,0.0.0.0:6553,1.1.1.1:53,DIRECT\nrules: []\n"},
      {"ss-config", "mode: rule\nss-config: ss://AEAD_CHACHA20_POLY1305:pw@:8388\nrules: []\n"},
      {"vmess-config", "mode: rule\nvmess-config: vmess://1:9d0cb9d0@:9999\nrules: []\n"},
      {"tuic-server", "mode: rule\ntuic-server: {enable: true, listen: '0.0.0.0:10443'}\nrules: []\n"},
      {"listeners", "{mode: rule, listeners: [{name: in, type: socks, port: 1}], rules: []}\n"},
      {"tunnels", "mode: rule\nrules: []\ntunnels: [{network: [tcp], address: ':6553'}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Adapter and relay are both on, so the removal is tested along with the insertions made in
    // the same text.
    auto out = RewriteWith(c.profile, &kTUN, &kRelay);
    ASSERT_TRUE(out) << out.error().text();
    auto t = MustParse(*out);
    EXPECT_EQ(yaml::Get(t.root(), c.name), nullptr) << *out;
    EXPECT_EQ(yaml::GetString(t.root(), "mode"), "rule");
    // "rules" follows the removed section in most cases, so a cut that reached too far would take
    // it along.
    EXPECT_NE(yaml::Get(t.root(), "rules"), nullptr) << *out;
  }
}

TEST(Rewrite, DNSListenIsDropped) {
  // dns_keys holds the remaining keys joined with commas. An empty string means that "listen" was
  // the only entry; "dns" must then still be a mapping, not a null.
  struct Case {
    const char* profile;
    const char* dns_keys;
  } cases[] = {
      {"dns:\n  enable: true\n  listen: 0.0.0.0:53 # 局域网\n  ipv6: false\n", "enable,ipv6"},
      {"dns: {listen: '[::]:53', enable: true}\n", "enable"},
      {"dns:\n  listen: 0.0.0.0:53\n", ""},
      // A merge bringing it in is overridden by an empty value.
      {"x: &base {listen: 0.0.0.0:53}\ndns:\n  <<: *base\n  enable: true\n", "<<,enable,listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto out = RewriteWith(c.profile);
    ASSERT_TRUE(out) << out.error().text();
    auto t = MustParse(*out);
    const yaml::Node* dns = yaml::Get(t.root(), "dns");
    ASSERT_TRUE(yaml::IsMapping(dns)) << *out;
    std::string keys;
    for (const auto& k : Keys(dns)) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(keys, c.dns_keys) << *out;
    auto listen = yaml::GetString(dns, "listen");
    EXPECT_TRUE(!listen || listen->empty()) << *out;
  }
}

TEST(Rewrite, AliasedProxiesAndDNSAreCopiedAndEdited) {
  // "proxies" and "dns" are aliases of nodes defined earlier, and the relay makes Rewrite edit
  // both. The multi-line "note" checks that a copied item keeps its line breaks.
  const std::string in =
      "nodes: &nodes # 节点\n"
      "  - {name: a, type: ss, server: s1, port: 1}\n"
      "  - name: b\n"
      "    type: vmess\n"
      "    server: s2\n"
      "    port: 2\n"
      "    note: |\n"
      "      two\n"
      "      lines\n"
      "d: &d\n"
      "  enable: false\n"
      "  nameserver: [1.2.4.8]\n"
      "  listen: 0.0.0.0:53\n"
      "proxies: *nodes\n"
      "dns: *d\n"
      "proxy-groups:\n"
      "  - {name: g, type: select, proxies: [a, b]}\n";
  auto out = RewriteWith(in, nullptr, &kRelay);
  ASSERT_TRUE(out) << out.error().text();
  auto t = MustParse(*out);
  const yaml::Node* r = t.root();

  auto proxies = yaml::Items(yaml::Get(r, "proxies"));
  // Two copied items plus the relay proxy.
  ASSERT_EQ(proxies.size(), 3u) << *out;
  EXPECT_EQ(yaml::GetString(proxies[0], "name"), "a");
  EXPECT_EQ(yaml::GetString(proxies[1], "name"), "b");
  EXPECT_EQ(yaml::GetString(proxies[1], "note"), "two\nlines\n");
  EXPECT_EQ(yaml::GetString(proxies[2], "name"), std::string(kRelayProxyName));

  const yaml::Node* dns = yaml::Get(r, "dns");
  EXPECT_EQ(yaml::GetBool(dns, "enable"), true);
  // The copy brings its own nameserver along, so the two default servers are not written.
  EXPECT_EQ(yaml::AsStrings(yaml::Get(dns, "nameserver")), std::vector<std::string>{"1.2.4.8"});
  EXPECT_EQ(yaml::Get(dns, "listen"), nullptr) << *out;
  EXPECT_NE(yaml::Get(dns, "proxy-server-nameserver"), nullptr);

  // The anchored originals are untouched, byte for byte.
  EXPECT_TRUE(out->starts_with(in.substr(0, in.find("proxies: *nodes")))) << *out;
  // Had the relay been appended through the alias, the anchored list would now have three items.
  EXPECT_EQ(yaml::Items(yaml::Get(r, "nodes")).size(), 2u);

  // And a second rewrite of the result changes nothing.
  auto again = RewriteWith(*out, nullptr, &kRelay);
  ASSERT_TRUE(again);
  // Holds because the relay entry of the first pass is removed and written again identically, and
  // "proxies" is by then a plain list that needs no further copy.
  EXPECT_EQ(*again, *out);
}

TEST(Rewrite, ReplacedValueWithAnAnchorStillNamedIsWrittenWhereTheAliasIs) {
  // Each profile anchors a value that Rewrite replaces or removes while an alias elsewhere still
  // refers to it. For "port: &p 7890" the port becomes 0, yet x must go on reading 7890; without
  // that, the alias would name an anchor that no longer exists, or take on the new value.
  struct Case {
    const char* profile;
    const char* key;   // read back through the alias
    const char* want;  // its data, as JSON
  } cases[] = {
      {"port: &p 7890\nx: *p\ny: *p\n", "x", "7890"},
      {"tun: &t true\nkeep: *t\n", "keep", "true"},
      {"listeners: &l\n  - {name: in, port: 1}\nmine: *l\n", "mine", R"([{"name":"in","port":1}])"},
      {"external-ui: &ui \"dash # board\"\nui: [*ui, *ui]\n", "ui",
       R"(["dash # board","dash # board"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto out = RewriteWith(c.profile, &kTUN);
    ASSERT_TRUE(out) << out.error().text();
    auto t = MustParse(*out);
    EXPECT_EQ(yaml::testing::ToModel(yaml::Get(t.root(), c.key)).dump(), c.want) << *out;
  }
}

TEST(Rewrite, FlowRootCrlfAndBom) {
  // The same edits on other layouts: entries added inside braces, Windows line endings, and a byte
  // order mark ahead of the first key.
  struct Case {
    const char* name;
    std::string profile;
  } cases[] = {
      {"flow root", "{mode: rule, port: 7890, tun: true, proxies: [{name: a}]}\n"},
      {"flow root over lines", "{mode: rule,\n port: 7890,\n proxies: [{name: a}]} # end\n"},
      {"crlf", "mode: rule\r\nport: 7890\r\ntun: true\r\nproxies:\r\n  - {name: a}\r\n"},
      {"bom", "\xEF\xBB\xBFmode: rule\nproxies:\n- {name: a}\n"},
  };
  for (const auto& c : cases) {
    auto out = RewriteWith(c.profile, &kTUN, &kRelay);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    auto t = MustParse(*out);
    const yaml::Node* r = t.root();
    EXPECT_EQ(yaml::GetInt(r, "port"), 0) << c.name;
    EXPECT_EQ(yaml::GetBool(yaml::Get(r, "tun"), "enable"), true) << c.name << "\n" << *out;
    int count = 0;
    RelayProxy(r, &count);
    EXPECT_EQ(count, 1) << c.name;
    EXPECT_EQ(yaml::GetString(yaml::Items(yaml::Get(r, "proxies"))[0], "name"), "a");
    if (c.profile.find("\r\n") != std::string::npos) {
      size_t bare = 0;
      // Counts line feeds without a carriage return before them; "a\\r\\nb\\n" would give 1. Zero
      // means that the added lines use the profile's own line ending.
      for (size_t i = 0; i < out->size(); ++i) bare += (*out)[i] == '\n' && (i == 0 || (*out)[i - 1] != '\r');
      EXPECT_EQ(bare, 0u) << *out;
    }
    if (c.profile.starts_with("\xEF\xBB\xBF")) {
      EXPECT_TRUE(out->starts_with("\xEF\xBB\xBF"));
    }
  }
}

// ---- properties over a corpus of generated profiles ------------------------

const std::set<std::string, std::less<>> kRootKeys = {
    "external-controller", "secret", "external-controller-unix", "external-controller-tls",
    "external-controller-pipe", "external-ui", "external-ui-url", "mixed-port", "port",
    "socks-port", "redir-port", "tproxy-port", "allow-lan", "bind-address", "tun", "dns",
    "proxies"};

// Returns the start of the line after position p, or p itself when it is already a line start, as
// when a block value's span includes its newline. In "a: 1\\nb: 2", positions 4 and 5 both give 5,
// and position 9 gives the size, 9, as no newline follows.
size_t AfterLine(const std::string& s, size_t p) {
  if (p > 0 && s[p - 1] == '\n') return p;
  size_t lf = s.find('\n', p);
  return lf == std::string::npos ? s.size() : lf + 1;
}

// Top-level sections that open listeners of their own; the rewrite removes
// them with their lines.
const std::set<std::string, std::less<>> kDroppedKeys = {"listeners", "tunnels", "ss-config",
                                                          "vmess-config", "tuic-server"};

// The text with the values of the rewritten top-level keys cut out, the
// dropped sections removed, and with the keys appended after
// `original_pairs` cut out entirely.
std::string Remainder(const yaml::Tree& t, size_t original_pairs) {
  // Each cut is a begin offset, an end offset and the mark put in its place. original_pairs must
  // be at least 1, because the last original entry is looked up at original_pairs - 1.
  const std::string& s = t.source();
  const yaml::Node* r = t.root();
  std::vector<std::tuple<size_t, size_t, std::string>> cuts;
  size_t pairs = r->PairCount();
  for (size_t i = 0; i < std::min(pairs, original_pairs); ++i) {
    const yaml::Node* k = r->Key(i);
    const yaml::Node* v = r->Value(i);
    if (kRootKeys.contains(k->value)) {
      // Cuts from just behind the colon to the end of the value, so "port: 7890 # http" becomes
      // "port:<cut> # http" and the key and comment are still compared. The max keeps the range
      // from running backwards when an empty value's span ends before that point.
      cuts.emplace_back(k->colon + 1, std::max(v->span.end, k->colon + 1), "<cut>");
    } else if (kDroppedKeys.contains(k->value)) {
      // A dropped section leaves no mark, because the output it is compared with has no trace of
      // it. The cut goes back to the line start so that indentation disappears too.
      size_t line = k->span.begin;
      while (line > 0 && s[line - 1] != '\n') --line;
      cuts.emplace_back(line, AfterLine(s, v->span.end), "");
    }
  }
  // Appended keys follow the last original entry; the input gets an empty
  // cut at the same place.
  bool flow = r->style == yaml::Style::Flow;
  const yaml::Node* last = r->Value(original_pairs - 1);
  size_t b = flow ? last->span.end : AfterLine(s, last->span.end);
  size_t e = b;
  // Only the output has pairs beyond the original ones. Everything from the last original entry to
  // the last appended one collapses into one mark, matching the empty cut made for the input.
  if (pairs > original_pairs) {
    const yaml::Node* end = r->Value(pairs - 1);
    e = flow ? end->span.end : AfterLine(s, end->span.end);
  }
  cuts.emplace_back(b, e, "<cut>");
  std::string out;
  size_t cur = 0;
  // Relies on the cuts being in ascending order without overlap, as b - cur is unsigned. They are
  // collected in document order, and the cut for appended keys comes last.
  for (const auto& [b, e, mark] : cuts) {
    out.append(s, cur, b - cur);
    out += mark;
    cur = e;
  }
  out.append(s, cur);
  return out;
}

// Gives the node exactly as written, so comparisons made with it also notice changed quoting or
// spacing that decoded values would hide.
std::string Text(const yaml::Tree& t, const yaml::Node* n) {
  return t.source().substr(n->span.begin, n->span.end - n->span.begin);
}

// Entries of a nested mapping that the rewrite does not set keep their text.
void ExpectUntouchedEntries(const yaml::Tree& in, const yaml::Tree& out, const char* key,
                            const std::set<std::string, std::less<>>& touched, const std::string& ctx) {
  const yaml::Node* a = yaml::Get(in.root(), key);
  const yaml::Node* b = yaml::Get(out.root(), key);
  // There are no entries to preserve when the input lacks the key or holds something other than a
  // mapping there.
  if (a == nullptr || a->kind != yaml::Kind::Mapping) return;
  for (size_t i = 0; i < a->PairCount(); ++i) {
    if (touched.contains(a->Key(i)->value)) continue;
    // Entries are paired by index, which works as long as new keys go behind the existing ones and
    // no earlier entry is removed.
    ASSERT_LT(i, b->PairCount()) << ctx;
    EXPECT_EQ(Text(out, b->Key(i)), Text(in, a->Key(i))) << ctx;
    EXPECT_EQ(Text(out, b->Value(i)), Text(in, a->Value(i))) << ctx;
  }
}

// What the rewrite must turn the input's data into, built on the decoded
// data rather than on text.
Model Expected(Model doc, const TUNOptions* tun, const DNSRelayOptions* relay) {
  // Overwrites an existing key or adds a missing one. The document is passed by value, so the
  // caller's model does not change.
  auto set = [](Model& m, const std::string& k, Model v) { m[k] = std::move(v); };
  set(doc, "external-controller", kController);
  set(doc, "secret", kSecret);
  for (const char* k : {"external-controller-unix", "external-controller-tls",
                        "external-controller-pipe", "external-ui", "external-ui-url"})
    set(doc, k, "");
  set(doc, "mixed-port", kMixed);
  for (const char* k : {"port", "socks-port", "redir-port", "tproxy-port"}) set(doc, k, 0);
  for (const auto& k : kDroppedKeys) doc.erase(k);
  set(doc, "allow-lan", false);
  set(doc, "bind-address", "127.0.0.1");
  // Only "listen" goes, and only from a mapping; a "dns" of another kind is left for the relay
  // step to replace.
  if (doc.contains("dns") && doc["dns"].is_object()) doc["dns"].erase("listen");
  if (!doc.contains("tun") || !doc["tun"].is_object()) doc["tun"] = Model::object();
  Model& t = doc["tun"];
  if (tun == nullptr) {
    t["enable"] = false;
  } else {
    t["enable"] = true;
    t["auto-route"] = true;
    t["auto-detect-interface"] = true;
    t["device"] = "";
    t["stack"] = tun->Stack.empty() ? "gvisor" : tun->Stack;
    t["dns-hijack"] = tun->DNSHijack.empty() ? Model::array({"any:53"}) : Model(tun->DNSHijack);
  }
  // Has to stay the same condition as in Rewrite; otherwise the two disagree on when a relay is
  // complete.
  if (relay != nullptr && !relay->Server.empty() && relay->Port > 0 && !relay->DNS.empty()) {
    if (!doc.contains("proxies") || !doc["proxies"].is_array()) doc["proxies"] = Model::array();
    // Rebuilds the list without earlier relay entries and then adds the new one, which puts it at
    // the end wherever the old one stood.
    Model kept = Model::array();
    for (auto& p : doc["proxies"]) {
      if (p.is_object() && p.contains("name") && p["name"] == kRelayProxyName) continue;
      kept.push_back(p);
    }
    Model rp = Model::object();
    rp["name"] = kRelayProxyName;
    rp["type"] = "socks5";
    rp["server"] = relay->Server;
    rp["port"] = relay->Port;
    if (!relay->User.empty()) {
      rp["username"] = relay->User;
      rp["password"] = relay->Pass;
    }
    rp["udp"] = false;
    kept.push_back(rp);
    doc["proxies"] = kept;
    if (!doc.contains("dns") || !doc["dns"].is_object()) doc["dns"] = Model::object();
    Model& d = doc["dns"];
    d["enable"] = true;
    // Tests for the key and not its value, so a null nameserver is kept, just as in Rewrite.
    if (!d.contains("nameserver")) d["nameserver"] = Model::array({"223.5.5.5", "119.29.29.29"});
    d["proxy-server-nameserver"] = Model::array({"tcp://" + relay->DNS + "#" + std::string(kRelayProxyName)});
  }
  return doc;
}

TEST(RewriteProperties, CorpusKeepsBytesMatchesDataAndIsIdempotent) {
  const TUNOptions custom_tun{"system", {"198.18.0.2:53"}};
  for (uint32_t seed = 1; seed <= 240; ++seed) {
    ProfileOptions opts = ProfileGenerator::Random(seed);
    std::string in = ProfileGenerator(opts).Generate();
    // The cycles of 3 and 4 share no factor, so every 12 seeds cover each adapter setting both
    // with and without the relay. Seed 1 has kTUN and the relay, seed 8 the custom options and no
    // relay, seed 12 neither.
    const TUNOptions* tun = seed % 3 == 0 ? nullptr : (seed % 3 == 1 ? &kTUN : &custom_tun);
    const DNSRelayOptions* relay = seed % 4 == 0 ? nullptr : &kRelay;
    std::string ctx = "seed " + std::to_string(seed);

    auto out = RewriteWith(in, tun, relay);
    ASSERT_TRUE(out) << ctx << ": " << out.error().text();
    auto tin = MustParse(in);
    auto tout = MustParse(*out);
    ASSERT_NE(tout.root(), nullptr) << ctx;

    // Outside the rewritten values, input and output are the same bytes.
    size_t dropped = 0;
    // Dropped sections are missing from the output, so its count of original pairs is lower: with
    // 20 input pairs and 2 dropped, the first 18 output pairs are original and the rest were
    // appended.
    for (auto [k, v] : yaml::Entries(tin.root())) dropped += kDroppedKeys.contains(k->value);
    EXPECT_EQ(Remainder(tout, tin.root()->PairCount() - dropped),
              Remainder(tin, tin.root()->PairCount()))
        << ctx << "\n--- in\n" << in << "--- out\n" << *out;
    ExpectUntouchedEntries(tin, tout, "tun", {"enable", "auto-route", "auto-detect-interface",
                                              "device", "stack", "dns-hijack"}, ctx);
    if (relay != nullptr) {
      // "nameserver" is not in the touched set: one that the profile already has must keep its
      // text, since defaults are written only when the key is missing.
      ExpectUntouchedEntries(tin, tout, "dns", {"enable", "proxy-server-nameserver", "listen"}, ctx);
    }
    // An aliased list is edited as a copy, written anew; only a list of
    // the profile's own keeps the text of every item.
    const yaml::Node* written_proxies = yaml::Editor::Find(tin.root(), "proxies");
    // Looks at the value as written, before any alias is followed, to tell an alias from a list
    // that belongs to "proxies" itself.
    bool aliased = written_proxies != nullptr && written_proxies->IsAlias();
    auto in_proxies = aliased ? std::span<yaml::Node* const>() : yaml::Items(yaml::Get(tin.root(), "proxies"));
    auto out_proxies = yaml::Items(yaml::Get(tout.root(), "proxies"));
    // Walks the output list separately, because an input item with the relay's name is skipped and
    // shifts all later items forward by one.
    size_t j = 0;
    for (const yaml::Node* p : in_proxies) {
      if (relay != nullptr && yaml::GetString(p, "name") == std::string(kRelayProxyName)) continue;
      ASSERT_LT(j, out_proxies.size()) << ctx;
      EXPECT_EQ(Text(tout, out_proxies[j]), Text(tin, p)) << ctx;
      ++j;
    }

    // The data is the input's with exactly the rewritten keys changed.
    Model want = Expected(yaml::testing::ToModel(tin.root()), tun, relay);
    // Catches what the text comparison cannot: the new values themselves, which Remainder has cut
    // out.
    EXPECT_EQ(yaml::testing::ToModel(tout.root()), want) << ctx << "\n" << *out;

    // Rewriting the output again changes nothing.
    auto again = RewriteWith(*out, tun, relay);
    ASSERT_TRUE(again) << ctx;
    EXPECT_EQ(*again, *out) << ctx;
  }
}

}  // namespace
}  // namespace velquora::core
