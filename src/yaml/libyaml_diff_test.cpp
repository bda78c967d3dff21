// Differential test against libyaml on generated profiles: both parsers
// must accept or reject the same texts and see the same data, also after
// the editor has changed them.
#include <gtest/gtest.h>

#include "yaml/editor.h"
#include "yaml/testing/libyaml_model.h"
#include "yaml/testing/model.h"
#include "yaml/testing/profile_gen.h"
#include "yaml/yaml.h"

namespace velquora::yaml {
namespace {

using testing::LibyamlModel;
using testing::ProfileGenerator;
using testing::StreamModel;

// Seeds run from 1 to this number, so each run covers the same profiles.
constexpr uint32_t kCorpus = 400;

// ASSERT ends the whole test at the first bad seed, so later seeds are not tried in that run.
TEST(LibyamlDiff, GeneratedProfilesParseToTheSameData) {
  for (uint32_t seed = 1; seed <= kCorpus; ++seed) {
    std::string text = ProfileGenerator(ProfileGenerator::Random(seed)).Generate();
    auto ours = Parse(text);
    auto theirs = LibyamlModel::Parse(text);
    ASSERT_TRUE(ours) << "seed " << seed << ": " << ours.error().text() << "\n" << text;
    ASSERT_TRUE(theirs) << "seed " << seed << "\n" << text;
    ASSERT_EQ(StreamModel(*ours), *theirs) << "seed " << seed << "\n" << text;
  }
}

// Damage that makes a profile invalid for every YAML parser.
struct Damage {
  const char* name;
  // Takes the text by value and returns the damaged copy; an unchanged result means the damage
  // found nothing to act on.
  std::string (*apply)(std::string);
};

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Each entry looks for a piece of text and breaks the YAML around it. The last one, for example,
// turns "log-level: info" into "log-level: a: b info", a mapping key on the line of its parent
// key.
const Damage kDamages[] = {
    {"unclosed flow mapping", [](std::string s) { return ReplaceFirst(s, "false}", "false"); }},
    {"unknown escape", [](std::string s) { return ReplaceFirst(s, "\"p@ss:", "\"p@ss\\q:"); }},
    {"unclosed single quote", [](std::string s) { return ReplaceFirst(s, "'http://", "'http://\n'x"); }},
    {"value under value", [](std::string s) { return ReplaceFirst(s, "mode: ", " mode: "); }},
    {"item less indented than its siblings",
     [](std::string s) { return ReplaceFirst(s, "\nrules:", "\nrules:\n  - a\n - b"); }},
    {"tab indentation", [](std::string s) { return ReplaceFirst(s, "\nrules:\n", "\nrules:\n\tx: 1\n"); }},
    {"sequence item between mapping keys",
     [](std::string s) { return ReplaceFirst(s, "\nlog-level:", "\n- x\nlog-level:"); }},
    {"stray flow end", [](std::string s) { return ReplaceFirst(s, "log-level: ", "log-level: ]"); }},
    {"two values on a line", [](std::string s) { return ReplaceFirst(s, "log-level: ", "log-level: a: b "); }},
};

TEST(LibyamlDiff, DamagedProfilesAreRejectedByBoth) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    auto opts = ProfileGenerator::Random(seed);
    // The patterns rely on block layout and bare line feeds: "\nrules:\n" would not match text
    // with "\r\n" endings.
    opts.flow_root = false;
    opts.crlf = false;
    std::string base = ProfileGenerator(opts).Generate();
    for (const auto& d : kDamages) {
      std::string text = d.apply(base);
      // Without this skip, a profile lacking the pattern would stay valid and fail the check for
      // rejection.
      if (text == base) continue;
      bool ours = Parse(text).has_value();
      bool theirs = LibyamlModel::Parse(text).has_value();
      EXPECT_EQ(ours, theirs) << d.name << ", seed " << seed << "\n" << text;
      // Equality alone would also hold if both parsers accepted the text, so rejection is checked
      // separately.
      EXPECT_FALSE(ours) << d.name << ", seed " << seed << "\n" << text;
    }
  }
}

TEST(LibyamlDiff, EditedProfilesParseToTheEditedData) {
  for (uint32_t seed = 1; seed <= kCorpus; ++seed) {
    std::string text = ProfileGenerator(ProfileGenerator::Random(seed)).Generate();
    auto tree = Parse(text);
    ASSERT_TRUE(tree) << tree.error().text();
    Editor ed(*tree);
    Node* root = tree->mutable_root();
    ed.SetString(root, "external-controller", "127.0.0.1:" + std::to_string(seed));
    // A string made of digits only, which must still read back as a string. The product stays
    // within 32 bits: 400 * 1000003 is 400001200.
    ed.SetString(root, "secret", std::to_string(seed * 1000003));
    ed.SetInt(root, "port", 0);
    ed.SetBool(root, "allow-lan", false);
    Node* tun = ed.EnsureMapping(root, "tun");
    ed.SetBool(tun, "enable", seed % 2 == 0);
    ed.SetStrings(tun, "dns-hijack", {"any:53", "tcp://any:53"});
    Node* proxies = Editor::Find(root, "proxies");
    // The profile may lack the key or hold something else under it, while the steps below need a
    // sequence.
    if (proxies == nullptr || proxies->kind != Kind::Sequence) {
      proxies = ed.NewSequence();
      ed.Set(root, "proxies", proxies);
    }
    // Items with the relay's name go first, so the one appended below does not become a duplicate.
    ed.RemoveItems(proxies, [](const Node* n) {
      const Node* name = Editor::Find(n, "name");
      return name != nullptr && name->value == "内置DNS中转";
    });
    Node* relay = ed.NewMapping();
    ed.SetString(relay, "name", "内置DNS中转");
    ed.SetInt(relay, "port", 1080);
    ed.Append(proxies, relay);
    auto out = ed.Render();
    ASSERT_TRUE(out) << "seed " << seed << ": " << out.error().text();
    // The rendered text is parsed afresh, so the checks below test the written bytes and not the
    // edited tree in memory.
    auto ours = Parse(*out);
    ASSERT_TRUE(ours) << *out;
    auto theirs = LibyamlModel::Parse(*out);
    ASSERT_TRUE(theirs) << "seed " << seed << "\n" << *out;
    ASSERT_EQ(StreamModel(*ours), *theirs) << "seed " << seed << "\n" << *out;
    const Node* r = ours->root();
    EXPECT_EQ(GetString(r, "secret"), std::to_string(seed * 1000003));
    EXPECT_EQ(GetBool(Get(r, "tun"), "enable"), seed % 2 == 0);
    auto items = Items(Get(r, "proxies"));
    ASSERT_FALSE(items.empty());
    // The relay was appended after every other item, so it has to come back as the last one.
    EXPECT_EQ(GetString(items.back(), "name"), "内置DNS中转");
  }
}

}  // namespace
}  // namespace velquora::yaml
