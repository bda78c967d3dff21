/*
 * Checks the YAML editor end to end: text is parsed into a tree, an Editor changes nodes of that
 * tree, and Render turns the result back into text. The table of splice cases compares that text
 * byte for byte, which pins down comments, indentation, quoting and line ends. Two further tests
 * parse the rendered text again, because correct-looking bytes can still read as another value or
 * type. The last test makes no edit and expects the source back. The editor refers to the tree
 * rather than owning it, so each tree is declared before its editor and outlives it.
 */
#include "yaml/editor.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/yaml.h"

namespace velquora::yaml {
namespace {

using EditFn = std::function<void(Editor&, Node* root)>;

// One row of the splice table: the input is parsed, the edit is applied to its root, and the whole
// rendered document must equal the wanted text. The name appears only in failure messages.
struct SpliceCase {
  const char* name;
  const char* input;
  EditFn edit;
  const char* want;
};

// Serves as a predicate for RemoveItems. An item without the key gives false and is therefore
// kept, so the null check must come before the value is read.
bool NameIs(const Node* n, std::string_view v) {
  const Node* name = Editor::Find(n, "name");
  return name != nullptr && name->value == v;
}

// Each row gets a fresh tree, so rows do not depend on one another. In the row that sets an
// anchored value to 0, {x: 1} moves with its anchor to b, the first alias, while the later alias
// in c stays as written.
const SpliceCase kSpliceCases[] = {
    {"replace scalar keeps comment and spacing", "a:   1 # one\nb: 2\n",
     [](Editor& e, Node* r) { e.SetInt(r, "a", 5); }, "a:   5 # one\nb: 2\n"},
    {"append key after last entry and its comment", "a: 1 # c\n\n# tail\n",
     [](Editor& e, Node* r) { e.SetString(r, "z", "x"); }, "a: 1 # c\nz: x\n\n# tail\n"},
    {"append key to text without final newline", "a: 1",
     [](Editor& e, Node* r) { e.SetBool(r, "b", true); }, "a: 1\nb: true\n"},
    {"append into nested mapping at its indentation", "top:\n    a: 1\nnext: 2\n",
     [](Editor& e, Node* r) { e.SetInt(Editor::Find(r, "top"), "b", 2); },
     "top:\n    a: 1\n    b: 2\nnext: 2\n"},
    {"scalar replaced by block mapping uses document step", "x:\n    y: 1\ntun: true # on\nz: 1\n",
     [](Editor& e, Node* r) {
       // The scalar true is swapped for an empty mapping that is already in the document, so the
       // two calls below fill it in place. Children are indented by four spaces, as under x. The
       // comment after the old value stays behind the replaced bytes and so ends up after the last
       // new item.
       Node* t = e.EnsureMapping(r, "tun");
       e.SetBool(t, "enable", false);
       e.SetStrings(t, "dns-hijack", {"any:53"});
     },
     "x:\n    y: 1\ntun:\n    enable: false\n    dns-hijack:\n        - any:53 # on\nz: 1\n"},
    {"empty value filled", "a:\nb: 1\n", [](Editor& e, Node* r) { e.SetInt(r, "a", 7); },
     "a: 7\nb: 1\n"},
    {"block sequence value replaced by scalar", "a:\n  - x\n  - y\nb: 1\n",
     [](Editor& e, Node* r) { e.SetString(r, "a", "s"); }, "a: s\nb: 1\n"},
    {"keep-chomped block scalar replaced", "a: |+\n  x\n\nb: 1\n",
     [](Editor& e, Node* r) { e.SetInt(r, "a", 1); }, "a: 1\nb: 1\n"},
    {"flow root mapping", "{a: 1, b: [x]} # c\n",
     [](Editor& e, Node* r) {
       e.SetInt(r, "a", 3);
       // A comma separates items inside a flow sequence, so "r,s" needs quotes to remain one
       // string, while the space in "p q" does not.
       e.SetStrings(r, "c", {"p q", "r,s"});
       e.EnsureMapping(r, "d");
     },
     "{a: 3, b: [x], c: [p q, \"r,s\"], d: {}} # c\n"},
    {"empty flow mapping", "a: {}\n",
     [](Editor& e, Node* r) { e.SetInt(Editor::Find(r, "a"), "k", 1); }, "a: {k: 1}\n"},
    {"flow entry without value", "{a, b: 2}",
     [](Editor& e, Node* r) { e.SetInt(r, "a", 1); }, "{a: 1, b: 2}"},
    {"strings that would read as other types are quoted", "a: 1\n",
     [](Editor& e, Node* r) {
       e.SetString(r, "t", "true");
       e.SetString(r, "num", "0123");
       e.SetString(r, "e", "");
       e.SetString(r, "word", "yes");
       e.SetString(r, "h", "a: b");
       // This one stays plain: no colon is followed by a space, and the # has no space before it,
       // so it does not start a comment.
       e.SetString(r, "u", "tcp://1.1.1.1:53#中转");
     },
     "a: 1\nt: \"true\"\nnum: \"0123\"\ne: \"\"\nword: \"yes\"\nh: \"a: b\"\nu: tcp://1.1.1.1:53#中转\n"},
    {"remove middle and last block items", "l:\n  - a # first\n  - b\n  # about c\n  - c\nm: 1\n",
     [](Editor& e, Node* r) {
       // The predicate matches b and c. The comment line between them goes too, while the one on
       // the kept line of a stays.
       e.RemoveItems(Editor::Find(r, "l"), [](const Node* n) { return n->value != "a"; });
     },
     "l:\n  - a # first\nm: 1\n"},
    {"remove first item of compact nested sequence", "- - a\n  - b\n- c\n",
     [](Editor& e, Node* r) {
       // The removed item shares its line with the outer dash, so deleting whole lines would lose
       // that dash; the next inner item has to move up behind it.
       e.RemoveItems(r->children[0], [](const Node* n) { return n->value == "a"; });
     },
     "- - b\n- c\n"},
    {"remove and append mapping items", "p:\n- {name: a}\n- name: relay\n  port: 1\n",
     [](Editor& e, Node* r) {
       Node* p = Editor::Find(r, "p");
       e.RemoveItems(p, [](const Node* n) { return NameIs(n, "relay"); });
       Node* m = e.NewMapping();
       e.SetString(m, "name", "relay");
       e.SetInt(m, "port", 2);
       e.Append(p, m);
     },
     "p:\n- {name: a}\n- name: relay\n  port: 2\n"},
    {"all items removed then appended", "p:\n  - name: relay\nq: 1\n",
     [](Editor& e, Node* r) {
       // No parsed item is left when the new one is appended, yet it must still appear at the
       // two-space indentation the old item had.
       Node* p = Editor::Find(r, "p");
       e.RemoveItems(p, [](const Node* n) { return NameIs(n, "relay"); });
       Node* m = e.NewMapping();
       e.SetString(m, "name", "relay");
       e.Append(p, m);
     },
     "p:\n  - name: relay\nq: 1\n"},
    {"flow sequence remove and append", "l: [a, b, c]\n",
     [](Editor& e, Node* r) {
       Node* l = Editor::Find(r, "l");
       e.RemoveItems(l, [](const Node* n) { return n->value == "a" || n->value == "c"; });
       e.Append(l, e.NewString("d"));
     },
     "l: [b, d]\n"},
    {"CRLF line ends are kept", "a: 1\r\nb:\r\n  c: 2\r\n",
     [](Editor& e, Node* r) {
       // Both additions land at the end of the text, one in the nested mapping and one in the
       // root. The nested key must come out first, or it would fall under e.
       e.SetInt(Editor::Find(r, "b"), "d", 3);
       e.SetStrings(r, "e", {"x"});
     },
     "a: 1\r\nb:\r\n  c: 2\r\n  d: 3\r\ne:\r\n  - x\r\n"},
    {"mapping inside sequence item", "- a: 1\n  b: 2\n",
     [](Editor& e, Node* r) { e.SetInt(r->children[0], "c", 3); }, "- a: 1\n  b: 2\n  c: 3\n"},
    {"document end marker stays after new keys", "a: 1\n...\n",
     [](Editor& e, Node* r) { e.SetInt(r, "b", 2); }, "a: 1\nb: 2\n...\n"},
    {"remove block entries with their lines",
     "a: 1\nl: # c\n  - x\n# keep\nm: 2\nb: |\n  t\nc: 3\n",
     [](Editor& e, Node* r) {
       // The comment on the line of l goes with the entry, but the unindented one after its items
       // stays, as does m between the two removed entries.
       e.Remove(r, "l");
       e.Remove(r, "b");
     },
     "a: 1\n# keep\nm: 2\nc: 3\n"},
    {"remove last entry of text without final newline", "a: 1\nl: [x]",
     [](Editor& e, Node* r) { e.Remove(r, "l"); }, "a: 1"},
    {"remove last block entry then append", "a: 1\nl: [x]",
     [](Editor& e, Node* r) {
       e.Remove(r, "l");
       e.SetInt(r, "z", 2);
     },
     "a: 1\nz: 2\n"},
    {"remove flow entries first, middle and last", "m: {a: 1, b: 2, c: 3, d: 4}\n",
     [](Editor& e, Node* r) {
       Node* m = Editor::Find(r, "m");
       e.Remove(m, "a");
       e.Remove(m, "c");
       e.Remove(m, "d");
     },
     "m: {b: 2}\n"},
    {"remove every entry leaves an empty mapping", "m:\n  a: 1\nn: 2\n",
     [](Editor& e, Node* r) { e.Remove(Editor::Find(r, "m"), "a"); }, "m: {}\nn: 2\n"},
    {"remove first entry of a mapping in a sequence item", "- a: 1\n  b: 2\n",
     [](Editor& e, Node* r) { e.Remove(r->children[0], "a"); }, "- b: 2\n"},
    {"alias made editable is a copy; the anchor stays", "x: &n [a, \"b, c\"]\np: *n\n",
     [](Editor& e, Node* r) { e.Append(e.Editable(r, "p"), e.NewString("d")); },
     "x: &n [a, \"b, c\"]\np:\n  - a\n  - \"b, c\"\n  - d\n"},
    {"aliased mapping copied by EnsureMapping", "d: &d {k: &v 1, m: *v}\ndns: *d\n",
     [](Editor& e, Node* r) { e.SetBool(e.EnsureMapping(r, "dns"), "enable", true); },
     "d: &d {k: &v 1, m: *v}\ndns:\n  k: 1\n  m: *v\n  enable: true\n"},
    {"replaced anchored value is written at its first alias", "a: &t {x: 1}\nb: *t\nc: [*t]\n",
     [](Editor& e, Node* r) { e.SetInt(r, "a", 0); }, "a: 0\nb: &t {x: 1}\nc: [*t]\n"},
    {"removed anchored value is written at its first alias", "l: &l\n  - p\nm: 1\nn: *l\n",
     [](Editor& e, Node* r) { e.Remove(r, "l"); }, "m: 1\nn: &l [p]\n"},
};

// A row that fails to parse or render ends the whole test, since ASSERT returns from it; a mere
// text mismatch is reported and the later rows still run.
TEST(Editor, SplicesOnlyTheEditedPlaces) {
  for (const auto& c : kSpliceCases) {
    auto tree = Parse(c.input);
    ASSERT_TRUE(tree) << c.name << ": " << tree.error().text();
    Editor ed(*tree);
    c.edit(ed, tree->mutable_root());
    auto out = ed.Render();
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

// A value the edit does not touch reads the same afterwards, also where its
// text ends the document in ways only block scalars can: without a final
// line break, or with a last line of only spaces that a kept scalar counts.
TEST(Editor, EntryBeforeAppendedKeyKeepsItsValue) {
  struct Case {
    const char* input;
    std::vector<std::string> path;
  };
  // Appending straight after the input would break some of these. With "a: |+\n  x\n  " the new
  // text would become "  z: 1", indented like x and so one more line of the scalar. Adding a line
  // break first is not neutral either, since |+ keeps trailing breaks as part of the value.
  const Case cases[] = {
      {"a: |+\n  x\n  ", {"a"}},
      {"a: |+\n  x\n ", {"a"}},
      {"a: |+\n  x\n\n  ", {"a"}},
      {"a: |+\n ", {"a"}},
      {"a: |+\n  \n", {"a"}},
      {"a: >+\n  x\n  y\n  ", {"a"}},
      {"a: |+\n  x", {"a"}},
      {"a: |+\n  x\n\n", {"a"}},
      {"a: |\n  x\n  ", {"a"}},
      {"a: |-\n  x\n  ", {"a"}},
      {"a: |+\r\n  x\r\n  ", {"a"}},
      {"m:\n  a: |+\n    x\n    ", {"m", "a"}},
  };
  auto value = [](const Node* root, const std::vector<std::string>& path) -> const Node* {
    const Node* n = root;
    for (const auto& k : path) n = Get(n, k);
    return n;
  };
  for (const auto& c : cases) {
    auto tree = Parse(c.input);
    ASSERT_TRUE(tree) << c.input << ": " << tree.error().text();
    const Node* before = value(tree->root(), c.path);
    ASSERT_NE(before, nullptr) << c.input;
    Editor ed(*tree);
    ed.SetInt(tree->mutable_root(), "z", 1);
    auto out = ed.Render();
    ASSERT_TRUE(out) << c.input << ": " << out.error().text();
    // Equal bytes are not enough here: what follows a block scalar can change its value, so the
    // output is parsed again and the decoded values are compared.
    auto back = Parse(*out);
    ASSERT_TRUE(back) << *out;
    const Node* after = value(back->root(), c.path);
    ASSERT_NE(after, nullptr) << *out;
    EXPECT_EQ(after->value, before->value) << c.input << " became " << *out;
    std::string_view in(c.input);
    // The same offsets work in both texts because the new key goes after this value, leaving
    // everything before it in place.
    EXPECT_EQ(out->substr(before->span.begin, before->span.end - before->span.begin),
              in.substr(before->span.begin, before->span.end - before->span.begin))
        << c.input;
    // Fails if the new key was swallowed by the scalar above it instead of becoming a key of the
    // root.
    EXPECT_EQ(GetInt(back->root(), "z"), 1) << *out;
  }
}

TEST(Editor, NewScalarsReadBackAsTheirType) {
  auto tree = Parse("k: v\n");
  ASSERT_TRUE(tree);
  Editor ed(*tree);
  Node* r = tree->mutable_root();
  // Each string probes a way plain text could be misread: as another type, as YAML syntax, or by
  // losing spaces or a line break. The Chinese text covers non-ASCII input.
  const std::vector<std::string> strings = {"true", "False", "null", "~", "12", "-1.5e3", ".inf",
                                            "0x1F", "- a", "#x", "a #b", "[x]", "'q'", "\"q\"",
                                            "  pad", "tab\there", "line\nbreak", "中文", "@x", "*a"};
  for (size_t i = 0; i < strings.size(); ++i) ed.SetString(r, "s" + std::to_string(i), strings[i]);
  ed.SetInt(r, "i", -42);
  ed.SetBool(r, "b", false);
  auto out = ed.Render();
  ASSERT_TRUE(out) << out.error().text();
  auto back = Parse(*out);
  ASSERT_TRUE(back) << *out;
  for (size_t i = 0; i < strings.size(); ++i) {
    const Node* v = Get(back->root(), "s" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    // The tag has to be checked as well as the text: an unquoted true would still have the text
    // "true" but would no longer be a string.
    EXPECT_EQ(ResolvedTag(v), kTagStr) << strings[i];
    EXPECT_EQ(v->value, strings[i]);
  }
  EXPECT_EQ(GetInt(back->root(), "i"), -42);
  EXPECT_EQ(GetBool(back->root(), "b"), false);
}

TEST(Editor, UntouchedTreeRendersSourceExactly) {
  // Combines a byte order mark, CRLF line ends, an anchor and an alias, details that writing the
  // tree out afresh could easily lose.
  const std::string src = "\xEF\xBB\xBF# c\r\na: &x [1, 2]\r\nb: *x\r\n";
  auto tree = Parse(src);
  ASSERT_TRUE(tree);
  Editor ed(*tree);
  auto out = ed.Render();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, src);
}

}  // namespace
}  // namespace velquora::yaml
