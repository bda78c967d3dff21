/*
 * Builds JSON text by appending to one string, with no tree in between. Each value or key first
 * passes through Separate, which decides from a stack of per-container flags whether a comma is
 * due. Text goes through AppendJSONString, which copies harmless stretches whole and replaces the
 * rest with escapes. Nesting is not checked: callers must pair each Begin with its End and follow
 * each Key with one value.
 */
#include "app/json_writer.h"

#include <cmath>

#include <fmt/format.h>

namespace velquora::app {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so code must be below 0x10000. The callers pass only ASCII
// characters, U+2028 and U+2029.
void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF are
// invalid).
size_t ValidSequence(std::string_view s, size_t i, unsigned& code) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = byte(i);
  size_t len;
  unsigned min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; leads above F4
  // would go past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, and ED A0 80 decodes to the
  // surrogate 0xD800; both are refused here.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view v) {
  out += '"';
  // Bytes that need no escaping are copied in runs; the loop stops only at
  // bytes that must be escaped and at the start of multi-byte sequences.
  size_t run = 0;
  size_t i = 0;
  auto flush = [&] {
    out.append(v.data() + run, i - run);
  };
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendEscape(out, c);
      }
      run = ++i;
      continue;
    }
    unsigned code = 0;
    size_t len = ValidSequence(v, i, code);
    // JSON allows U+2028 and U+2029 inside strings, but older JavaScript treats them as line ends,
    // which would break a string literal in a script.
    if (len != 0 && code != 0x2028 && code != 0x2029) {
      i += len;  // valid and safe: stays in the run
      continue;
    }
    flush();
    if (len == 0) {
      out += "\\ufffd";
      // Skips one byte only, so that valid text right after a broken sequence survives: E4 B8 41
      // gives two replacement characters and then A.
      run = ++i;
    } else {
      AppendEscape(out, code);
      run = i += len;
    }
  }
  flush();
  out += '"';
}

// In {"a":1,"b":2} the key a sets the object's flag, the value 1 only clears after_key_, and the
// key b finds the flag set and writes the comma. A value outside any container gets none.
void JSONWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

JSONWriter& JSONWriter::BeginObject() {
  Separate();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  // The parent's flag was already set when this container was opened, so the next sibling gets its
  // comma.
  has_member_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  Separate();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view v) {
  Separate();
  AppendJSONString(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JSONWriter& JSONWriter::Float(double v) {
  Separate();
  if (!std::isfinite(v)) {
    out_ += '0';
  } else {
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

}  // namespace velquora::app
