// What differs between the systems for the stand-in core's process: its
// arguments as UTF-8, and how it is asked to stop - SIGTERM, SIGINT or SIGHUP
// on POSIX; a console control event (Ctrl+C, Ctrl+Break, the console closing)
// on Windows, where a supervisor without a console ends it with
// TerminateProcess instead.
#pragma once

#include <string>
#include <vector>

namespace velquora::standin {

// The command line after the program name, as UTF-8 (Windows: from the
// wide command line, so a profile folder such as "C:\Users\张三" survives).
// Also puts standard output in binary mode there, so every record ends in a
// bare "\n" as on POSIX.
std::vector<std::string> UTF8Args(int argc, char** argv);

// Called once on the main thread before any other thread starts: every
// thread started later leaves the stop request to WaitForStopRequest. Also
// raises the descriptor limit on POSIX, so that a few hundred relayed
// connections always fit.
void PrepareForStopRequest();

// Blocks until the process is asked to stop.
void WaitForStopRequest();

}  // namespace velquora::standin
