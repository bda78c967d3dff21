// Process-wide structured logging.
//
// One text line per record: time, level, msg, then key=value attributes in
// the order given, the component attribute first where the logger carries
// one. Every component gets its logger from ForComponent("app") etc.; records
// go to whatever sinks Setup installed (the ring, then the daily file). A
// logger resolves the sinks when it logs, so loggers made before Setup (or
// during a test's capture) still write to the current sinks.
//
// Secrets (credentials, the relay user and password, the endpoint key, the
// Authorization header) are never passed to a logger.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logging/ring.h"

namespace velquora::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Go-style duration text: "1.5s", "300ms", "2m0s", "0s".
std::string FormatDuration(base::Duration d);

// One attribute; the value is kept as its text and quoted when written.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e.text()) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)),
        value(FormatDuration(std::chrono::duration_cast<base::Duration>(d))) {}
};

// Formats one record (without the trailing line feed).
std::string FormatLine(base::TimePoint t, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs);

class Logger {
 public:
  Logger() = default;
  Logger With(std::string key, std::string value) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  std::vector<Attr> attrs_;
};

// The default logger, and the default with a component attribute.
Logger Default();
Logger ForComponent(std::string_view component);

struct SetupResult {
  std::shared_ptr<Ring> ring;
  std::function<void()> close;
};

// Installs the process-wide logger: ring first, then (when dir is not empty)
// the file app-YYYYMMDD.log in dir, opened for append with 0600; prunes app-
// *.log files older than 7 days. Records below min_level are dropped.
SetupResult Setup(const std::string& dir, Level min_level, int capacity);

// For tests: while alive, every record (all levels) also goes to `lines`.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  std::vector<std::string> Lines() const;
  // True when any captured line contains the text.
  bool Contains(std::string_view text) const;

 private:
  std::shared_ptr<Ring> ring_;
  uint64_t id_;
};

}  // namespace velquora::logging
