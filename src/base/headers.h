// A case-insensitive, order-preserving list of HTTP header fields, shared by
// the HTTP client and the test HTTP server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquora::base {

class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every header of that name with one value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // First value of the header, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace velquora::base
