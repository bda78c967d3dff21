// The pieces of the text line format: quoting of keys and values, level
// names, the time stamp and numbers. Logger builds records from these; they
// are separate so the exact bytes can be tested one rule at a time.
//
// The rules follow the de-facto key=value text format our tooling and
// support staff read: a key or value is written bare unless it is empty or
// holds a space, '=', '"', a control or other non-printable character, or
// invalid UTF-8; then it is written double-quoted with backslash escapes.
// Chinese and other printable Unicode text is never escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/local_time.h"
#include "logging/logging.h"

namespace velquora::logging {

// True when the text must be quoted to stay one unambiguous token.
bool NeedsQuoting(std::string_view s);

// Appends s double-quoted: \" \\ \a \b \f \n \r \t \v, \xNN for other ASCII
// controls and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// other non-printable code points; printable text as it stands.
void AppendQuoted(std::string& out, std::string_view s);

// Appends s, quoted only when NeedsQuoting.
void AppendToken(std::string& out, std::string_view s);

// "DEBUG", "INFO", "WARN", "ERROR"; levels between them are written relative
// to the one below, e.g. "INFO+2", and below debug as "DEBUG-2".
std::string LevelName(Level level);

// 2026-12-15T12:01:02.345+08:00 (milliseconds truncated; "Z" for UTC).
void AppendTimeMillis(std::string& out, const base::CivilTime& c);

// The shortest digits that read back as the same double, in %g layout:
// exponent form ("1e+06", "1.5e-05") when the decimal exponent is below -4
// or at least 6, plain otherwise ("123456", "0.25"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

}  // namespace velquora::logging
