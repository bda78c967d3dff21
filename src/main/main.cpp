// Process entry of the velquora executable.
//
// Arguments reach the run logic as UTF-8. On Windows the narrow argv is in
// the ANSI code page, which cannot hold a path such as a profile directory
// under "张三" that the elevated host receives on its command line, so the
// arguments are read as UTF-16 from the process's command line instead.
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/utf16_win.h"
#endif

#include "main/run_modes.h"

namespace {

std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(velquora::platform::Narrow(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  return velquora::main::Run(Arguments(argc, argv), std::cout, std::cerr);
}
