/*
 * Walks a parsed tree depth first and writes one line per event, so that two trees can be compared
 * as plain strings. A collection gets an opening line, then its children, then a closing line; a
 * scalar or an alias gets a single line.
 */
#include "yaml/events.h"

namespace velquora::yaml {

namespace {

// The backslash is doubled, so a value holding backslash and n stays distinct from one holding a
// line break, and no value can split its event line.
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

// The anchor comes before the tag whatever their order in the source.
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
    case Kind::kMapping:
    case Kind::kSequence: {
      bool map = n->kind == Kind::kMapping;
      out += map ? "+MAP" : "+SEQ";
      if (n->style == Style::kFlow) out += map ? " {}" : " []";
      AppendProps(out, n);
      out += '\n';
      for (const Node* c : n->children) Emit(out, c);
      out += map ? "-MAP\n" : "-SEQ\n";
      break;
    }
    case Kind::kAlias:
      out += "=ALI *";
      out += n->value;
      out += '\n';
      break;
    case Kind::kScalar: {
      out += "=VAL";
      AppendProps(out, n);
      // The style mark touches the value, so an empty plain scalar gives "=VAL :".
      out += ' ';
      switch (n->style) {
        case Style::kSingleQuoted: out += '\''; break;
        case Style::kDoubleQuoted: out += '"'; break;
        case Style::kLiteral: out += '|'; break;
        case Style::kFolded: out += '>'; break;
        default: out += ':'; break;
      }
      AppendEscaped(out, n->value);
      out += '\n';
      break;
    }
    case Kind::kDocument:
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
