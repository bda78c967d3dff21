// The program's icon, drawn in code so that no image file has to ship beside
// the executable: a rounded blue square with a white V. The tray variants add
// a status dot (grey: not connected, amber: busy, green: connected). The
// window takes a pixbuf; the tray indicator can only load image files, so the
// tray writes PNGs.
#pragma once

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/error.h"

namespace velquora::ui {

enum class IconTone { App, Off, Busy, On };

// A new size x size RGBA pixbuf; the caller unrefs it.
GdkPixbuf* DrawIcon(int size, IconTone tone);

// Writes the icon as a PNG file.
base::Status WriteIconPNG(const std::string& path, int size, IconTone tone);

}  // namespace velquora::ui
