// Field readers for the endpoint JSON (the cached endpoints file and the
// decrypted distribution payload). A missing or null field leaves the output
// untouched; a field of the wrong kind fails with "json: 字段 "<key>" 应为<kind>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velquora::endpoint::detail {

using json = nlohmann::json;

base::Error KindError(std::string_view key, std::string_view want);
// The field, or nullptr when it is missing or null.
const json* Field(const json& obj, const char* key);
// A JSON integer that fits int64_t.
bool AsInt(const json& v, int64_t& out);

base::Status Str(const json& obj, const char* key, std::string& out);
base::Status Int(const json& obj, const char* key, int64_t& out);
base::Status Bool(const json& obj, const char* key, bool& out);
// An array of texts; a null item reads as "".
base::Status Strings(const json& obj, const char* key, std::vector<std::string>& out);

base::Result<json> ParseJSON(std::string_view text);

}  // namespace velquora::endpoint::detail
