// Editor: on any document whose root is a mapping, the edits the core
// configuration rewrite makes (and a few more) must give text that parses,
// reads back the values that were set, and keeps every untouched entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/editor.h"
#include "yaml/yaml.h"

namespace {

using namespace velquora::yaml;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kRelay = "内置DNS中转";

// Same content: kinds, tags, scalar values, all the way down and through
// aliases (an anchor the editor moves to its first alias leaves the content
// alone). Gives up as equal after `budget` nodes: aliases can nest to
// exponential size.
bool SameValue(const Node* a, const Node* b, int& budget) {
  while (a->kind == Kind::Alias && a->target != nullptr) a = a->target;
  while (b->kind == Kind::Alias && b->target != nullptr) b = b->target;
  if (--budget < 0) return true;
  if (a->kind != b->kind || a->value != b->value || a->tag != b->tag ||
      a->children.size() != b->children.size()) {
    return false;
  }
  for (size_t i = 0; i < a->children.size(); ++i) {
    if (!SameValue(a->children[i], b->children[i], budget)) return false;
  }
  return true;
}

// Whether an alias under `n` names a node inside `outer` (a value the edits
// replace, whose anchor the editor then writes at its first alias instead).
bool NamesInto(const Node* n, const Node* outer) {
  if (n->kind == Kind::Alias && n->target != nullptr && n->target->span.begin >= outer->span.begin &&
      n->target->span.end <= outer->span.end) {
    return true;
  }
  for (const Node* c : n->children) {
    if (NamesInto(c, outer)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto tree = Parse(text);
  if (!tree) return 0;
  Node* root = tree->mutable_root();
  if (root == nullptr || root->kind != Kind::Mapping) return 0;

  // Keys of the original root that the edits below do not touch, with the
  // text of their values.
  static constexpr std::string_view kTouched[] = {"secret", "port", "tun", "proxies", "dns", "k y"};
  auto touched = [](std::string_view k) {
    for (auto t : kTouched) {
      if (k == t) return true;
    }
    return false;
  };

  // The values the edits replace (the editor changes the tree in place).
  std::vector<const Node*> replaced;
  for (size_t i = 0; i < root->PairCount(); ++i) {
    const Node* k = root->Key(i);
    if (k->kind == Kind::Scalar && touched(k->value)) replaced.push_back(root->Value(i));
  }

  Editor ed(*tree);
  std::string secret = "0" + std::to_string(size);
  ed.SetString(root, "secret", secret);
  ed.SetInt(root, "port", 0);
  Node* tun = ed.EnsureMapping(root, "tun");
  ed.SetBool(tun, "enable", (mode & 1) != 0);
  if (mode & 2) ed.SetStrings(tun, "dns-hijack", {"any:53", "a: b", ""});
  if (mode & 4) {
    Node* proxies = Editor::Find(root, "proxies");
    if (proxies == nullptr || proxies->kind != Kind::Sequence) {
      proxies = ed.NewSequence();
      ed.Set(root, "proxies", proxies);
    }
    ed.RemoveItems(proxies, [&](const Node* item) {
      if (mode & 8) return true;
      if (item->kind != Kind::Mapping) return false;
      const Node* name = Editor::Find(item, "name");
      return name != nullptr && name->kind == Kind::Scalar && name->value == kRelay;
    });
    Node* p = ed.NewMapping();
    ed.SetString(p, "name", kRelay);
    ed.SetInt(p, "port", 1080);
    ed.Append(proxies, p);
  }
  if (mode & 16) {
    Node* dns = ed.EnsureMapping(root, "dns");
    ed.SetBool(dns, "enable", true);
    ed.SetStrings(dns, "proxy-server-nameserver", {"tcp://1.1.1.1:53#x"});
  }
  if (mode & 32) ed.SetString(root, "k y", "true");

  auto out = ed.Render();
  if (!out) return 0;  // an anchor in a replaced value is still named elsewhere
  auto back = Parse(*out);
  if (!back) {
    // The edit broke the document: report it with both texts.
    fprintf(stderr, "--- in\n%.*s\n--- out\n%s\n--- error\n%s\n", static_cast<int>(text.size()),
            text.data(), out->c_str(), back.error().text().c_str());
    std::abort();
  }
  const Node* r = back->root();
  Check(IsMapping(r));
  Check(GetString(r, "secret") == secret);
  Check(GetInt(r, "port") == 0);
  Check(GetBool(Get(r, "tun"), "enable") == ((mode & 1) != 0));
  if (mode & 2) {
    auto hijack = AsStrings(Get(Get(r, "tun"), "dns-hijack"));
    Check(hijack.has_value() && hijack->size() == 3 && (*hijack)[1] == "a: b" && (*hijack)[2].empty());
  }
  if (mode & 4) {
    auto items = Items(Get(r, "proxies"));
    Check(!items.empty() && GetString(items.back(), "name") == std::string(kRelay));
  }
  if (mode & 32) Check(ResolvedTag(Get(r, "k y")) == kTagStr && GetString(r, "k y") == "true");

  // Untouched entries of the original root read the same and, unless an
  // anchor they name was moved into them, keep their exact text. A value that
  // ran to the end of a text without a final line break gains one: the editor
  // ends that line before it appends.
  const Node* orig = tree->root();
  // Root entries are only replaced or appended, so positions line up.
  for (size_t i = 0; i < orig->PairCount() && i < r->PairCount(); ++i) {
    const Node* k = orig->Key(i);
    if (k->kind == Kind::Scalar && touched(k->value)) continue;
    const Node* v = orig->Value(i);
    const Node* v2 = r->Value(i);
    int budget = 10000;
    Check(SameValue(v, v2, budget));
    if (std::any_of(replaced.begin(), replaced.end(),
                    [&](const Node* t) { return NamesInto(v, t); })) {
      continue;
    }
    std::string_view a(text.data() + v->span.begin, v->span.end - v->span.begin);
    std::string_view b(out->data() + v2->span.begin, v2->span.end - v2->span.begin);
    std::string_view rest = b.substr(std::min(a.size(), b.size()));
    Check(a == b ||
          (v->span.end == text.size() && b.starts_with(a) && (rest == "\n" || rest == "\r\n")));
  }
  return 0;
}
