// Writes the program's icon (the drawing the Linux window uses) as the PNG
// files of the desktop's hicolor theme, for res/make_icon:
//   write_hicolor_icons <dir> <size>...
// gives <dir>/<size>x<size>/apps/velquora.png for each size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ui/icon_linux.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s dir size...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    if (size < 16 || size > 512) {
      std::fprintf(stderr, "bad size %s\n", argv[i]);
      return 2;
    }
    std::string n = std::to_string(size);
    std::filesystem::path dir = std::filesystem::path(argv[1]) / (n + "x" + n) / "apps";
    std::filesystem::create_directories(dir);
    auto st = velquora::ui::WriteIconPNG((dir / "velquora.png").string(), size, velquora::ui::IconTone::App);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
