#include "standin_core/log_line.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace velquora::standin {

namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_out_mu;

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Silent: return "silent";
  }
  return "info";
}

// Escaping line breaks keeps a record on one physical line, so a two-line message becomes one line
// with \n in it. Bytes not listed here pass through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point t, bool nanos) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: 1.5 s before the epoch
  // gives 1969-12-31 and 23:59:58.5.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  auto since = duration_cast<nanoseconds>(t - day);
  hh_mm_ss<nanoseconds> hms(since);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  if (nanos) out += fmt::format(".{:09}", hms.subseconds().count());
  return out + "Z";
}

void SetLogLevel(Level level) { g_level = level; }

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warning" || text == "warn") return Level::Warning;
  if (text == "error") return Level::Error;
  if (text == "silent") return Level::Silent;
  return Level::Info;
}

std::string FormatLine(Level level, std::string_view msg) {
  return fmt::format("time=\"{}\" level={} msg={}", Rfc3339Utc(std::chrono::system_clock::now(), true),
                     LevelName(level), Quote(msg));
}

void Log(Level level, std::string_view msg) {
  if (level < g_level.load() || g_level.load() == Level::Silent) return;
  std::string line = FormatLine(level, msg);
  line += '\n';
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velquora::standin
