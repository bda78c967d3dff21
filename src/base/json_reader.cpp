/*
 * Turns text into a JSON tree and reads typed members from it, reporting failures as Error values.
 * Parse() builds the tree; a Fields object then looks a member up through Find(), checks its kind
 * and only then writes the output. Because Find() hides nulls, each reader treats null and missing
 * alike.
 */
#include "base/json_reader.h"

#include <cmath>
#include <limits>

namespace velquora::base::json {
namespace {

// 2^63, which a double holds exactly. INT64_MAX does not fit a double and would round up to this
// value, so the range check in ToInt() uses >= against it.
constexpr double kTwo63 = 9223372036854775808.0;

// The DOM builder with its error report kept: the library's own parse entry
// either throws or drops the message, and the message is what the user's log
// needs to find a broken answer.
class Builder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit Builder(Value& root) : json_sax_dom_parser(root, /*allow_exceptions_=*/false) {}

  // sax_parse() is a template that calls this on Builder itself, so hiding the base class's
  // function is enough. Returning false stops the parse, and the saved message is what Parse()
  // reports.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& ex) {
    message = ex.what();
    return false;
  }

  std::string message;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value root;
  Builder builder(root);
  // The parser is strict by default, so text left over after the document is an error too.
  if (!Value::sax_parse(text, &builder)) return Fail(Errorf("json: {}", builder.message));
  return root;
}

Error WrongKind(std::string_view where, std::string_view want) {
  return Errorf("json: {} 应为{}", where, want);
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<int64_t> ToInt(const Value& v, Numbers numbers) {
  // is_number_integer() is also true for unsigned values: test those first.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775808 is parsed as unsigned; without this check the cast would turn it into a
    // negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && numbers == Numbers::IntegralFloats) {
    double d = v.get<double>();
    // The checks come before the cast because converting an out-of-range double is undefined.
    // 1000.0 passes, 1.5 fails the trunc test, -2^63 is accepted and 2^63 is not.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwo63 || d >= kTwo63) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Only a reference to obj is kept, so the object must outlive this reader.
Fields::Fields(const Value& obj, Numbers numbers, std::string where)
    : obj_(obj), numbers_(numbers), where_(std::move(where)) {}

Error Fields::WrongKind(std::string_view key, std::string_view want) const {
  if (where_.empty()) return json::WrongKind(fmt::format("字段 \"{}\"", key), want);
  return json::WrongKind(fmt::format("字段 \"{}.{}\"", where_, key), want);
}

Status Fields::Str(std::string_view key, std::string& out) const {
  const Value* v = Find(key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(WrongKind(key, "文本"));
  out = v->get_ref<const std::string&>();
  return Ok();
}

Status Fields::Int(std::string_view key, int64_t& out) const {
  const Value* v = Find(key);
  if (!v) return Ok();
  auto n = ToInt(*v, numbers_);
  if (!n) return Fail(WrongKind(key, "整数"));
  out = *n;
  return Ok();
}

Status Fields::Int(std::string_view key, std::optional<int64_t>& out) const {
  // Tested first so that a missing member leaves the optional as it was; otherwise the 0 in n
  // would be stored as a value.
  if (!Find(key)) return Ok();
  int64_t n = 0;
  if (Status st = Int(key, n); !st) return st;
  out = n;
  return Ok();
}

Status Fields::Number(std::string_view key, std::optional<double>& out) const {
  const Value* v = Find(key);
  if (!v) return Ok();
  // Integer literals count as numbers here whatever the policy; beyond 2^53 the conversion to
  // double may round them.
  if (!v->is_number()) return Fail(WrongKind(key, "数字"));
  out = v->get<double>();
  return Ok();
}

Status Fields::Bool(std::string_view key, bool& out) const {
  const Value* v = Find(key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(WrongKind(key, "布尔值"));
  out = v->get<bool>();
  return Ok();
}

Status Fields::Strings(std::string_view key, std::vector<std::string>& out) const {
  const Value* v = Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(WrongKind(key, "文本数组"));
  // Items are gathered in a local list, so a bad item halfway through leaves out untouched.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return Fail(WrongKind(key, "文本数组"));
    }
  }
  out = std::move(list);
  return Ok();
}

}  // namespace velquora::base::json
