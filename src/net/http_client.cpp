// Backend-independent parts of the HTTP client: headers and classification.
#include "net/http_client.h"

#include <cctype>

namespace velquora::net {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

ErrorKind Classify(const base::Error& err) {
  if (const auto* t = err.As<TransportError>()) return t->kind;
  return ErrorKind::kOther;
}

}  // namespace velquora::net
