// Writes the program's icon (the drawing of icon_linux.cpp) as a Windows ICO
// file of 32-bit PNG images, for the Windows resources: res/make_icon.
//   ui_write_ico <out.ico> <size>...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/icon_linux.h"

namespace {

// ICO fields are little-endian. Shifting makes the result independent of the host's byte order:
// 0x1234 is written as 34 12.
void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first, so 0x12345678 becomes 78 56 34 12.
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s out.ico size...\n", argv[0]);
    return 2;
  }
  std::vector<int> sizes;
  std::vector<std::string> images;
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    // atoi gives 0 for text that is no number, so that is refused here as well.
    if (size < 1 || size > 256) return 2;
    GdkPixbuf* pixbuf = velquora::ui::DrawIcon(size, velquora::ui::IconTone::App);
    gchar* data = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &data, &len, "png", &err, nullptr)) {
      std::fprintf(stderr, "png: %s\n", err != nullptr ? err->message : "?");
      return 1;
    }
    // Copied by length, since PNG data contains zero bytes; data can then be freed.
    images.emplace_back(data, len);
    sizes.push_back(size);
    g_free(data);
    g_object_unref(pixbuf);
  }
  std::string out;
  Put16(out, 0);
  Put16(out, 1);  // icon
  Put16(out, static_cast<unsigned>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image. With three images
  // the first lies at 54; if it takes 1000 bytes, the second lies at 1054.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    out += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);  // 0 means 256
    out += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
    out += '\0';  // no palette
    out += '\0';
    Put16(out, 1);   // planes
    Put16(out, 32);  // bits per pixel
    Put32(out, static_cast<uint32_t>(images[i].size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& image : images) out += image;
  // Opened only after every image has been drawn, so a drawing failure leaves an existing file
  // untouched.
  FILE* f = std::fopen(argv[1], "wb");
  // fclose is checked too, because buffered bytes may fail only when flushed.
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
