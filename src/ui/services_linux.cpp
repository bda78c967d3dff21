/*
 * Shows a blocking GTK error dialog and hands web addresses to the desktop's default handler
 * through GIO, each function checking its input before it touches the desktop.
 */
#include <cstdlib>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "ui/services.h"

namespace velquora::ui {

void MessageBox(std::string_view title, std::string_view text) {
  // GTK takes C strings, which end at the first NUL, so such text would appear cut short; no
  // dialog is shown for it.
  if (title.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) return;
  std::string caption(title), body(text);
  // The constructor takes a printf format, so the body goes in through "%s": a "%d" inside it
  // appears as written.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // gtk_dialog_run spins its own loop, so this works before the window's.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

base::Status OpenURL(const std::string& address) {
  if (!IsWebAddress(address)) return base::Fail(base::Error("ui: 拒绝打开非 http(s) 链接"));
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const char* var : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* v = std::getenv(var)) g_app_launch_context_setenv(launch, var, v);
  }
  GError* err = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(address.c_str(), launch, &err);
  g_object_unref(launch);
  if (ok) return base::Ok();
  // Read before g_error_free releases err; 0 stands for a failure that came without a GError.
  int code = err != nullptr ? err->code : 0;
  if (err != nullptr) g_error_free(err);
  return base::Fail(base::Errorf("ui: 打开浏览器失败（代码 {}）", code));
}

}  // namespace velquora::ui
