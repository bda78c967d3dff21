// JSON form of the store's records.
//
// Encoding writes compact JSON with the keys in their fixed order. Decoding is
// deliberately lenient in the way the readers need: a document that does not
// parse leaves the target untouched, while a value of the wrong type leaves
// only that one field (or list element) as it was and is reported, so callers
// that ignore the failure still get every field that was readable. Keys that
// are not known are ignored; a null value leaves the field as it was.
//
// Used by store.cpp only; nothing here logs or throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace velquora::store::codec {

std::string Encode(const Credentials& v);
std::string Encode(const SubscriptionMeta& v);
std::string Encode(const Settings& v);
std::string Encode(const NodeList& v);
std::string Encode(const PendingOrder& v);
std::string Encode(const std::vector<TrafficRecord>& v);
std::string Encode(const LockoutTable& v);

// Each returns an error describing the first problem; on a parse error the
// target is untouched, on type errors the readable fields are filled in.
base::Status Decode(std::string_view text, Credentials& out);
base::Status Decode(std::string_view text, SubscriptionMeta& out);
base::Status Decode(std::string_view text, Settings& out);
base::Status Decode(std::string_view text, NodeList& out);
base::Status Decode(std::string_view text, PendingOrder& out);
base::Status Decode(std::string_view text, std::vector<TrafficRecord>& out);
base::Status Decode(std::string_view text, LockoutTable& out);

}  // namespace velquora::store::codec
