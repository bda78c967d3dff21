// The YAML node tree: what the parser produces and the editor changes.
//
// Every node remembers where it came from in the source text (byte span,
// line, column, the indentation of the block it sits in), so the editor can
// splice new text into the original bytes and leave everything else alone.
// Nodes live in the Tree's arena and are referred to by plain pointers that
// stay valid for the Tree's lifetime (also after the Tree is moved).
//
// This header holds data only; reading helpers are in yaml.h, editing in
// editor.h. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::yaml {

enum class Kind : uint8_t { Document, Mapping, Sequence, Scalar, Alias };

// Scalars use the first five; collections are Block or Flow.
enum class Style : uint8_t {
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
  Block,
  Flow,
};

// Half-open byte range [begin, end) in the source text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

inline constexpr size_t kNoPos = static_cast<size_t>(-1);

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  // Documents: whether "---" and "..." were written.
  bool explicit_start = false;
  bool explicit_end = false;
  // Set for nodes the editor created; their span is meaningless.
  bool generated = false;
  // The tag as written, fully resolved through %TAG handles
  // ("tag:yaml.org,2002:str", "!local"); "!" for the non-specific tag; empty
  // when the node has no tag. See yaml.h ResolvedTag() for schema resolution.
  //
  // tag, anchor and value point into the Tree (its source text or its own
  // string store) and live as long as the Tree.
  std::string_view tag;
  std::string_view anchor;  // without the '&'; empty when none
  // Scalar: the decoded value. Alias: the anchor name it refers to.
  std::string_view value;
  // Generated copies of parsed scalars (see Editor::Editable): the text to
  // write, as it was written but without its anchor. Empty otherwise.
  std::string_view written;

  // Whole node text, properties (anchor, tag) included. Empty nodes (a
  // missing value) have begin == end at the place the value would be.
  Span span;
  size_t content_begin = 0;  // first byte after the properties
  int line = 0;              // 0-based line of content_begin
  int column = 0;            // 0-based column (in bytes) of content_begin
  // Block collections: the column of their keys or dashes. Other nodes: the
  // indentation of the innermost block collection that holds them (-1 at the
  // top level).
  int indent = -1;

  // Mapping: key, value, key, value ... Sequence: items. Document: its root
  // node (always exactly one; an empty document holds an empty plain scalar).
  std::vector<Node*> children;
  Node* parent = nullptr;
  const Node* target = nullptr;  // alias: the anchored node it names

  // Mapping keys: offset of the ':' value indicator after the key, or kNoPos
  // when the entry has none (a flow "{a}" entry or a bare "? a").
  size_t colon = kNoPos;
  // Block sequence items: offset of the "-" that introduces the item.
  size_t dash = kNoPos;


  bool IsMapping() const { return kind == Kind::Mapping; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsAlias() const { return kind == Kind::Alias; }
  size_t PairCount() const { return kind == Kind::Mapping ? children.size() / 2 : 0; }
  const Node* Key(size_t i) const { return children[2 * i]; }
  const Node* Value(size_t i) const { return children[2 * i + 1]; }
};

// A parsed stream: the source bytes and the documents in it.
class Tree {
 public:
  Tree() : source_(std::make_unique<std::string>()) {}
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& source() const { return *source_; }
  const std::vector<Node*>& documents() const { return documents_; }
  // Every alias node, in source order.
  const std::vector<const Node*>& aliases() const { return aliases_; }
  // The root node of the first document, or nullptr for a stream without
  // documents.
  const Node* root() const {
    return documents_.empty() ? nullptr : documents_.front()->children.front();
  }
  Node* mutable_root() {
    return documents_.empty() ? nullptr : documents_.front()->children.front();
  }

  // A new default node owned by the tree (nodes are allocated in blocks).
  Node* NewNode() {
    if (blocks_.empty() || used_ == kBlockSize) {
      blocks_.push_back(std::make_unique<Node[]>(kBlockSize));
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }

  // Keeps a string for the tree's lifetime and returns a view of it.
  std::string_view Keep(std::string s) { return strings_.emplace_back(std::move(s)); }

 private:
  friend class Parser;
  static constexpr size_t kBlockSize = 256;  // small enough to stay off mmap
  std::unique_ptr<std::string> source_;  // on the heap: views into it survive moves
  std::vector<std::unique_ptr<Node[]>> blocks_;
  size_t used_ = 0;
  std::deque<std::string> strings_;
  std::vector<Node*> documents_;
  std::vector<const Node*> aliases_;
};

}  // namespace velquora::yaml
