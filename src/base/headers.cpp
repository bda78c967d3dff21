/*
 * Keeps all fields in one vector and finds names by a linear scan that ignores ASCII case, so
 * repeated fields and their order survive.
 */
#include "base/headers.h"

#include "base/trim.h"

namespace velquora::base {

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del() must run before name is moved away. The new field goes to the end: setting A in A, B
  // gives B, A.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldASCII(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace velquora::base
