/*
 * Builds one text line for each log record and hands it to the process-wide sinks. A Logger holds
 * only its attributes: each Log call passes them, with the call's own, to Emit, which looks up the
 * shared Sinks, filters by level and writes under the sinks' mutex. CaptureForTest registers an
 * extra ring in the same Sinks, and Emit then feeds that ring records of every level. The atomic
 * hints let Emit drop a disabled record without taking the lock.
 */
#include <atomic>
#include <cstdio>
#include <map>
#include <span>

#include "base/local_time.h"
#include "logging/log_file.h"
#include "logging/logging.h"
#include "logging/sinks.h"
#include "logging/text_format.h"

namespace velquora::logging {

namespace {

void AppendAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendToken(out, a.key);
    out.push_back('=');
    AppendToken(out, a.value);
  }
}

// The two attribute spans let Emit pass the logger's attributes and the call's without joining
// them in a new vector. A key present in both is written twice, the logger's first.
std::string BuildLine(base::TimePoint t, Level level, std::string_view msg,
                      std::span<const Attr> first, std::span<const Attr> second) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  AppendTimeMillis(out, base::ToLocal(t));
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendToken(out, msg);
  AppendAttrs(out, first);
  AppendAttrs(out, second);
  return out;
}

void Emit(Level level, std::string_view msg, std::span<const Attr> logger_attrs,
          std::span<const Attr> attrs) {
  Sinks& s = GlobalSinks();
  int lv = static_cast<int>(level);
  // Cheap early exit for disabled levels; re-checked under the lock.
  if (lv < s.min_level_hint.load(std::memory_order_relaxed) &&
      s.capture_count.load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::lock_guard lock(s.mu);
  // The hints may be stale, so the decision that counts uses the fields guarded by the mutex.
  bool enabled = lv >= s.min_level;
  if (!enabled && s.captures.empty()) return;
  // The clock is read and the line built with the lock held, so time stamps are taken in the order
  // in which lines are written.
  std::string line =
      BuildLine(std::chrono::system_clock::now(), level, msg, logger_attrs, attrs);
  line.push_back('\n');
  if (enabled) {
    if (!s.installed) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    } else {
      // The ring first: a failing file write must not cost the ring its line.
      s.ring->Write(line);
      if (s.file) s.file->Write(line);
    }
  }
  // Captures get the line even when its level is disabled for the installed sinks.
  for (auto& [id, ring] : s.captures) ring->Write(line);
}

}  // namespace

Sinks& GlobalSinks() {
  // Never destroyed: loggers may run from other objects' destructors at exit.
  static Sinks* sinks = new Sinks();
  return *sinks;
}

Attr::Attr(std::string k, double v) : key(std::move(k)), value(FormatFloat(v)) {}

std::string FormatLine(base::TimePoint t, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs) {
  return BuildLine(t, level, msg, attrs, {});
}

// Works on a copy, so the logger it is called on keeps its attributes and can be shared.
Logger Logger::With(std::string key, std::string value) const {
  Logger l = *this;
  l.attrs_.emplace_back(std::move(key), value);
  return l;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // The span only borrows the list, which is enough because Emit is done with it before returning.
  Emit(level, msg, attrs_, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  Emit(level, msg, attrs_, attrs);
}

Logger Default() { return Logger(); }

Logger ForComponent(std::string_view component) {
  return Default().With("component", std::string(component));
}

CaptureForTest::CaptureForTest() : ring_(NewRing(1 << 16)) {
  Sinks& s = GlobalSinks();
  std::lock_guard lock(s.mu);
  id_ = s.next_capture_id++;
  s.captures.emplace(id_, ring_);
  // Stored while the mutex is held, so the count follows the map. A nonzero count keeps Emit from
  // taking its early exit.
  s.capture_count.store(static_cast<int>(s.captures.size()));
}

CaptureForTest::~CaptureForTest() {
  Sinks& s = GlobalSinks();
  std::lock_guard lock(s.mu);
  // Emit walks the map under the same mutex, so no record can be on its way into this ring while
  // the entry is erased.
  s.captures.erase(id_);
  s.capture_count.store(static_cast<int>(s.captures.size()));
}

std::vector<std::string> CaptureForTest::Lines() const { return ring_->Snapshot(); }

bool CaptureForTest::Contains(std::string_view text) const {
  for (const std::string& line : ring_->Snapshot()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velquora::logging
