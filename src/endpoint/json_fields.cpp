/*
 * Reads typed values out of parsed JSON and reports failures as error values. The typed readers go
 * through Field first, so an absent or null field ends as success with the caller's default
 * intact, and only then check the kind.
 */
#include "endpoint/json_fields.h"

namespace velquora::endpoint::detail {

base::Error KindError(std::string_view key, std::string_view want) {
  return base::Errorf("json: 字段 \"{}\" 应为{}", key, want);
}

const json* Field(const json& obj, const char* key) {
  // On a value that is not an object, find() returns end(), so its fields read as missing rather
  // than as an error.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool AsInt(const json& v, int64_t& out) {
  // is_number_integer() is also true for unsigned values: test those first.
  if (v.is_number_unsigned()) {
    // 2^63-1 passes; 2^63 would not fit the cast below, so it is refused and out keeps its value.
    if (v.get<uint64_t>() > uint64_t{INT64_MAX}) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

base::Status Str(const json& obj, const char* key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(KindError(key, "文本"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status Int(const json& obj, const char* key, int64_t& out) {
  const json* v = Field(obj, key);
  if (!v) return base::Ok();
  if (!AsInt(*v, out)) return base::Fail(KindError(key, "整数"));
  return base::Ok();
}

base::Status Bool(const json& obj, const char* key, bool& out) {
  const json* v = Field(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(KindError(key, "布尔值"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status Strings(const json& obj, const char* key, std::vector<std::string>& out) {
  const json* v = Field(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(KindError(key, "文本数组"));
  // Items are appended to whatever out holds, and those before a bad item stay there after the
  // failure.
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return base::Fail(KindError(key, "文本数组"));
    }
  }
  return base::Ok();
}

base::Result<json> ParseJSON(std::string_view text) {
  // Turns the parser's exceptions into an error result, so bad syntax does not unwind through
  // callers.
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("json: {}", e.what()));
  }
}

}  // namespace velquora::endpoint::detail
