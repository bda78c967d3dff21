#include "panel/http_date.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "base/ascii.h"
#include "base/trim.h"

namespace velquora::panel {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the header text; every step fails softly.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Takes the first name in array order that the rest of the text starts with, ignoring ASCII
  // case. index receives its zero-based position, so "Mar" in kMonths gives 2.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() &&
          base::EqualFoldASCII(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Exactly n digits.
  bool Fixed(int n, int& out) {
    // Cursor and out change only after all n digits have passed, so a failure leaves both as they
    // were.
    if (s_.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  // One or two digits, optionally preceded by one space.
  bool SpacePaddedDay(int& out) {
    if (s_.starts_with(' ')) s_.remove_prefix(1);
    if (s_.empty() || s_[0] < '0' || s_[0] > '9') return false;
    int v = s_[0] - '0';
    s_.remove_prefix(1);
    if (!s_.empty() && base::IsDigit(s_[0])) {
      v = v * 10 + (s_[0] - '0');
      s_.remove_prefix(1);
    }
    out = v;
    return true;
  }

  // A zone abbreviation of 3 to 5 upper-case letters.
  bool Zone() {
    size_t n = 0;
    while (n < s_.size() && base::IsUpper(s_[n])) ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }

  bool Clock(int& h, int& m, int& sec) {
    return Fixed(2, h) && Literal(":") && Fixed(2, m) && Literal(":") && Fixed(2, sec);
  }

  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Eras are blocks of 400 years, or 146097 days. Subtracting 399 first makes the division round
  // down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: y 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<base::TimePoint> Build(int year, int month0, int day, int h, int m, int s) {
  int month = month0 + 1;
  // month0 comes from Name and so lies in 0..11, which keeps the table lookup in DaysIn within
  // bounds. A seconds value of 60 is refused.
  if (day < 1 || day > DaysIn(month, year) || h > 23 || m > 59 || s > 59) return std::nullopt;
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
  // A date the clock cannot hold (past the year 2262 in nanoseconds) is no
  // date at all; converting it would overflow.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(base::TimePoint::duration::max()).count();
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return base::TimePoint(std::chrono::seconds(secs));
}

std::optional<base::TimePoint> IMFFixdate(std::string_view text) {
  Scanner sc(text);
  // These start uninitialised; the && chain sets all of them before Build can read them.
  int day, month, year, h, m, s;
  if (sc.Name(kShortDays) && sc.Literal(", ") && sc.Fixed(2, day) && sc.Literal(" ") &&
      sc.Name(kMonths, &month) && sc.Literal(" ") && sc.Fixed(4, year) && sc.Literal(" ") &&
      sc.Clock(h, m, s) && sc.Literal(" GMT") && sc.AtEnd()) {
    return Build(year, month, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<base::TimePoint> RFC850(std::string_view text) {
  Scanner sc(text);
  int day, month, yy, h, m, s;
  if (sc.Name(kLongDays) && sc.Literal(", ") && sc.Fixed(2, day) && sc.Literal("-") &&
      sc.Name(kMonths, &month) && sc.Literal("-") && sc.Fixed(2, yy) && sc.Literal(" ") &&
      sc.Clock(h, m, s) && sc.Literal(" ") && sc.Zone() && sc.AtEnd()) {
    // Two-digit years pivot at 69: 69 to 99 give 1969 to 1999, and 00 to 68 give 2000 to 2068.
    int year = yy >= 69 ? 1900 + yy : 2000 + yy;
    return Build(year, month, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<base::TimePoint> ANSIC(std::string_view text) {
  Scanner sc(text);
  int day, month, year, h, m, s;
  if (sc.Name(kShortDays) && sc.Literal(" ") && sc.Name(kMonths, &month) && sc.Literal(" ") &&
      sc.SpacePaddedDay(day) && sc.Literal(" ") && sc.Clock(h, m, s) && sc.Literal(" ") &&
      sc.Fixed(4, year) && sc.AtEnd()) {
    return Build(year, month, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::TimePoint> ParseHTTPDate(std::string_view s) {
  // A long weekday such as "Sunday" passes the short-name check here by its first three letters
  // and then fails on the comma, so it still reaches RFC850.
  if (auto t = IMFFixdate(s)) return t;
  if (auto t = RFC850(s)) return t;
  return ANSIC(s);
}

}  // namespace velquora::panel
