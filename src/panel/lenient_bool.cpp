/*
 * Reduces a JSON value of varying type to a flag: booleans, numbers and strings give a set one,
 * other types an unset one, and Parse applies the same rules after decoding raw text.
 */
#include "panel/lenient_bool.h"

#include <nlohmann/json.hpp>

#include "base/trim.h"

namespace velquora::panel {

LenientBool LenientBool::FromJSON(const nlohmann::json& v) {
  if (v.is_boolean()) return {true, v.get<bool>()};
  if (v.is_number_integer()) return {true, v.get<int64_t>() != 0};
  if (v.is_number_unsigned()) return {true, v.get<uint64_t>() != 0};
  if (v.is_number_float()) return {true, v.get<double>() != 0};
  if (v.is_string()) {
    std::string_view s = base::TrimSpace(v.get_ref<const std::string&>());
    // Text is false only when blank, "0" or "false" in any case, so "no" and "0.0" count as true.
    bool value = !(s.empty() || s == "0" || base::EqualFoldASCII(s, "false"));
    return {true, value};
  }
  return {};
}

LenientBool LenientBool::Parse(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty() || raw == "null") return {};
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return {};
  return FromJSON(v);
}

nlohmann::json LenientBool::ToJSON() const {
  if (!Set) return nullptr;
  return Value;
}

}  // namespace velquora::panel
