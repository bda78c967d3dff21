// What the velquora executable does once started. main() only hands over
// the command line and the standard streams; the run logic lives here so
// tests can drive the parts that end without a window in-process.
//
// The command line is read in two passes: first the elevated core host's
// parser looks for its own command line anywhere in the arguments (host
// mode: only the host runs; standard output carries its ready line,
// standard error its failure); then every argument is taken as a word
// ("tray", "silent", "minimized", "cleanup"), in any case and after any
// leading "-" or "/". The cleanup run restores a system proxy left pointing at
// a dead core and exits; the normal run is interactive.cpp. Never prints a
// secret build setting.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "main/interactive.h"
#include "paths/layout.h"

namespace velquora::main {

// Runs the program; returns the process exit status (0, or 1 after a fatal
// start-up message on `err`). The normal run with a window ends the process
// itself.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The second pass over the command line; unknown words are ignored.
RunOptions ParseWords(const std::vector<std::string>& args);

// The cleanup run: one line for a person on `out` (or, when the proxy could
// not be restored, on `err` with status 1); returns its exit status.
int RunCleanup(const paths::Layout& layout, std::ostream& out, std::ostream& err);

// The version line and the resolved layout, one "name  value" line each
// (what a build without a window prints).
std::string DescribeLayout(const paths::Layout& layout);

}  // namespace velquora::main
