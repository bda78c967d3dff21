/*
 * Draws the icon with cairo as vectors and hands it out as a pixbuf or a PNG. Geometry is given as
 * fractions of the side length, so one drawing routine serves every size. WriteIconPNG calls
 * DrawIcon, which runs Draw on a new transparent surface and converts the result; nothing is kept
 * between calls.
 */
#include "ui/icon_linux.h"

#include <cmath>

#include <cairo.h>
#include <gdk/gdk.h>

namespace velquora::ui {
namespace {

// Each arc is a quarter turn about one corner's centre, and cairo joins their ends with the
// straight sides. The new sub-path stops cairo from adding a line from an earlier current point.
void RoundedSquare(cairo_t* cr, double x, double y, double size, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + size - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + size - radius, y + size - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + size - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void Draw(cairo_t* cr, double s, IconTone tone) {
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, s);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.27, 0.49, 0.98);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.13, 0.31, 0.83);
  // At s = 100 the square runs from 4 to 96 with a corner radius of 22, and the margin and corners
  // stay transparent.
  RoundedSquare(cr, s * 0.04, s * 0.04, s * 0.92, s * 0.22);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, s * 0.13);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, s * 0.28, s * 0.30);
  cairo_line_to(cr, s * 0.50, s * 0.72);
  cairo_line_to(cr, s * 0.72, s * 0.30);
  cairo_stroke(cr);

  if (tone == IconTone::App) return;
  // At s = 100, r is 17 and the centre is at 81, so the dot ends at 98. The white disc of radius
  // 21 is painted first and stays visible as a ring around it.
  double r = s * 0.17, cx = s - r - s * 0.02, cy = s - r - s * 0.02;
  cairo_arc(cr, cx, cy, r + s * 0.04, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  switch (tone) {
    case IconTone::On: cairo_set_source_rgb(cr, 0.13, 0.72, 0.35); break;
    case IconTone::Busy: cairo_set_source_rgb(cr, 0.96, 0.62, 0.07); break;
    // Off lands here, since App has already returned.
    default: cairo_set_source_rgb(cr, 0.55, 0.57, 0.6); break;
  }
  cairo_fill(cr);
}

}  // namespace

GdkPixbuf* DrawIcon(int size, IconTone tone) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  Draw(cr, size, tone);
  cairo_destroy(cr);
  // The pixbuf has its own copy of the pixels, so the surface can be destroyed before returning.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

base::Status WriteIconPNG(const std::string& path, int size, IconTone tone) {
  GdkPixbuf* pixbuf = DrawIcon(size, tone);
  if (pixbuf == nullptr) return base::Fail(base::Errorf("ui: 绘制图标失败"));
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    // Copy the message before g_error_free, which frees the string it points to.
    std::string text = err != nullptr ? err->message : "";
    if (err != nullptr) g_error_free(err);
    return base::Fail(base::Errorf("ui: 写入图标 {} 失败: {}", path, text));
  }
  return base::Ok();
}

}  // namespace velquora::ui
