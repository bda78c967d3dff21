// Text-splicing YAML editor.
//
// Owns: changing a parsed Tree and writing it back so that every byte the
// edits do not touch (comments, key order, anchors and aliases, quoting,
// blank lines, indentation, line ends) stays exactly as it was.
// Called by: the core configuration rewrite.
// Never: re-serialises untouched nodes, or reformats anything outside the
// edited keys.
//
// Edits change the tree in memory; Render() then splices text for the
// changed places only: a replaced value is written in place of the old
// value's bytes, new keys and items go after the last existing entry at the
// collection's own indentation, removed items take their lines with them.
// New nodes are written in block style inside block collections and in flow
// style inside flow collections; new strings are quoted only when plain text
// would read back as something else (a string "true" stays a string).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "yaml/node.h"

namespace velquora::yaml {

class Editor {
 public:
  // The tree must outlive the editor; it is changed in place.
  explicit Editor(Tree& tree);

  // New nodes, owned by the tree. They may be filled further (Set, Append)
  // before or after they are put into the document.
  Node* NewString(std::string_view s);
  Node* NewInt(int64_t v);
  Node* NewBool(bool v);
  Node* NewStrings(const std::vector<std::string>& items);  // sequence of strings
  Node* NewMapping();
  Node* NewSequence();

  // The value after the first key equal to `key` (decoded scalar text), or
  // nullptr. Merge keys are not followed: edits act on what is written.
  static Node* Find(Node* map, std::string_view key);
  static const Node* Find(const Node* map, std::string_view key) {
    return Find(const_cast<Node*>(map), key);
  }

  // Replaces the value of `key` in `map` with `value`, or appends the key
  // with the value at the end of the mapping when it is absent.
  void Set(Node* map, std::string_view key, Node* value);
  void SetString(Node* map, std::string_view key, std::string_view v) { Set(map, key, NewString(v)); }
  void SetInt(Node* map, std::string_view key, int64_t v) { Set(map, key, NewInt(v)); }
  void SetBool(Node* map, std::string_view key, bool v) { Set(map, key, NewBool(v)); }
  void SetStrings(Node* map, std::string_view key, const std::vector<std::string>& v) {
    Set(map, key, NewStrings(v));
  }

  // The mapping under `key`. An alias of a mapping is replaced by an
  // editable copy of it (see Editable); a missing key or a value of another
  // kind (a scalar, an empty value, a sequence, an alias of one of these) is
  // replaced by a new empty mapping.
  Node* EnsureMapping(Node* map, std::string_view key);

  // The value of `key`, ready to be edited: an alias is replaced by a copy
  // of the node it names, so edits change this place only and the anchored
  // node stays as it was. nullptr when the key is absent.
  Node* Editable(Node* map, std::string_view key);

  // Removes every entry of `key` from `map`, with its lines.
  void Remove(Node* map, std::string_view key);

  // Removes every item of `seq` for which `pred` is true; the others keep
  // their order and their text.
  void RemoveItems(Node* seq, const std::function<bool(const Node*)>& pred);

  // Appends an item at the end of `seq`.
  void Append(Node* seq, Node* item);

  // The edited document text. A replaced or removed value that carried an
  // anchor still named by an alias elsewhere is written once, with its
  // anchor, in place of the first such alias, so every alias still reads the
  // same data.
  base::Result<std::string> Render() const;

 private:
  void Touch(Node* n);
  std::unordered_set<const Node*> Dropped() const;
  Node* NewScalar(std::string text, std::string_view tag);
  // A generated deep copy of a parsed node, without anchors; aliases inside
  // stay aliases.
  Node* Copy(const Node* n) const;

  Tree& tree_;
  std::unordered_set<const Node*> dirty_;
  std::unordered_map<const Node*, std::vector<Node*>> originals_;
};

// How a new string scalar is written: plain when it reads back as the same
// string, otherwise double-quoted.
std::string QuoteString(std::string_view s);

}  // namespace velquora::yaml
