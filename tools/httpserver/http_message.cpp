// Query/form decoding and response helpers of the test server.
#include <chrono>
#include <cstdio>

#include "base/trim.h"
#include "httpserver/http_server.h"

namespace velquora::httpserver {

// The time is floored, not truncated, so an instant before 1970 still splits into its own day and
// a non-negative time of day. system_clock counts UTC, hence the fixed "GMT": the epoch itself
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Fixed English names keep the header independent of the process locale. The index is
  // c_encoding(), where Sunday is 0; months count from 1, so their index is reduced by one.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Decodes in a single pass, so output is not decoded again: "%2541" becomes "%41", not "A". An
// escape that is cut short or has a non-hex digit passes through unchanged, as in "100%".
std::string UnescapeQuery(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() &&
               base::HexDigitValue(s[i + 1]) >= 0 && base::HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an escaped "%26" or "%3D" stays inside its name or
// value. Only the first '=' separates: "x=a=b" gives "x" and "a=b". Empty pieces, as in
// "a=1&&b=2", are skipped.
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

// A missing name and an empty value both give ""; Has tells them apart.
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
    // The flag changes under mu_ so that a waiter cannot find it false and then miss the
    // notification before it sleeps.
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

Response Response::JSON(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

Response Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.Set("Location", std::move(location));
  return r;
}

}  // namespace velquora::httpserver
