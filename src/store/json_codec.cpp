#include "store/json_codec.h"

#include <cstdint>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace velquora::store::codec {
namespace {

namespace bj = base::json;
using nlohmann::json;
using nlohmann::ordered_json;

std::string Dump(const ordered_json& j) {
  // Invalid UTF-8 in a stored text is replaced rather than failing the save.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Collects the first decoding problem while the rest of the document is still
// read, so one bad value costs only its own field.
class Problems {
 public:
  // Later problems are dropped, so the result names the earliest one in reading order.
  void Add(base::Status s) {
    if (!s && !first_) first_ = std::move(s.error());
  }
  void Add(base::Error e) {
    if (!first_) first_ = std::move(e);
  }
  base::Status Result() const {
    if (!first_) return base::Ok();
    return base::Fail(*first_);
  }

 private:
  std::optional<base::Error> first_;
};

// Reads the known keys of one JSON object into fields; a bad value is noted
// and only its own field keeps its old value. Our own files hold exact integers.
class Fields {
 public:
  Fields(const json& obj, std::string where, Problems& problems)
      : fields_(obj, bj::Numbers::StrictIntegers, std::move(where)), problems_(problems) {}

  // Str, Int and Bool hand the reader's status to the collector and carry on, so a fill function
  // can list its keys without checking each result.
  void Str(const char* key, std::string& out) { problems_.Add(fields_.Str(key, out)); }
  void Int(const char* key, int64_t& out) { problems_.Add(fields_.Int(key, out)); }
  void Bool(const char* key, bool& out) { problems_.Add(fields_.Bool(key, out)); }

  // The raw value of a key for nested records; null counts as absent.
  const json* Find(const char* key) const { return fields_.Find(key); }
  void WrongKind(const char* key, std::string_view want) {
    problems_.Add(fields_.WrongKind(key, want));
  }
  // Lets a fill function pass the same collector to nested readers, so their errors reach the
  // final status.
  Problems& problems() { return problems_; }

 private:
  bj::Fields fields_;
  Problems& problems_;
};

// Runs fill on the top-level object. A document of another type is a type
// error that leaves the target untouched; a top-level null decodes nothing.
template <typename T, typename Fill>
base::Status DecodeObject(std::string_view text, T& out, Fill fill) {
  auto doc = bj::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return base::Ok();
  Problems problems;
  if (!doc->is_object()) {
    problems.Add(bj::WrongKind("顶层", "对象"));
    return problems.Result();
  }
  Fields f(*doc, "", problems);
  fill(f, out);
  return problems.Result();
}

void FillNode(Fields& f, NodeInfo& n) {
  f.Str("name", n.Name);
  f.Str("type", n.Type);
}

void FillTraffic(Fields& f, TrafficRecord& r) {
  f.Int("at", r.At);
  f.Int("up", r.Up);
  f.Int("down", r.Down);
  f.Int("billed", r.Billed);
}

void FillLoginState(Fields& f, LoginState& s) {
  f.Int("failures", s.Failures);
  f.Int("locked_until", s.LockedUntil);
  f.Int("updated_at", s.UpdatedAt);
}

// Decodes a JSON array of objects into a fresh list. An element of the wrong
// type stays a zero element, as the readers expect from a tolerant decode.
template <typename T, typename Fill>
void FillList(const json& arr, std::string_view where, std::vector<T>& out, Problems& problems,
              Fill fill) {
  // Built aside and moved into out at the end, so a decode replaces the old elements instead of
  // appending to them.
  std::vector<T> list;
  list.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    T item{};
    const json& v = arr[i];
    if (v.is_object()) {
      // The third node gets "nodes[2]"; in the traffic array, where the prefix is empty, the third
      // record gets "[2]".
      Fields f(v, fmt::format("{}[{}]", where, i), problems);
      fill(f, item);
    } else if (!v.is_null()) {
      problems.Add(bj::WrongKind(fmt::format("字段 \"{}[{}]\"", where, i), "对象"));
    }
    // Runs for null and wrong-typed elements too, so count and positions match the document: [{},
    // null, 5] yields three records, and only the 5 is noted as a problem.
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

ordered_json NodeJSON(const NodeInfo& n) {
  ordered_json j = ordered_json::object();
  j["name"] = n.Name;
  j["type"] = n.Type;
  return j;
}

ordered_json TrafficJSON(const TrafficRecord& r) {
  ordered_json j = ordered_json::object();
  j["at"] = r.At;
  j["up"] = r.Up;
  j["down"] = r.Down;
  j["billed"] = r.Billed;
  return j;
}

}  // namespace

std::string Encode(const Credentials& v) {
  ordered_json j = ordered_json::object();
  j["auth_header"] = v.AuthHeader;
  j["subscribe_token"] = v.SubscribeToken;
  j["email"] = v.Email;
  j["saved_at"] = v.SavedAt;
  return Dump(j);
}

std::string Encode(const SubscriptionMeta& v) {
  ordered_json j = ordered_json::object();
  j["fetched_at"] = v.FetchedAt;
  j["source_url"] = v.SourceURL;
  j["update_interval_hours"] = v.UpdateIntervalHours;
  return Dump(j);
}

std::string Encode(const Settings& v) {
  ordered_json j = ordered_json::object();
  if (!v.Mode.empty()) j["mode"] = v.Mode;
  if (!v.Node.empty()) j["node"] = v.Node;
  if (v.RemoteDNS) j["remote_dns"] = true;
  if (!v.Routing.empty()) j["routing"] = v.Routing;
  return Dump(j);
}

std::string Encode(const NodeList& v) {
  ordered_json j = ordered_json::object();
  j["group"] = v.Group;
  ordered_json nodes = ordered_json::array();
  for (const auto& n : v.Nodes) nodes.push_back(NodeJSON(n));
  j["nodes"] = std::move(nodes);
  return Dump(j);
}

std::string Encode(const PendingOrder& v) {
  ordered_json j = ordered_json::object();
  j["trade_no"] = v.TradeNo;
  j["plan_name"] = v.PlanName;
  j["cycle"] = v.Cycle;
  j["price_cents"] = v.PriceCents;
  j["method_id"] = v.MethodID;
  j["created_at"] = v.CreatedAt;
  return Dump(j);
}

std::string Encode(const std::vector<TrafficRecord>& v) {
  ordered_json j = ordered_json::array();
  for (const auto& r : v) j.push_back(TrafficJSON(r));
  return Dump(j);
}

std::string Encode(const LockoutTable& v) {
  ordered_json entries = ordered_json::object();
  for (const auto& [key, s] : v.Entries) {
    ordered_json e = ordered_json::object();
    e["failures"] = s.Failures;
    e["locked_until"] = s.LockedUntil;
    e["updated_at"] = s.UpdatedAt;
    entries[key] = std::move(e);
  }
  ordered_json j = ordered_json::object();
  j["entries"] = std::move(entries);
  return Dump(j);
}

base::Status Decode(std::string_view text, Credentials& out) {
  return DecodeObject(text, out, [](Fields& f, Credentials& c) {
    f.Str("auth_header", c.AuthHeader);
    f.Str("subscribe_token", c.SubscribeToken);
    f.Str("email", c.Email);
    f.Int("saved_at", c.SavedAt);
  });
}

base::Status Decode(std::string_view text, SubscriptionMeta& out) {
  return DecodeObject(text, out, [](Fields& f, SubscriptionMeta& m) {
    f.Int("fetched_at", m.FetchedAt);
    f.Str("source_url", m.SourceURL);
    f.Int("update_interval_hours", m.UpdateIntervalHours);
  });
}

base::Status Decode(std::string_view text, Settings& out) {
  return DecodeObject(text, out, [](Fields& f, Settings& s) {
    f.Str("mode", s.Mode);
    f.Str("node", s.Node);
    f.Bool("remote_dns", s.RemoteDNS);
    f.Str("routing", s.Routing);
  });
}

base::Status Decode(std::string_view text, NodeList& out) {
  return DecodeObject(text, out, [](Fields& f, NodeList& l) {
    f.Str("group", l.Group);
    if (const json* nodes = f.Find("nodes")) {
      if (nodes->is_array()) {
        FillList(*nodes, "nodes", l.Nodes, f.problems(), FillNode);
      } else {
        f.WrongKind("nodes", "数组");
      }
    }
  });
}

base::Status Decode(std::string_view text, PendingOrder& out) {
  return DecodeObject(text, out, [](Fields& f, PendingOrder& o) {
    f.Str("trade_no", o.TradeNo);
    f.Str("plan_name", o.PlanName);
    f.Str("cycle", o.Cycle);
    f.Int("price_cents", o.PriceCents);
    f.Int("method_id", o.MethodID);
    f.Int("created_at", o.CreatedAt);
  });
}

base::Status Decode(std::string_view text, std::vector<TrafficRecord>& out) {
  // Repeats the steps of DecodeObject for an array at the top, because that helper reports an
  // array as a wrong type. Here too a null document succeeds and leaves out as it was.
  auto doc = bj::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return base::Ok();
  Problems problems;
  if (!doc->is_array()) {
    problems.Add(bj::WrongKind("顶层", "数组"));
    return problems.Result();
  }
  FillList(*doc, "", out, problems, FillTraffic);
  return problems.Result();
}

base::Status Decode(std::string_view text, LockoutTable& out) {
  return DecodeObject(text, out, [](Fields& f, LockoutTable& t) {
    const json* entries = f.Find("entries");
    if (!entries) return;
    if (!entries->is_object()) {
      f.WrongKind("entries", "对象");
      return;
    }
    for (const auto& [key, v] : entries->items()) {
      // The entry is created before its value is checked, so a new key with a null or wrong-typed
      // value still gets a zero LoginState. Unlike FillList this merges: keys already in the
      // target but not in the text stay.
      LoginState& s = t.Entries[key];
      if (v.is_object()) {
        Fields ef(v, "entries." + key, f.problems());
        FillLoginState(ef, s);
      } else if (!v.is_null()) {
        f.problems().Add(bj::WrongKind(fmt::format("字段 \"entries.{}\"", key), "对象"));
      }
    }
  });
}

}  // namespace velquora::store::codec
