// What the velquora executable does once started. main() only hands over
// the command line and the standard streams; the run logic lives here so
// tests can drive it in-process.
//
// Host mode (the elevated core host, recognised anywhere on the command
// line) runs only the host: standard output carries its ready line, standard
// error its failure. Otherwise: resolve the directory layout, set up the
// application log, record the start and report the version and layout on
// standard output. Must never exit the process itself (it returns the exit
// status) and never print a secret build setting.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "paths/layout.h"

namespace velquora::main {

// Runs the program; returns the process exit status (0, or 1 after a fatal
// start-up message on `err`).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The version line and the resolved layout, one "name  value" line each.
std::string DescribeLayout(const paths::Layout& layout);

}  // namespace velquora::main
