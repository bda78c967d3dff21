// Parser: any input is accepted or rejected without crashing; accepted
// trees have spans inside the text, render back unchanged, and answer every
// reading helper.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yaml/editor.h"
#include "yaml/events.h"
#include "yaml/yaml.h"

namespace {

using namespace velquora::yaml;

// Aborts in every build, unlike assert, which NDEBUG removes; the fuzzer records the abort as a
// crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(const Node* n, size_t size, int depth) {
  Check(n->span.begin <= n->span.end && n->span.end <= size);
  // Content may start before the span only when the span is empty.
  Check(n->content_begin >= n->span.begin || n->span.begin == n->span.end);
  (void)ResolvedTag(n);
  (void)AsString(n);
  (void)AsInt(n);
  (void)AsBool(n);
  (void)AsDouble(n);
  if (n->kind == Kind::Mapping) {
    Check(n->children.size() % 2 == 0);
    for (auto [k, v] : Entries(n)) {
      // Only that the lookup returns is tested; its result is not compared with v.
      if (k->kind == Kind::Scalar) (void)Get(n, k->value);
    }
  }
  // Follows children but not alias targets, so nested aliases cannot multiply the walk.
  for (const Node* c : n->children) {
    Check(c->parent == n);
    Walk(c, size, depth + 1);
  }
  if (n->kind == Kind::Alias) Check(n->target != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = Parse(text);
  if (!tree) {
    Check(tree.error().text().starts_with("yaml: 第 "));
    return 0;
  }
  Check(tree->source() == text);
  for (const Node* d : tree->documents()) {
    // Exactly one child per document, which also makes front() below valid.
    Check(d->children.size() == 1);
    Walk(d->children.front(), size, 0);
  }
  (void)ToEventText(*tree);
  Editor ed(*tree);
  // With no edit made, rendering must succeed and give back the input byte for byte.
  auto out = ed.Render();
  Check(out.has_value() && *out == text);
  return 0;
}
