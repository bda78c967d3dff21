/*
 * Changes a parsed YAML tree and writes the result back as text, keeping the source bytes wherever
 * nothing changed. The editing methods alter children in place, but first call Touch, which saves
 * a node's parsed children and marks it and its ancestors as dirty. Nodes made here carry the
 * generated flag, which tells rendering to build their text instead of cutting it from the source.
 * Render then compares saved and current children along the dirty paths, turns the differences
 * into byte-range edits and splices those into the source. Changing children without Touch would
 * therefore go unseen in the output.
 */
#include "yaml/editor.h"

#include <algorithm>

#include "yaml/yaml.h"

namespace velquora::yaml {

namespace {

// Flow compares a generated scalar's tag with kGenStr to decide whether its text goes through
// QuoteString; the int and bool tags make it come out bare.
constexpr std::string_view kGenStr = "tag:yaml.org,2002:str";
constexpr std::string_view kGenInt = "tag:yaml.org,2002:int";
constexpr std::string_view kGenBool = "tag:yaml.org,2002:bool";

// Tells whether s, written plain, could be read back as something other than the same string. It
// errs towards quoting, because the same text may end up in block or in flow context.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // Text that resolves to another type has to be quoted to stay a string: "123" or "true" would
  // otherwise come back as a number or a boolean.
  if (ResolvePlain(s) != kTagStr) return true;
  // YAML 1.1 readers take these words as booleans, and "<<" and "=" as the merge and default-value
  // keys, so they are quoted even where the resolver here sees plain strings.
  static constexpr std::string_view kOldBools[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",
                                                   "no", "No", "NO",  "on",  "On",  "ON",  "off",
                                                   "Off", "OFF", "<<", "="};
  for (auto b : kOldBools) {
    if (s == b) return true;
  }
  char first = s.front();
  // Covers the indicator characters and leading blanks. A leading '-' is refused whatever follows
  // it, which also takes care of the "---" document marker.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(first) != std::string_view::npos) return true;
  // Trailing blanks would be stripped from a plain scalar, and a trailing ':' would turn the text
  // into a key.
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return true;
  if (s.starts_with("...")) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // These matter only inside flow collections, but the caller does not say where the text will
    // go, so "a,b" is quoted everywhere.
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return true;
    if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return true;
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return true;
    // NEL, LS, PS and BOM are line breaks or invisible in YAML's eyes.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return true;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF)
      return true;
  }
  return false;
}

}  // namespace

// Returns s unchanged when it is fit to stand plain, otherwise as one double-quoted line. Line
// breaks become escapes, so the result of either path never spans lines.
std::string QuoteString(std::string_view s) {
  if (!NeedsQuotes(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      // Two hex digits are enough for the control bytes that reach this point: 0x07 becomes \x07.
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      // The multi-byte characters NeedsQuotes looks for are matched as whole UTF-8 sequences, and
      // i skips their remaining bytes; otherwise the tail would be copied after the escape. Other
      // UTF-8 bytes pass through one by one.
      out += "\\N";
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 2;
    } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
               static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Keeps a reference, so the tree has to outlive the editor; the nodes made below are allocated
// from that tree.
Editor::Editor(Tree& tree) : tree_(tree) {}

// The text is handed to the tree's Keep and the node takes what that returns, so the value does
// not hang on the local string. The node has no parent until Set, Append or NewStrings links it.
Node* Editor::NewScalar(std::string text, std::string_view tag) {
  Node* n = tree_.NewNode();
  n->kind = Kind::Scalar;
  n->style = Style::Plain;
  n->value = tree_.Keep(std::move(text));
  n->tag = tag;
  n->generated = true;
  return n;
}

// NewString("123") is written as "123" in quotes, while NewInt(123) is written as 123: the tag
// alone makes the difference.
Node* Editor::NewString(std::string_view s) { return NewScalar(std::string(s), kGenStr); }
Node* Editor::NewInt(int64_t v) { return NewScalar(std::to_string(v), kGenInt); }
Node* Editor::NewBool(bool v) { return NewScalar(v ? "true" : "false", kGenBool); }

Node* Editor::NewMapping() {
  Node* n = tree_.NewNode();
  n->kind = Kind::Mapping;
  n->style = Style::Block;
  n->tag = kTagMap;
  n->generated = true;
  return n;
}

Node* Editor::NewSequence() {
  Node* n = tree_.NewNode();
  n->kind = Kind::Sequence;
  n->style = Style::Block;
  n->tag = kTagSeq;
  n->generated = true;
  return n;
}

Node* Editor::NewStrings(const std::vector<std::string>& items) {
  Node* seq = NewSequence();
  for (const auto& s : items) {
    Node* item = NewString(s);
    item->parent = seq;
    seq->children.push_back(item);
  }
  return seq;
}

// Children alternate key, value, so the index moves in twos. With duplicate keys the first one
// wins. A value that is an alias is returned as the alias node, not followed; Editable is the way
// to get something that may be changed.
Node* Editor::Find(Node* map, std::string_view key) {
  if (map == nullptr || map->kind != Kind::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
    const Node* k = map->children[i];
    if (k->kind == Kind::Scalar && k->value == key) return map->children[i + 1];
  }
  return nullptr;
}

// Must run before the children change, since it saves them as they are at the call. Later calls
// for the same node keep the first snapshot, which is the parsed state the renderer compares
// against. Generated nodes need none, being written from their current children.
void Editor::Touch(Node* n) {
  if (n->generated) return;
  if (!originals_.contains(n)) originals_.emplace(n, n->children);
  for (Node* p = n; p != nullptr && !p->generated; p = p->parent) {
    // A node already marked had its ancestors marked at the same time, so the climb can stop. The
    // marks on the ancestors are what lets Visit find its way down from the root.
    if (!dirty_.insert(p).second) break;
  }
}

// Replaces the value of the first entry with this key, or appends a new entry. A null value or a
// map that is not a mapping is ignored.
void Editor::Set(Node* map, std::string_view key, Node* value) {
  if (map == nullptr || map->kind != Kind::Mapping || value == nullptr) return;
  Touch(map);
  value->parent = map;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
    const Node* k = map->children[i];
    if (k->kind == Kind::Scalar && k->value == key) {
      // The key node stays in place; VisitMapping recognises a kept entry by that pointer, so
      // replacing the key too would render as a removal and an addition.
      map->children[i + 1] = value;
      return;
    }
  }
  Node* k = NewString(key);
  k->parent = map;
  map->children.push_back(k);
  map->children.push_back(value);
}

// Returns a mapping under key that may be changed in place. A missing value, or one of another
// kind such as a scalar, is replaced by a new empty mapping. If map itself is not a mapping, Set
// does nothing and the returned node is linked to no parent.
Node* Editor::EnsureMapping(Node* map, std::string_view key) {
  Node* v = Find(map, key);
  if (v != nullptr && v->kind == Kind::Alias && v->target != nullptr &&
      v->target->kind == Kind::Mapping) {
    // Changing the target directly would change the anchored mapping and what other aliases to it
    // mean, so this entry gets its own copy first.
    return Editable(map, key);
  }
  if (v != nullptr && v->kind == Kind::Mapping) return v;
  Node* m = NewMapping();
  Set(map, key, m);
  return m;
}

// Swaps an alias for a deep copy of its target and returns the copy; any other value, or null for
// a missing key, is returned as found. The swap counts as an edit even if the caller then changes
// nothing.
Node* Editor::Editable(Node* map, std::string_view key) {
  Node* v = Find(map, key);
  if (v == nullptr || v->kind != Kind::Alias || v->target == nullptr) return v;
  Node* c = Copy(v->target);
  Set(map, key, c);
  return c;
}

// Drops each entry with this key, duplicates included, whereas Find and Set deal with the first
// one.
void Editor::Remove(Node* map, std::string_view key) {
  if (map == nullptr || map->kind != Kind::Mapping) return;
  auto matches = [&](size_t i) {
    const Node* k = map->children[i];
    return k->kind == Kind::Scalar && k->value == key;
  };
  bool any = false;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2) any |= matches(i);
  // Leaving before Touch keeps a mapping without the key unmarked, so its text is not visited at
  // all.
  if (!any) return;
  Touch(map);
  std::vector<Node*> kept;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
    if (matches(i)) continue;
    kept.push_back(map->children[i]);
    kept.push_back(map->children[i + 1]);
  }
  map->children = std::move(kept);
}

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// How a copied scalar is written. A single-line scalar keeps its text (tag,
// quoting) without the anchor; a multi-line one is written as one quoted
// line of its value, which fits any place the copy may go.
Node* Editor::Copy(const Node* n) const {
  Node* c = tree_.NewNode();
  c->kind = n->kind;
  c->generated = true;
  c->value = n->value;
  // For an alias, value and target are all that is needed: the copy remains an alias to the same
  // node and Flow writes it as "*" and the value.
  c->target = n->target;
  c->tag = n->tag;
  c->style = n->style;
  switch (n->kind) {
    case Kind::Mapping:
    case Kind::Sequence:
      // Copied collections become block style and are written from their copied children. Where
      // one lands in a flow collection, Flow writes it with braces or brackets anyway.
      c->style = Style::Block;
      c->tag = n->kind == Kind::Mapping ? kTagMap : kTagSeq;
      for (const Node* child : n->children) {
        Node* cc = Copy(child);
        cc->parent = c;
        c->children.push_back(cc);
      }
      break;
    case Kind::Scalar: {
      std::string_view src = tree_.source();
      std::string_view text = src.substr(n->span.begin, n->span.end - n->span.begin);
      std::string tag = ResolvedTag(n);
      std::string out;
      if (text.empty()) {
        // A value left out in the source, as in "key:", is spelled out. An empty written text
        // would make Flow fall back to other ways of writing the node.
        out = "null";
      } else if (HasLineBreak(text) ||
                 (n->style == Style::Plain &&
                  n->value.find_first_of(",[]{}") != std::string_view::npos)) {
        // Multi-line, or plain text that a flow collection would split.
        if (tag == kTagStr) {
          // A literal block holding the lines a and b becomes "a\nb\n" in double quotes, and a
          // plain a,b becomes "a,b" in quotes.
          out = QuoteString(n->value);
        } else if (tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat) {
          out = std::string(n->value);
        } else {
          // The type would be lost with the source text, so the resolved tag is written out in its
          // verbatim form before the value.
          out = "!<" + tag + "> " + QuoteString(n->value);
        }
      } else if (!n->anchor.empty()) {
        // Between the span's begin and content_begin stand the anchor and tag. For "&a !!str 5"
        // the anchor is cut, the blanks are trimmed and "!!str 5" remains; "&a 5" becomes "5".
        // Repeating the anchor would define it again, and later aliases would name the copy.
        std::string props(src.substr(n->span.begin, n->content_begin - n->span.begin));
        std::string mark = "&" + std::string(n->anchor);
        if (size_t at = props.find(mark); at != std::string::npos) props.erase(at, mark.size());
        while (!props.empty() && (props.front() == ' ' || props.front() == '\t')) props.erase(0, 1);
        while (!props.empty() && (props.back() == ' ' || props.back() == '\t')) props.pop_back();
        std::string_view content = src.substr(n->content_begin, n->span.end - n->content_begin);
        out = props.empty() ? std::string(content) : props + " " + std::string(content);
      } else {
        out = std::string(text);
      }
      c->written = tree_.Keep(std::move(out));
      break;
    }
    default:
      break;
  }
  return c;
}

// pred may be called twice for an item, once in the search and once in the removal, so it should
// give the same answer both times and have no side effects.
void Editor::RemoveItems(Node* seq, const std::function<bool(const Node*)>& pred) {
  if (seq == nullptr || seq->kind != Kind::Sequence) return;
  bool any = std::any_of(seq->children.begin(), seq->children.end(),
                         [&](const Node* n) { return pred(n); });
  if (!any) return;
  Touch(seq);
  std::erase_if(seq->children, [&](const Node* n) { return pred(n); });
}

// New items go only at the end; VisitSequence relies on kept items coming first and in their old
// order.
void Editor::Append(Node* seq, Node* item) {
  if (seq == nullptr || seq->kind != Kind::Sequence || item == nullptr) return;
  Touch(seq);
  item->parent = seq;
  seq->children.push_back(item);
}

// ---- rendering --------------------------------------------------------

namespace {

// Replaces the source bytes from begin up to, not including, end with text. Equal bounds make an
// insertion, an empty text a removal.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// Turns the differences between parsed and current children into a list of edits on the source.
// The Visit methods descend through dirty nodes and record edits; Flow and Block produce the text
// of new content. Offsets always refer to the unchanged source, so an edit need not know of the
// others.
class Renderer {
 public:
  Renderer(const Tree& tree, const std::unordered_set<const Node*>& dirty,
           const std::unordered_map<const Node*, std::vector<Node*>>& originals,
           const std::unordered_map<const Node*, const Node*>& defined)
      : src_(tree.source()), tree_(tree), dirty_(dirty), originals_(originals), defined_(defined) {
    // The first line feed decides the line break for new text: CRLF if a carriage return stands
    // before it, LF otherwise.
    size_t lf = src_.find('\n');
    if (lf != std::string::npos && lf > 0 && src_[lf - 1] == '\r') nl_ = "\r\n";
    step_ = DetectStep(tree.root());
  }

  std::string Run() {
    // Edits are looked for in the first document only; later documents in the source are copied
    // through as they are.
    if (!tree_.documents().empty()) Visit(tree_.documents().front()->children.front());
    for (const auto& [alias, copy] : defined_) {
      // An alias inside generated content has no place in the source; Flow writes it, definition
      // included, when its container is rendered.
      if (!alias->generated) edits_.push_back({alias->span.begin, alias->span.end, Flow(alias)});
    }
    // Edits are recorded in visiting order, but the copying below runs front to back. At the same
    // start an insertion sorts before a removal, as when a flow mapping loses its last entry and
    // gains a new one.
    std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::string out;
    size_t extra = 0;
    for (const auto& e : edits_) extra += e.text.size();
    out.reserve(src_.size() + extra);
    size_t cur = 0;
    for (const auto& e : edits_) {
      // cur is the end of the source consumed so far. With "a: 1" and the edit {3, 4, "5"}, "a: "
      // is copied, "5" added and cur set to 4. The max keeps an edit starting before cur from
      // making b - cur wrap around.
      size_t b = std::max(e.begin, cur);
      out.append(src_, cur, b - cur);
      out += e.text;
      cur = std::max(cur, e.end);
    }
    out.append(src_, cur, std::string::npos);
    return out;
  }

 private:
  // The indentation step the document uses for nested block collections.
  static int DetectStep(const Node* root) {
    // Looks at the values directly under a block root and takes the first usable indentation
    // difference: a nested mapping at column 4 under a root at column 0 gives 4. A sequence level
    // with its key gives 0 and is passed over. Without a usable one the step is 2.
    if (root == nullptr || root->kind != Kind::Mapping || root->style != Style::Block) return 2;
    for (size_t i = 1; i < root->children.size(); i += 2) {
      const Node* v = root->children[i];
      if ((v->kind == Kind::Mapping || v->kind == Kind::Sequence) && v->style == Style::Block &&
          v->line > root->children[i - 1]->line) {
        int step = v->indent - root->indent;
        if (step >= 1 && step <= 8) return step;
      }
    }
    return 2;
  }

  bool Dirty(const Node* n) const { return dirty_.contains(n); }

  const std::vector<Node*>& Original(const Node* n) const {
    auto it = originals_.find(n);
    // A node without a snapshot was never touched, so its current children are the parsed ones.
    return it == originals_.end() ? n->children : it->second;
  }

  // Start of the line after the one holding p (p itself when it already is
  // a line start); the source end when there is no further line.
  size_t AfterLine(size_t p) const {
    // An end offset can already lie past its line break, as with a block scalar; searching on from
    // there would skip a further line.
    if (p > 0 && src_[p - 1] == '\n') return p;
    size_t lf = src_.find_first_of("\r\n", p);
    if (lf == std::string::npos) return src_.size();
    // CRLF counts as one break, so an edit never falls between its two characters.
    if (src_[lf] == '\r' && lf + 1 < src_.size() && src_[lf + 1] == '\n') return lf + 2;
    return lf + 1;
  }

  size_t LineStartOf(size_t p) const {
    while (p > 0 && src_[p - 1] != '\n' && src_[p - 1] != '\r') --p;
    return p;
  }

  // False for the first key in "- name: x", where removing the whole line would take the dash
  // along.
  bool FirstOnLine(size_t p) const {
    for (size_t i = LineStartOf(p); i < p; ++i) {
      if (src_[i] != ' ' && src_[i] != '\t') return false;
    }
    return true;
  }

  // End of a node's text for placing things after it.
  static size_t EndOf(const Node* n) { return n->span.end; }

  // Decides between writing a value on the key's or dash's own line and opening a nested block.
  // Empty collections belong here because block style has no way to write them.
  static bool InlineForm(const Node* n) {
    return n->kind == Kind::Scalar || n->kind == Kind::Alias || n->children.empty() ||
           (!n->generated && n->style == Style::Flow);
  }

  // Text of a node in flow style (for flow collections and single-line
  // values).
  std::string Flow(const Node* n) const {
    if (n->kind == Kind::Alias) {
      // An alias whose anchored node the edits dropped carries that node.
      if (auto it = defined_.find(n); it != defined_.end())
        return "&" + std::string(n->value) + " " + Flow(it->second);
      if (n->generated) return "*" + std::string(n->value);
    }
    // Original nodes keep their exact text, quoting and inner comments included. ReplaceWhole sets
    // generated on a temporary copy just to get past this line.
    if (!n->generated) return src_.substr(n->span.begin, n->span.end - n->span.begin);
    switch (n->kind) {
      case Kind::Scalar:
        // The text Copy prepared takes precedence, since it already settles quoting and tag.
        if (!n->written.empty()) return std::string(n->written);
        if (n->tag == kGenStr) return QuoteString(n->value);
        return std::string(n->value);
      case Kind::Mapping: {
        if (n->children.empty()) return "{}";
        std::string out = "{";
        for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
          if (i > 0) out += ", ";
          out += Flow(n->children[i]);
          out += ": ";
          out += Flow(n->children[i + 1]);
        }
        return out + "}";
      }
      case Kind::Sequence: {
        if (n->children.empty()) return "[]";
        std::string out = "[";
        for (size_t i = 0; i < n->children.size(); ++i) {
          if (i > 0) out += ", ";
          out += Flow(n->children[i]);
        }
        return out + "]";
      }
      default:
        return "null";
    }
  }

  // Writes a value after "key:" in block context: " text" + newline for
  // inline forms, or a newline and a nested block at `indent`.
  void BlockValue(std::string& out, const Node* v, int indent) const {
    if (InlineForm(v)) {
      out += ' ';
      out += Flow(v);
      out += nl_;
      return;
    }
    out += nl_;
    Block(out, v, indent, false);
  }

  // Writes a non-empty collection in block style; every line ends with a
  // line break. With `inline_first` the first line's indentation is already
  // written (after "- ").
  void Block(std::string& out, const Node* n, int indent, bool inline_first) const {
    if (n->kind == Kind::Mapping) {
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        if (!(i == 0 && inline_first)) out.append(static_cast<size_t>(indent), ' ');
        out += Flow(n->children[i]);
        out += ':';
        // With a step of 2, a mapping at indent 0 puts nested keys at column 2 and their nested
        // keys at column 4.
        BlockValue(out, n->children[i + 1], indent + step_);
      }
      return;
    }
    for (size_t i = 0; i < n->children.size(); ++i) {
      if (!(i == 0 && inline_first)) out.append(static_cast<size_t>(indent), ' ');
      out += "- ";
      const Node* item = n->children[i];
      if (InlineForm(item)) {
        out += Flow(item);
        out += nl_;
      } else {
        // Two columns is the width of "- ", whatever the document's step: the first key follows
        // the dash and the next keys line up under it.
        Block(out, item, indent + 2, true);
      }
    }
  }

  static void DropFinalBreak(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }

  // Stops at clean nodes, whose source text then stays as it is, and at generated ones, which the
  // container's edit writes.
  void Visit(const Node* n) {
    if (n->generated || !Dirty(n)) return;
    if (n->kind == Kind::Mapping) {
      VisitMapping(n);
    } else if (n->kind == Kind::Sequence) {
      VisitSequence(n);
    }
  }

  // Block indentation of a new nested collection under a block collection
  // at `indent`.
  int ChildIndent(const Node* coll) const { return std::max(coll->indent, 0) + step_; }

  void VisitMapping(const Node* map) {
    const auto& orig = Original(map);
    const auto& cur = map->children;
    if (cur.empty() && !orig.empty()) {
      ReplaceWhole(map);  // every entry removed: an empty mapping, not a null
      return;
    }
    // Keys are never replaced, only removed, so a kept entry is found by its
    // key node; new entries follow the kept ones.
    std::unordered_map<const Node*, size_t> at;
    // Maps each current key node to its index. If A, B, C was parsed and A, C, D is current, A and
    // C are found, B forms a removed run, and D is left to be appended.
    for (size_t j = 0; j + 1 < cur.size(); j += 2) at.emplace(cur[j], j);
    size_t kept = 0;
    size_t last_kept = kNoPos;
    for (size_t i = 0; i + 1 < orig.size();) {
      auto it = at.find(orig[i]);
      if (it != at.end()) {
        const Node* now = cur[it->second + 1];
        // A different pointer means Set put in another value. The same pointer may still hold
        // changes deeper down, which Visit looks for.
        if (now != orig[i + 1]) {
          ReplaceValue(map, orig[i], orig[i + 1], now);
        } else {
          Visit(now);
        }
        ++kept;
        last_kept = i;
        i += 2;
        continue;
      }
      size_t j = i;  // the run of removed entries i..j
      while (j + 2 < orig.size() && !at.contains(orig[j + 2])) j += 2;
      RemovePairs(map, orig, i, j, last_kept);
      i = j + 2;
    }
    // Set adds new keys at the end, so the kept pairs fill the first 2 * kept places and whatever
    // follows is new.
    if (cur.size() > 2 * kept) AppendPairs(map, 2 * kept, last_kept);
  }

  // End of an entry's text (its value, or the key when the value is empty).
  static size_t PairEnd(const Node* key, const Node* value) {
    size_t end = std::max(key->span.end, value->span.end);
    // For "key:" without a value the entry reaches at least past the colon, so a removal does not
    // leave the colon behind.
    if (key->colon != kNoPos) end = std::max(end, key->colon + 1);
    return end;
  }

  // Removes the entries orig[i..j] (keys at i and j); last_kept is the key
  // index of the kept entry before them, if any.
  void RemovePairs(const Node* map, const std::vector<Node*>& orig, size_t i, size_t j,
                   size_t last_kept) {
    const Node* first = orig[i];
    size_t end = PairEnd(orig[j], orig[j + 1]);
    bool has_next = j + 2 < orig.size();
    if (map->style == Style::Flow) {
      if (has_next) {
        // One separator has to go with the run. Removing b from {a: 1, b: 2, c: 3} cuts from b up
        // to c; removing c cuts from the end of b's entry, taking the comma before it.
        edits_.push_back({first->span.begin, orig[j + 2]->span.begin, ""});
      } else if (last_kept != kNoPos) {
        edits_.push_back({PairEnd(orig[last_kept], orig[last_kept + 1]), end, ""});
      } else {
        edits_.push_back({first->span.begin, end, ""});
      }
      return;
    }
    // An entry that starts its own line goes by whole lines, together with a comment after its
    // value. Comment lines above it stay.
    if (FirstOnLine(first->span.begin)) {
      size_t b = LineStartOf(first->span.begin);
      size_t e = AfterLine(end);
      if (e == src_.size() && e > 0 && src_[e - 1] != '\n' && src_[e - 1] != '\r' && b > 0) {
        // The last line has no line break of its own: take the one before it.
        --b;
        // With CRLF both characters of the preceding break are taken, so no lone carriage return
        // is left.
        if (b > 0 && src_[b] == '\n' && src_[b - 1] == '\r') --b;
      }
      edits_.push_back({b, e, ""});
    } else if (has_next) {
      // The first entry shares its line with "- " or "---": the next key
      // moves up to its place, at the same column.
      edits_.push_back({first->span.begin, orig[j + 2]->span.begin, ""});
    } else {
      edits_.push_back({first->span.begin, AfterLine(end), ""});
    }
  }

  // Puts now where old stood in the source. The new text depends on the mapping's style, on
  // whether old had any text and on whether the key has a colon at all.
  void ReplaceValue(const Node* map, const Node* key, const Node* old, const Node* now) {
    bool flow = map->style == Style::Flow;
    size_t colon = key->colon;
    bool old_empty = old->span.begin == old->span.end;
    if (flow) {
      std::string text = Flow(now);
      if (!old_empty) {
        edits_.push_back({old->span.begin, old->span.end, text});
      } else if (colon != kNoPos) {
        size_t at = old->span.begin;
        // In flow context a colon needs a blank after it to separate key and value, so one is
        // added unless the source has it.
        bool space = at > 0 && (src_[at - 1] == ' ' || src_[at - 1] == '\t');
        edits_.push_back({at, at, space ? text : " " + text});
      } else {
        // A bare key such as a in {a} gets its colon too, giving {a: 1}.
        edits_.push_back({key->span.end, key->span.end, ": " + text});
      }
      return;
    }
    std::string text;
    if (colon == kNoPos) {
      // "? key" without a value: add the value line after the key.
      text.append(static_cast<size_t>(std::max(map->indent, 0)), ' ');
      text += ':';
      BlockValue(text, now, ChildIndent(map));
      size_t at = AfterLine(EndOf(key));
      if (at == src_.size() && (at == 0 || src_[at - 1] != '\n')) text = nl_ + text;
      edits_.push_back({at, at, text});
      return;
    }
    BlockValue(text, now, ChildIndent(map));
    // The break after the old value, and any comment before it, are still in the source, so the
    // new text must not bring its own.
    DropFinalBreak(text);
    size_t end = old->span.end;
    // A value that ends at a line start (a block scalar keeping its final
    // line breaks) gave up the break the replacement needs.
    if (end > 0 && src_[end - 1] == '\n') text += nl_;
    bool same_line = !old_empty && !HasBreak(colon, old->span.begin);
    // Only the value is swapped here: "port:   1 # c" with 2 becomes "port:   2 # c".
    if (InlineForm(now) && same_line) {
      text.erase(0, 1);  // keep the original spacing after ':'
      edits_.push_back({old->span.begin, end, text});
    } else {
      // Everything after the colon is replaced when a nested block takes a scalar's place or the
      // old value began on a later line. The max keeps the range from ending before it begins when
      // the old value is empty.
      edits_.push_back({colon + 1, std::max(end, colon + 1), text});
    }
  }

  bool HasBreak(size_t b, size_t e) const {
    for (size_t i = b; i < e; ++i) {
      if (src_[i] == '\n' || src_[i] == '\r') return true;
    }
    return false;
  }

  void AppendPairs(const Node* map, size_t from, size_t last_kept) {
    const auto& cur = map->children;
    if (map->style == Style::Flow) {
      std::string text;
      for (size_t i = from; i + 1 < cur.size(); i += 2) {
        // The comma is left out only for a new entry at index 0, where no kept entry stands before
        // it.
        if (i > 0) text += ", ";
        text += Flow(cur[i]) + ": " + Flow(cur[i + 1]);
      }
      size_t at = map->span.end - 1;  // before the closing brace
      if (last_kept != kNoPos) {
        const auto& orig = Original(map);
        // Right after the last kept entry, thus before a trailing comma or blanks in front of the
        // brace.
        at = PairEnd(orig[last_kept], orig[last_kept + 1]);
      }
      edits_.push_back({at, at, text});
      return;
    }
    std::string text;
    int indent = std::max(map->indent, 0);
    for (size_t i = from; i + 1 < cur.size(); i += 2) {
      text.append(static_cast<size_t>(indent), ' ');
      text += Flow(cur[i]);
      text += ':';
      BlockValue(text, cur[i + 1], indent + step_);
    }
    size_t at = AfterLine(map->span.end);
    // If the source ends without a line break, the new entry would be glued to the last line, so a
    // break is put first.
    if (at == src_.size() && at > 0 && src_[at - 1] != '\n' && src_[at - 1] != '\r') {
      text = nl_ + text;
    }
    edits_.push_back({at, at, text});
  }

  void VisitSequence(const Node* seq) {
    const auto& orig = Original(seq);
    const auto& cur = seq->children;
    std::vector<bool> kept(orig.size(), false);
    size_t nkept = 0;
    {
      size_t j = 0;
      // Walks both lists once, matching by pointer. With a, b, c parsed and a, c, d current, a and
      // c are kept and nkept is 2, so d at index 2 is the first new item. This holds only while
      // edits remove or append and never reorder.
      for (size_t i = 0; i < orig.size() && j < cur.size(); ++i) {
        if (orig[i] == cur[j]) {
          kept[i] = true;
          ++nkept;
          ++j;
        }
      }
    }
    // Nothing is left to anchor an edit to, also when the parsed sequence was empty, so the whole
    // value is written again. The code below can count on at least one kept item.
    if (nkept == 0) {
      ReplaceWhole(seq);
      return;
    }
    // Removals, by runs of consecutive removed items.
    bool flow = seq->style == Style::Flow;
    for (size_t i = 0; i < orig.size();) {
      if (kept[i]) {
        Visit(orig[i]);
        ++i;
        continue;
      }
      size_t j = i;
      while (j + 1 < orig.size() && !kept[j + 1]) ++j;
      if (j + 1 < orig.size()) {
        // In block style the cut runs from dash to dash, so the next kept item takes the place and
        // column of the first removed one.
        size_t b = flow ? orig[i]->span.begin : Dash(orig[i]);
        size_t e = flow ? orig[j + 1]->span.begin : Dash(orig[j + 1]);
        edits_.push_back({b, e, ""});
      } else if (flow) {
        // A run that reaches the end has a kept item before it, since nkept is not 0, so i - 1 is
        // valid. Cutting from that item's end takes the comma: [a, b, c] without b and c becomes
        // [a].
        edits_.push_back({EndOf(orig[i - 1]), EndOf(orig[j]), ""});
      } else {
        edits_.push_back({LineStartOf(Dash(orig[i])), AfterLine(ItemEnd(orig[j])), ""});
      }
      i = j + 1;
    }
    // Appended items.
    size_t first_new = nkept;
    if (first_new >= cur.size()) return;
    if (flow) {
      std::string text;
      // Each new item can start with a comma because a kept item always precedes it.
      for (size_t k = first_new; k < cur.size(); ++k) text += ", " + Flow(cur[k]);
      size_t last = orig.size();
      while (last > 0 && !kept[last - 1]) --last;
      size_t at = EndOf(orig[last - 1]);
      edits_.push_back({at, at, text});
      return;
    }
    std::string text;
    int indent = std::max(seq->indent, 0);
    for (size_t k = first_new; k < cur.size(); ++k) {
      text.append(static_cast<size_t>(indent), ' ');
      text += "- ";
      if (InlineForm(cur[k])) {
        text += Flow(cur[k]);
        text += nl_;
      } else {
        Block(text, cur[k], indent + 2, true);
      }
    }
    // Measured from the last parsed item even if that was removed: a removed final run ends at
    // this same offset, so the insertion falls behind it, not inside.
    size_t at = AfterLine(ItemEnd(orig.back()));
    if (at == src_.size() && at > 0 && src_[at - 1] != '\n' && src_[at - 1] != '\r') {
      text = nl_ + text;
    }
    edits_.push_back({at, at, text});
  }

  // The dash, where there is one, is the start of a block item; its span covers only the content
  // after it.
  static size_t Dash(const Node* item) {
    return item->dash != kNoPos ? item->dash : item->span.begin;
  }

  size_t ItemEnd(const Node* item) const {
    // An empty item has no text, so its end is taken just after the dash.
    if (item->span.begin == item->span.end) return Dash(item) + 1;
    return item->span.end;
  }

  // Replaces a whole original collection by the rendering of its current
  // content, in the place its value had.
  void ReplaceWhole(const Node* coll) {
    const Node* parent = coll->parent;
    if (parent != nullptr && parent->kind == Kind::Mapping) {
      // The owning key is needed for its colon position, and is found by looking for coll among
      // the parent's current values.
      for (size_t i = 1; i < parent->children.size(); i += 2) {
        if (parent->children[i] == coll) {
          Node tmp = *coll;  // render the current items as if new
          tmp.generated = true;
          // The original is passed as the old value for its source range and the copy as the new
          // one. The copy may live on the stack, because the edit stores finished text and no node
          // pointer.
          ReplaceValue(parent, parent->children[i - 1], coll, &tmp);
          return;
        }
      }
    }
    // A sequence that is an item or the root: rewrite it in flow style,
    // which fits any position.
    Node tmp = *coll;
    tmp.generated = true;
    edits_.push_back({coll->span.begin, coll->span.end, Flow(&tmp)});
  }

  // The members up to defined_ are references, so the tree and the editor's maps must outlive the
  // renderer; Render creates it and calls Run in one expression.
  const std::string& src_;
  const Tree& tree_;
  const std::unordered_set<const Node*>& dirty_;
  const std::unordered_map<const Node*, std::vector<Node*>>& originals_;
  const std::unordered_map<const Node*, const Node*>& defined_;
  std::string nl_ = "\n";
  int step_ = 2;
  std::vector<Edit> edits_;
};

}  // namespace

namespace {

// Gathers a node and what lies under it. Generated nodes are left out, and an alias adds itself
// but not its target, which may well still be in the document.
void CollectSubtree(const Node* n, std::unordered_set<const Node*>& out) {
  if (n == nullptr || n->generated || !out.insert(n).second) return;
  for (const Node* c : n->children) CollectSubtree(c, out);
}

}  // namespace

// Original nodes that the edits drop from the document: replaced values
// and removed items, with everything inside them.
std::unordered_set<const Node*> Editor::Dropped() const {
  std::unordered_set<const Node*> dropped;
  for (const auto& [node, orig] : originals_) {
    const auto& cur = node->children;
    std::unordered_set<const Node*> now(cur.begin(), cur.end());
    for (const Node* c : orig) {
      // An original child missing from the current list was replaced or removed. Only touched
      // nodes have a snapshot, and untouched ones cannot have lost a child.
      if (!now.contains(c)) CollectSubtree(c, dropped);
    }
  }
  return dropped;
}

base::Result<std::string> Editor::Render() const {
  // Aliases (in document order) whose anchored node the edits dropped: the
  // first one for each such node is written as a copy of it with the anchor,
  // which every later alias then names.
  std::unordered_map<const Node*, const Node*> defined;
  // Without aliases nothing can refer to a dropped node, and without a snapshot nothing was
  // dropped, so the walk is skipped.
  if (!tree_.aliases().empty() && !originals_.empty()) {
    auto dropped = Dropped();
    std::unordered_set<const Node*> done;
    std::function<void(const Node*)> walk = [&](const Node* n) {
      if (n->kind == Kind::Alias) {
        // The order of the tests matters: a target enters done only once it is known to be
        // dropped. With "a: &x {p: 1}", "b: *x" and "c: *x", removing a makes b "&x {p: 1}" and
        // leaves c as "*x".
        if (n->target != nullptr && dropped.contains(n->target) && done.insert(n->target).second) {
          const Node* copy = Copy(n->target);
          defined.emplace(n, copy);
          // The copy may hold aliases to other dropped nodes, and these come next in document
          // order, so they are resolved before the walk moves on.
          walk(copy);
        }
        return;
      }
      for (const Node* c : n->children) walk(c);
    };
    if (!tree_.documents().empty()) walk(tree_.documents().front());
  }
  return Renderer(tree_, dirty_, originals_, defined).Run();
}

}  // namespace velquora::yaml
