// Header lists, query/form decoding and response helpers of the test server.
#include <cctype>

#include "httpserver/http_server.h"

namespace velquora::httpserver {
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::string UnescapeQuery(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() &&
               HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values Values::Parse(std::string_view encoded) {
  Values v;
  size_t pos = 0;
  while (pos <= encoded.size()) {
    size_t amp = encoded.find('&', pos);
    if (amp == std::string_view::npos) amp = encoded.size();
    std::string_view pair = encoded.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        v.Add(UnescapeQuery(pair), "");
      } else {
        v.Add(UnescapeQuery(pair.substr(0, eq)), UnescapeQuery(pair.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return v;
}

void Values::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::string Values::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return v;
  }
  return "";
}

bool Values::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return true;
  }
  return false;
}

std::vector<std::string> Values::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool StopSignal::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stopped_.load(); });
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_.load(); });
}

void StopSignal::Trigger() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

Response Response::Text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", std::move(content_type));
  return r;
}

Response Response::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

Response Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.Set("Location", std::move(location));
  return r;
}

}  // namespace velquora::httpserver
