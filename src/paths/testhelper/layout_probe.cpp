// Prints the resolved layout as name=value lines, or the error on stderr.
#include <cstdio>

#include "paths/layout.h"

int main() {
  auto layout = velquora::paths::Resolve();
  if (!layout) {
    std::fprintf(stderr, "%s\n", layout.error().text().c_str());
    return 1;
  }
  std::printf("InstallDir=%s\nDataDir=%s\nCoreHomeDir=%s\nLogDir=%s\n", layout->InstallDir.c_str(),
              layout->DataDir.c_str(), layout->CoreHomeDir.c_str(), layout->LogDir.c_str());
  return 0;
}
