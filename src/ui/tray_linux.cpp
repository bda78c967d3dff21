// The tray icon on libayatana-appindicator3 (StatusNotifierItem).
//
// What the indicator cannot do, and how we make up for it: there is no
// left-click handler, so "显示主窗口" is a menu item and also the target of a
// middle click; there is no tooltip, so the status lives in the status item's
// title (the indicator's title carries it too, for the panels that show it);
// icons can only be loaded from files, so ours are drawn and written as PNGs,
// under a new name on every change because panels cache icons by name.
// Where no status-notifier host runs there is no icon at all; we learn that
// from the watcher's bus name and from the indicator's connection-changed.
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/handover.h"
#include "ui/icon_linux.h"
#include "ui/tray.h"

namespace velquora::ui {
namespace {

constexpr int kIconSize = 64;


IconTone ToneFor(app::ConnState conn) {
  switch (conn) {
    case app::ConnState::Connected: return IconTone::On;
    case app::ConnState::Connecting:
    case app::ConnState::Disconnecting: return IconTone::Busy;
    default: return IconTone::Off;
  }
}

class IndicatorBackend final : public TrayBackend {
 public:
  IndicatorBackend(std::string id, std::string icon_dir, logging::Logger log)
      : id_(std::move(id)), icon_dir_(std::move(icon_dir)), log_(std::move(log)),
        alive_(std::make_shared<std::atomic<bool>>(true)) {}
  ~IndicatorBackend() override {
    *alive_ = false;
    Stop();
  }

  base::Status Start(std::function<void(TrayItem)> on_click,
                     std::function<void(bool)> on_available) override;
  void Post(std::function<void()> fn) override {
    struct Job {
      std::shared_ptr<std::atomic<bool>> alive;
      std::function<void()> fn;
    };
    // The jobs read the current state when they run, so their order does
    // not matter; a plain idle source per job is enough.
    auto* job = new Job{alive_, std::move(fn)};
    base::HandOver(job);  // made here, run on the GTK thread
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          base::TakeOver(job);
          if (*job->alive) job->fn();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) {
          base::TakeOver(data);
          delete static_cast<Job*>(data);
        });
  }
  void Paint(const TrayMenu& menu, const std::string& tooltip, app::ConnState conn) override;
  void Stop() override;

 private:
  GtkWidget* AddItem(const char* label, TrayItem item);
  void SetTone(IconTone tone);
  void Available(bool on);

  const std::string id_;
  const std::string icon_dir_;
  const logging::Logger log_;
  std::shared_ptr<std::atomic<bool>> alive_;

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* connect_ = nullptr;
  guint watch_ = 0;
  std::function<void(TrayItem)> on_click_;
  std::function<void(bool)> on_available_;
  bool reported_ = false;  // availability passed on yet; on the GTK thread
  bool available_ = false;
  std::optional<IconTone> tone_;
  std::string icon_path_;
  int icon_serial_ = 0;
};

GtkWidget* IndicatorBackend::AddItem(const char* label, TrayItem item) {
  GtkWidget* w = gtk_menu_item_new_with_label(label);
  g_object_set_data(G_OBJECT(w), "velquora-item", GINT_TO_POINTER(static_cast<int>(item) + 1));
  g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                     auto* backend = static_cast<IndicatorBackend*>(self);
                     int item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "velquora-item")) - 1;
                     if (backend->on_click_) backend->on_click_(static_cast<TrayItem>(item));
                   }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  return w;
}

base::Status IndicatorBackend::Start(std::function<void(TrayItem)> on_click,
                                     std::function<void(bool)> on_available) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail(base::Error("ui: 无法初始化托盘图标"));
  on_click_ = std::move(on_click);
  on_available_ = std::move(on_available);

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  status_ = gtk_menu_item_new_with_label("未连接");
  gtk_widget_set_sensitive(status_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), status_);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  connect_ = AddItem("连接", TrayItem::Connect);
  GtkWidget* show = AddItem("显示主窗口", TrayItem::Show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  AddItem("退出", TrayItem::Quit);
  gtk_widget_show_all(menu_);

  SetTone(IconTone::Off);
  // The icon is named by its absolute path and no icon-theme path is given.
  // With a theme path, the library's fallback for desktops without a host (a
  // status icon) walks the theme's search path past its end; a path alone
  // takes it straight to the file, and the hosts read the path the same way.
  indicator_ = app_indicator_new(id_.c_str(), icon_path_.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) return base::Fail(base::Error("ui: 无法创建托盘图标"));
  app_indicator_set_icon_full(indicator_, icon_path_.c_str(), id_.c_str());
  app_indicator_set_title(indicator_, id_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, show);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     static_cast<IndicatorBackend*>(self)->Available(connected);
                   }),
                   this);
  // Without a watcher (or without a session bus, which also reports here as
  // vanished) no panel can show the icon.
  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<IndicatorBackend*>(self)->Available(false);
      },
      this, nullptr);
  return base::Ok();
}

// The indicator and the bus watch both report a missing panel; only a
// change is passed on.
void IndicatorBackend::Available(bool on) {
  if (reported_ && available_ == on) return;
  reported_ = true;
  available_ = on;
  if (on_available_) on_available_(on);
}

void IndicatorBackend::SetTone(IconTone tone) {
  if (tone_ == tone) return;
  std::string path = icon_dir_ + "/velquora-tray-" + std::to_string(++icon_serial_) + ".png";
  if (auto st = WriteIconPNG(path, kIconSize, tone); !st) {
    log_.Warn("托盘图标写入失败", {{"err", st.error()}});
    return;
  }
  if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, path.c_str(), id_.c_str());
  if (!icon_path_.empty()) std::remove(icon_path_.c_str());
  icon_path_ = path;
  tone_ = tone;
}

void IndicatorBackend::Paint(const TrayMenu& menu, const std::string& tooltip,
                             app::ConnState conn) {
  if (indicator_ == nullptr) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_), menu.Status.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(connect_), menu.ConnectLabel.c_str());
  gtk_widget_set_sensitive(connect_, !menu.Busy);
  app_indicator_set_title(indicator_, tooltip.c_str());
  SetTone(ToneFor(conn));
}

void IndicatorBackend::Stop() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  watch_ = 0;
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  if (!icon_path_.empty()) std::remove(icon_path_.c_str());
  icon_path_.clear();
}

}  // namespace

std::unique_ptr<TrayBackend> NewIndicatorBackend(std::string id, std::string icon_dir,
                                                 logging::Logger log) {
  return std::make_unique<IndicatorBackend>(std::move(id), std::move(icon_dir),
                                            log.With("component", "tray"));
}

}  // namespace velquora::ui
