// A small streaming JSON writer for the state published to the page: compact
// output in the order written, text escaped so that the result can be placed
// into a script unchanged. Much cheaper than building a document tree, which
// matters because every state change is serialised once per subscriber.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::app {

class JSONWriter {
 public:
  void Reserve(size_t n) { out_.reserve(n); }

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);
  JSONWriter& String(std::string_view v);
  JSONWriter& Int(int64_t v);
  // Shortest form that reads back as the same number; non-finite values
  // (which JSON cannot carry) are written as 0.
  JSONWriter& Float(double v);
  JSONWriter& Bool(bool v);

  // Key and value, left out when the value is empty, zero or false.
  void OptString(std::string_view key, std::string_view v) {
    if (!v.empty()) Key(key).String(v);
  }
  void OptInt(std::string_view key, int64_t v) {
    if (v != 0) Key(key).Int(v);
  }
  void OptBool(std::string_view key, bool v) {
    if (v) Key(key).Bool(true);
  }

  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  // Per open container: whether a member was written (needs a comma).
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Appends v as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view v);

}  // namespace velquora::app
