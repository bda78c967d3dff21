// FatalBox: a start-up failure that ends the program. The text is the
// message, a blank line and the error's own text; it is logged, written to
// standard error (where a terminal or a test reads it) and shown in the
// blocking error box, and the process ends with status 1 without any exit
// action.
//
// Builds that are not for deployment have a test hook: with
// VELQUORA_MESSAGEBOX_FILE naming a file, the box's caption and text are
// appended to that file instead of shown, so a test of a failing start (under
// Wine the box cannot be clicked away) reads exactly what the user would
// have seen. A deployment build ignores the variable.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::main {

std::string FatalText(std::string_view message, const base::Error& cause);

// Logs, prints and shows the box; returns 1, the exit status. For the steps
// before anything that runs in the background exists.
int ReportFatal(std::ostream& err, std::string_view message, const base::Error& cause);

// ReportFatal, then ends the process at once.
[[noreturn]] void FatalBox(std::ostream& err, std::string_view message, const base::Error& cause);

}  // namespace velquora::main
