/*
 * Passes the command-line arguments and standard streams to Run and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "publish_endpoints/publish.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velquora::publish_endpoints::Run(args, std::cin, std::cout, std::cerr);
}
