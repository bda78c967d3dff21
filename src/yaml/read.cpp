// Read-side helpers: core-schema resolution and lookups.
#include <charconv>
#include <cmath>
#include <limits>

#include "yaml/yaml.h"

namespace velquora::yaml {

namespace {

// An empty view fails rather than passing vacuously, which is what makes IsCoreInt reject a bare
// "0x", "0o" or "+".
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsCoreInt(std::string_view s) {
  // The prefixes are tested before a sign is stripped, so octal and hex forms take no sign:
  // "-0x1F" drops to "0x1F", fails the decimal check on 'x' and ends up as a string.
  if (s.starts_with("0o")) return AllOf(s.substr(2), IsOct);
  if (s.starts_with("0x")) return AllOf(s.substr(2), IsHexDigit);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    // Digits are needed on at least one side of the dot: "5." and ".5" pass, a lone "." does not.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    // An exponent marker needs digits after it, so "1e" and "1e+" stay strings.
    if (exp == 0) return false;
  }
  // Leftover text disqualifies the scalar: "1.2.3" stops at index 3 of 5 and is not a float.
  return i == s.size();
}

}  // namespace

// Tests run from narrow to wide. IsCoreFloat also accepts plain digits, so the integer test must
// come first or "12" would resolve as a float. Matching is case-sensitive by listed spelling:
// "nULL" is a string.
std::string_view ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return kTagNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return kTagBool;
  if (IsCoreInt(s)) return kTagInt;
  if (IsCoreFloat(s)) return kTagFloat;
  return kTagStr;
}

const Node* Resolve(const Node* n) {
  if (n != nullptr && n->kind == Kind::Alias) return n->target;
  return n;
}

bool IsMapping(const Node* n) {
  n = Resolve(n);
  return n != nullptr && n->kind == Kind::Mapping;
}
bool IsSequence(const Node* n) {
  n = Resolve(n);
  return n != nullptr && n->kind == Kind::Sequence;
}
bool IsScalar(const Node* n) {
  n = Resolve(n);
  return n != nullptr && n->kind == Kind::Scalar;
}

std::string ResolvedTag(const Node* n) {
  n = Resolve(n);
  if (n == nullptr) return std::string(kTagNull);
  switch (n->kind) {
    case Kind::Mapping:
      return n->tag.empty() || n->tag == "!" ? std::string(kTagMap) : std::string(n->tag);
    case Kind::Sequence:
      return n->tag.empty() || n->tag == "!" ? std::string(kTagSeq) : std::string(n->tag);
    case Kind::Scalar:
      if (n->tag == "!") return std::string(kTagStr);
      if (!n->tag.empty()) return std::string(n->tag);
      if (n->style == Style::Plain) return std::string(ResolvePlain(n->value));
      return std::string(kTagStr);
    default:
      return std::string(kTagNull);
  }
}

bool IsNull(const Node* n) {
  n = Resolve(n);
  return n == nullptr || (n->kind == Kind::Scalar && ResolvedTag(n) == kTagNull);
}

const Node* Get(const Node* map, std::string_view key) {
  map = Resolve(map);
  if (map == nullptr || map->kind != Kind::Mapping) return nullptr;
  size_t pairs = map->children.size() / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const Node* k = Resolve(map->children[2 * i]);
    if (k != nullptr && k->kind == Kind::Scalar && k->value == key) {
      // "<<" is only a merge key when written plain; a quoted "<<" is data.
      return map->children[2 * i + 1];
    }
  }
  for (size_t i = 0; i < pairs; ++i) {
    const Node* k = map->children[2 * i];
    if (k->kind != Kind::Scalar || k->style != Style::Plain || k->value != "<<") continue;
    const Node* v = Resolve(map->children[2 * i + 1]);
    if (v == nullptr) continue;
    if (v->kind == Kind::Mapping) {
      if (v == map) continue;
      if (const Node* found = Get(v, key)) return found;
    } else if (v->kind == Kind::Sequence) {
      for (const Node* item : v->children) {
        const Node* m = Resolve(item);
        if (m == nullptr || m == map || m->kind != Kind::Mapping) continue;
        if (const Node* found = Get(m, key)) return found;
      }
    }
  }
  return nullptr;
}

std::span<Node* const> Items(const Node* seq) {
  seq = Resolve(seq);
  if (seq == nullptr || seq->kind != Kind::Sequence) return {};
  return {seq->children.data(), seq->children.size()};
}

std::vector<std::pair<const Node*, const Node*>> Entries(const Node* map) {
  std::vector<std::pair<const Node*, const Node*>> out;
  map = Resolve(map);
  if (map == nullptr || map->kind != Kind::Mapping) return out;
  for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
    out.emplace_back(map->children[i], map->children[i + 1]);
  }
  return out;
}

std::optional<std::string> AsString(const Node* n) {
  n = Resolve(n);
  if (n == nullptr || n->kind != Kind::Scalar || IsNull(n)) return std::nullopt;
  return std::string(n->value);
}

std::optional<int64_t> AsInt(const Node* n) {
  n = Resolve(n);
  if (n == nullptr || n->kind != Kind::Scalar || ResolvedTag(n) != kTagInt) return std::nullopt;
  std::string_view s = n->value;
  bool neg = false;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<bool> AsBool(const Node* n) {
  n = Resolve(n);
  if (n == nullptr || n->kind != Kind::Scalar || ResolvedTag(n) != kTagBool) return std::nullopt;
  char c = n->value.empty() ? 'f' : n->value[0];
  return c == 't' || c == 'T';
}

std::optional<double> AsDouble(const Node* n) {
  n = Resolve(n);
  if (n == nullptr || n->kind != Kind::Scalar) return std::nullopt;
  std::string tag = ResolvedTag(n);
  if (tag == kTagInt) {
    auto i = AsInt(n);
    if (!i) return std::nullopt;
    return static_cast<double>(*i);
  }
  if (tag != kTagFloat) return std::nullopt;
  std::string_view s = n->value;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -d : d;
}

std::optional<std::vector<std::string>> AsStrings(const Node* n) {
  n = Resolve(n);
  if (n == nullptr || n->kind != Kind::Sequence) return std::nullopt;
  std::vector<std::string> out;
  for (const Node* item : n->children) {
    const Node* r = Resolve(item);
    if (r == nullptr || r->kind != Kind::Scalar) return std::nullopt;
    out.emplace_back(r->value);
  }
  return out;
}

// A missing key and a null value both give nullopt; use Get to tell them apart.
std::optional<std::string> GetString(const Node* map, std::string_view key) {
  return AsString(Get(map, key));
}
std::optional<int64_t> GetInt(const Node* map, std::string_view key) {
  return AsInt(Get(map, key));
}
std::optional<bool> GetBool(const Node* map, std::string_view key) {
  return AsBool(Get(map, key));
}

}  // namespace velquora::yaml
