// LenientBool: a boolean the panel sends in many shapes (true, 1, "1", "yes",
// "false", "0", null). Set tells whether a usable value was present; each user
// decides what an unset flag means.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velquora::panel {

struct LenientBool {
  bool Set = false;
  bool Value = false;

  // From raw JSON text (trimmed first). Never fails: text that is not JSON,
  // an object or an array gives an unset flag.
  static LenientBool Parse(std::string_view raw);
  // From an already decoded value; null, objects and arrays give unset.
  static LenientBool FromJSON(const nlohmann::json& v);
  // The JSON boolean Value when Set, else null.
  nlohmann::json ToJSON() const;

  bool operator==(const LenientBool&) const = default;
};

}  // namespace velquora::panel
