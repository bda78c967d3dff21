// Process entry of the velquora executable.
//
// Arguments reach the run logic as UTF-8. On Windows the narrow argv is in
// the ANSI code page, which cannot hold a path such as a profile directory
// under "张三" that the elevated host receives on its command line, so the
// entry is wmain and the arguments are converted from UTF-16.
#include <iostream>
#include <string>
#include <vector>

#include "main/run_modes.h"

#ifdef _WIN32
#include "platform/utf16_win.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(velquora::platform::Narrow(argv[i]));
  return velquora::main::Run(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  return velquora::main::Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                             std::cout, std::cerr);
}
#endif
