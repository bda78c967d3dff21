// Process entry of the velquora executable.
#include <iostream>
#include <string>
#include <vector>

#include "main/run_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velquora::main::Run(args, std::cout, std::cerr);
}
