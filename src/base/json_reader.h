// Reading outside JSON without exceptions: one parse and one set of typed
// field readers for every decoder in the program (panel answers, endpoint
// files, stored records, the core's controller answers).
//
// Rules shared by every caller: a missing key and a null value are the same
// thing (the output is left as it was); a value of the wrong kind fails with
// "json: 字段 "<key>" 应为<kind>" and also leaves the output as it was. How an
// integer field treats a number written as a float is the caller's choice,
// given as a `Numbers` policy, because the peers differ: the panel writes
// 1000.0 for an integer, the core and our own files never do.
//
// Called by the decoders in panel, endpoint, store and core. Never throws,
// never logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velquora::base::json {

using Value = nlohmann::json;

// How an integer field reads a JSON number.
enum class Numbers {
  StrictIntegers,  // only integer literals in int64 range; 1000.0 is the wrong kind
  IntegralFloats,  // also floats without a fraction (1000.0) in int64 range
};

// Parses a whole document. A syntax error (or a number out of range) fails with
// "json: " and the parser's message.
Result<Value> Parse(std::string_view text);

// "json: <where> 应为<want>", the one wording of a wrong-kind failure.
Error WrongKind(std::string_view where, std::string_view want);

// The member `key` of an object, or nullptr when it is missing, null, or `obj`
// is not an object.
const Value* Find(const Value& obj, std::string_view key);

// The integer value of `v` under the policy; nullopt for any other kind, a
// fraction, or a value outside int64.
std::optional<int64_t> ToInt(const Value& v, Numbers numbers);

// Typed readers over the members of one object. `where` names the object in
// error texts ("nodes[2]" gives 字段 "nodes[2].name"); empty for the top level.
class Fields {
 public:
  Fields(const Value& obj, Numbers numbers, std::string where = {});

  const Value* Find(std::string_view key) const { return json::Find(obj_, key); }
  // The wrong-kind error for a member of this object.
  Error WrongKind(std::string_view key, std::string_view want) const;

  Status Str(std::string_view key, std::string& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Int(std::string_view key, std::optional<int64_t>& out) const;
  Status Number(std::string_view key, std::optional<double>& out) const;
  Status Bool(std::string_view key, bool& out) const;
  // An array of texts; a null item reads as "". Replaces `out` when it reads.
  Status Strings(std::string_view key, std::vector<std::string>& out) const;

 private:
  const Value& obj_;
  Numbers numbers_;
  std::string where_;
};

}  // namespace velquora::base::json
