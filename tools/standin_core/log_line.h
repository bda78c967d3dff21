// The stand-in's own output: one line per record in the core's text format,
//   time="2026-01-02T03:04:05.123456789Z" level=info msg="..."
// written to standard output (errors too, as the real core does), flushed
// per line. Called from every thread; the supervisor parses these lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velquora::standin {

enum class Level { Debug, Info, Warning, Error, Silent };

// Records below `level` are dropped. "silent" drops everything.
void SetLogLevel(Level level);
Level ParseLevel(std::string_view text);  // unknown texts read as info

void Log(Level level, std::string_view msg);

// "2026-01-02T03:04:05Z", with ".123456789" before the Z when `nanos`.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t, bool nanos);

// The line as written, without the trailing newline (for tests).
std::string FormatLine(Level level, std::string_view msg);

}  // namespace velquora::standin
