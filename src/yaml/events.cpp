/*
 * Turns a tree into text by walking it depth first, so two trees can be compared as strings.
 * ToEventText writes the stream and document lines itself and hands each document's children to
 * Emit, which calls itself for collections and appends to the one shared output string.
 */
#include "yaml/events.h"

namespace velquora::yaml {

namespace {

// Each event must stay on one line, so breaks inside a value are written as backslash pairs. The
// backslash is doubled as well, which keeps a real line break distinct from a backslash followed
// by n.
void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
}

void AppendProps(std::string& out, const Node* n) {
  if (!n->anchor.empty()) {
    out += " &";
    out += n->anchor;
  }
  if (!n->tag.empty()) {
    out += " <";
    out += n->tag;
    out += '>';
  }
}

void Emit(std::string& out, const Node* n) {
  switch (n->kind) {
    case Kind::Mapping:
    case Kind::Sequence: {
      bool map = n->kind == Kind::Mapping;
      out += map ? "+MAP" : "+SEQ";
      if (n->style == Style::Flow) out += map ? " {}" : " []";
      AppendProps(out, n);
      out += '\n';
      // A mapping's children alternate key and value, so plain order already gives the pairs.
      for (const Node* c : n->children) Emit(out, c);
      out += map ? "-MAP\n" : "-SEQ\n";
      break;
    }
    case Kind::Alias:
      out += "=ALI *";
      out += n->value;
      out += '\n';
      break;
    case Kind::Scalar: {
      out += "=VAL";
      AppendProps(out, n);
      out += ' ';
      switch (n->style) {
        case Style::SingleQuoted: out += '\''; break;
        case Style::DoubleQuoted: out += '"'; break;
        case Style::Literal: out += '|'; break;
        case Style::Folded: out += '>'; break;
        default: out += ':'; break;
      }
      AppendEscaped(out, n->value);
      out += '\n';
      break;
    }
    case Kind::Document:
      // ToEventText writes the document lines, so nothing is added here.
      break;
  }
}

}  // namespace

std::string ToEventText(const Tree& tree) {
  std::string out = "+STR\n";
  for (const Node* doc : tree.documents()) {
    out += doc->explicit_start ? "+DOC ---\n" : "+DOC\n";
    for (const Node* c : doc->children) Emit(out, c);
    out += doc->explicit_end ? "-DOC ...\n" : "-DOC\n";
  }
  out += "-STR\n";
  return out;
}

}  // namespace velquora::yaml
