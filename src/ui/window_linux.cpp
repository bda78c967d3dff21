// The window on GTK 3 and WebKitGTK 4.1.
//
// The page and this process talk through WebKit's user messages and a small
// extension of ours in the web process (webext/page_channel.cpp), whose
// payloads are plain GVariant strings and booleans. This process never makes
// or reads a script value: WebKit builds a whole JavaScript engine here the
// first time it hands one over, a few megabytes for a window that only
// passes text along. The page's engine runs in the web process, and the
// extension does the script side there.
//
// Calls from the page: the extension gives the top frame's main world, and
// no other frame or world, one channel function; the start-up user script,
// injected into the top frame only, takes it into its closure, deletes the
// global before any of the page's scripts run, and defines each bound global
// on it, posting {token, name, args} as JSON text and unwrapping the JSON
// envelope we answer with. The token is random per window and lives only in
// that closure: a message without it (another frame, another world, another
// document that got hold of a channel somehow) is refused here as well.
// Answers go out in the order the bound functions settle them. A call still
// open when its document goes (a reload) or its web process ends is answered
// all the same; the answer then finds nobody, which is harmless.
//
// The UI-thread queue is our own (a mutex-guarded list drained by one idle
// source) rather than one idle source per call: GLib does not promise to run
// idle sources of equal priority in the order they were added.
//
// State pushes go through a StateMailbox: one delivery at a time carries the
// newest text, so a burst of pushes costs one call in the page, and a text the
// document already took costs none. The text travels as it is and is parsed
// as JSON once, in the web process, into the value the page's handler gets. The next delivery starts only from the
// previous one's answer: the web process runs them one after the other, and
// starting one per push would let a page that is slow to lay out build an
// unbounded queue of states nobody will see (and the memory to hold them).
// The delivery's answer says whether the page's handler took the state; a
// document that had not defined it yet (a load in progress), or a web process
// that ended before answering, gets the same text again on the next push.
//
// Without the extension the page could show but never call or be told
// anything, so a window whose extension is missing or does not load is not
// opened at all.
#include <dlfcn.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/handover.h"
#include "base/json_reader.h"
#include "base/utf8_path.h"
#include "platform/known_folders.h"
#include "ui/icon_linux.h"
#include "ui/services.h"
#include "ui/state_relay.h"
#include "ui/ui_queue.h"
#include "ui/webext/channel.h"
#include "ui/window.h"

// Last: Xlib's macros would rename names in the headers above; Status is
// taken back for base::Status below.
#include <gdk/gdkx.h>
#undef Status

namespace velquora::ui {
namespace {

constexpr char kScheme[] = "velquora";
constexpr char kPageURI[] = "velquora://app/";

using QueuePtr = std::shared_ptr<UiQueue>;

gboolean DrainQueue(gpointer data) {
  base::TakeOver(data);
  (*static_cast<QueuePtr*>(data))->Drain();
  return G_SOURCE_REMOVE;
}

void Post(const QueuePtr& q, std::function<void()> fn) {
  std::lock_guard lock(q->mu);
  if (q->closed) return;
  q->items.push_back(std::move(fn));
  if (q->scheduled) return;
  q->scheduled = true;
  auto* held = new QueuePtr(q);
  base::HandOver(held);  // made on any thread, used on the GTK thread
  g_idle_add_full(G_PRIORITY_DEFAULT, DrainQueue, held, [](gpointer data) {
    base::TakeOver(data);
    delete static_cast<QueuePtr*>(data);
  });
}

// A GVariant string must be valid UTF-8; a text that is not is repaired
// rather than refused (GLib would drop the whole message).
GVariant* TextVariant(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return g_variant_new_string(text.c_str());
  }
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Answers a page call with its JSON envelope: {"ok":true,"v":value} or
// {"ok":false,"e":"text"}. Call on the UI thread.
void Answer(WebKitUserMessage* call, const std::string& envelope) {
  webkit_user_message_send_reply(call, webkit_user_message_new(webext::kCallMessage, TextVariant(envelope)));
}

std::string Refusal(std::string_view text) { return R"({"ok":false,"e":)" + JSStringLiteral(text) + "}"; }

// Settles the page's promise on the UI thread.
class CallReply final : public Reply {
 public:
  CallReply(QueuePtr queue, WebKitUserMessage* call)
      : queue_(std::move(queue)), call_(WEBKIT_USER_MESSAGE(g_object_ref(call))) {}
  ~CallReply() override { Settle(Refusal("调用没有返回结果")); }

  void Resolve(std::string json) override { Settle(R"({"ok":true,"v":)" + json + "}"); }
  void Reject(std::string text) override { Settle(Refusal(text)); }

 private:
  void Settle(std::string envelope) {
    if (done_.exchange(true)) return;
    WebKitUserMessage* call = call_;
    // Dropped with the window: the page is gone, and its promise with it.
    Post(queue_, [call, envelope = std::move(envelope)] {
      Answer(call, envelope);
      g_object_unref(call);
    });
  }

  QueuePtr queue_;
  WebKitUserMessage* call_;
  std::atomic<bool> done_{false};
};

// The extension's directory: the one the options name, else the one beside
// the executable (a build tree), else the package's, relative to the
// installed executable. Nothing is searched for anywhere else: WebKit loads
// whatever modules the directory holds into the web process.
std::vector<std::string> ExtensionDirCandidates(const Options& opts) {
  if (!opts.WebExtensionDir.empty()) return {opts.WebExtensionDir};
  auto exe = platform::ExecutablePath();
  if (!exe) return {};
  std::filesystem::path dir = base::UTF8Path(*exe).parent_path();
  return {base::PathUTF8(dir / webext::kBesideExecutable),
          base::PathUTF8((dir / VQ_WEBEXT_FROM_BINDIR).lexically_normal())};
}

// Finds the extension and makes sure it loads here (a file that is not a
// module, or one built for another WebKit, would load in no web process
// either); unloaded again at once, and nothing of it runs in this process.
// Empty with a log record when there is none to use.
std::string FindExtension(const Options& opts, const logging::Logger& log) {
  std::vector<std::string> candidates = ExtensionDirCandidates(opts);
  for (const std::string& dir : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_directory(base::UTF8Path(dir), ec)) continue;
    std::string path = dir + "/" + webext::kModuleFile;
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      log.Error("无法加载网页进程扩展，页面将无法与程序通信", {{"path", path}, {"err", why ? why : ""}});
      return {};
    }
    bool entry = dlsym(module, "webkit_web_extension_initialize_with_user_data") != nullptr;
    dlclose(module);
    if (!entry) {
      log.Error("网页进程扩展缺少入口函数，页面将无法与程序通信", {{"path", path}});
      return {};
    }
    return dir;
  }
  std::string tried;
  for (const std::string& dir : candidates) tried += (tried.empty() ? "" : ", ") + dir;
  log.Error("找不到网页进程扩展，页面将无法与程序通信", {{"dirs", tried}});
  return {};
}

class GtkHost final : public WindowCallbacks {
 public:
  GtkHost(Options opts, logging::Logger log)
      : opts_(std::move(opts)), log_(std::move(log)), queue_(std::make_shared<UiQueue>()),
        token_(NewBindingToken()), ui_thread_(std::this_thread::get_id()) {}
  ~GtkHost() override { Destroy(); }

  base::Status Create();

  void Show(std::string token) override {
    Post(queue_, [this, token = std::move(token)] {
      if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    Post(queue_, [this] { gtk_widget_hide(window_); });
  }
  void Dispatch(std::function<void()> fn) override { Post(queue_, std::move(fn)); }

  base::Status Bind(std::string name, BoundFunction fn) override;
  void AddInitScript(std::string script) override {
    OnUI([this, script = std::move(script)] {
      init_scripts_.push_back(script);
      InstallScripts();
    });
  }
  void Eval(std::string script) override {
    Post(queue_, [this, script = std::move(script)] { RunInPage(script); });
  }
  void PushState(std::string_view state_json) override {
    if (mailbox_->Offer(std::string(state_json))) Post(queue_, [this] { DeliverState(); });
  }
  void SetHTML(std::string html) override {
    OnUI([this, html = std::move(html)] {
      allow_load_ = true;
      webkit_web_view_load_html(view_, html.c_str(), kPageURI);
    });
  }
  void Run() override {
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || window_ == nullptr) return;
    }
    gtk_main();
  }
  void Quit() override {
    Post(queue_, [] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  void Destroy() override;

 private:
  // Runs fn now on the UI thread, else queues it; nothing once the window is
  // gone.
  void OnUI(std::function<void()> fn) {
    if (std::this_thread::get_id() != ui_thread_) {
      Post(queue_, std::move(fn));
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || widget_gone_) return;
    }
    fn();
  }
  void InstallScripts();
  void DeliverState();
  void RunInPage(const std::string& script);
  std::string BindingScript() const;
  bool HandleMessage(WebKitUserMessage* message);
  bool HandleClose();
  void HandleStateChange(GdkEventWindowState* event);
  bool HandleDecision(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool HandleKey(GdkEventKey* event);
  void HandleDestroyed();

  const Options opts_;
  const logging::Logger log_;
  const QueuePtr queue_;
  const std::string token_;
  const std::thread::id ui_thread_;
  // Shared with deliveries still running when the window goes.
  const std::shared_ptr<StateMailbox> mailbox_ = std::make_shared<StateMailbox>();

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  // UI thread only.
  std::map<std::string, BoundFunction> bound_;
  std::vector<std::string> init_scripts_;
  bool allow_load_ = false;

  std::mutex mu_;
  bool destroyed_ = false;
  bool widget_gone_ = false;
};

base::Status GtkHost::Create() {
  std::string extension_dir = FindExtension(opts_, log_);
  if (extension_dir.empty()) return base::Fail(WindowCreationError());
  context_ = opts_.DataDir.empty()
                 ? webkit_web_context_new_ephemeral()
                 : webkit_web_context_new_with_website_data_manager(webkit_website_data_manager_new(
                       "base-data-directory", opts_.DataDir.c_str(), "base-cache-directory",
                       (opts_.DataDir + "/webcache").c_str(), nullptr));
  if (context_ == nullptr) return base::Fail(WindowCreationError());
  // Read by each web process as it starts, before the page's first load.
  webkit_web_context_set_web_extensions_directory(context_, extension_dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                 g_variant_new_string(webext::kChannelGlobal));
  // The page's own origin; nothing is ever loaded from it.
  webkit_web_context_register_uri_scheme(
      context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
      },
      nullptr, nullptr);

  content_ = webkit_user_content_manager_new();

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", content_, nullptr));
  if (view == nullptr) return base::Fail(WindowCreationError());
  // Held until Destroy, so that its handlers can be disconnected then even
  // when GTK destroyed the window first.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  g_signal_connect(view_, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->HandleMessage(message);
                   }),
                   this);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The page is one small window of text that changes a line at a time:
  // painting it on the CPU is cheap, while the compositing path keeps a GL
  // context in the web process (llvmpipe where there is no GPU) that costs
  // about 45 MB and most of the idle CPU of a connected session.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, opts_.Debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) -> gboolean {
                     return !static_cast<GtkHost*>(self)->opts_.Debug;
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->HandleDecision(decision, type);
                   }),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // A committed load is a new document with no state of its own yet.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkHost*>(self)->mailbox_->Forget();
                   }),
                   this);
  // Dropping a file or a link on the view would navigate away from the page.
  gtk_drag_dest_unset(view);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.Title.c_str());
  int w = opts_.Width > 0 ? opts_.Width : 400;
  int h = opts_.Height > 0 ? opts_.Height : 680;
  // GTK sizes are logical pixels already; the scale follows the monitor.
  gtk_widget_set_size_request(view, w, h);
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  std::vector<int> sizes = {16, 32, 48, 64, 128, 256};
  GList* icons = nullptr;
  for (int size : sizes) icons = g_list_append(icons, DrawIcon(size, IconTone::App));
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(window_), view);

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->HandleClose();
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkHost*>(self)->HandleStateChange(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     return static_cast<GtkHost*>(self)->HandleKey(e);
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkHost*>(self)->HandleDestroyed();
                   }),
                   this);
  // The X connection closing is how a desktop session ends for us.
  g_signal_connect(gtk_widget_get_display(window_), "closed",
                   G_CALLBACK(+[](GdkDisplay*, gboolean, gpointer self) {
                     static_cast<GtkHost*>(self)->RunShutdown();
                   }),
                   this);

  gtk_widget_show_all(window_);
  return base::Ok();
}

base::Status GtkHost::Bind(std::string name, BoundFunction fn) {
  if (!ValidBindingName(name)) {
    return base::Fail(base::Errorf("ui: 绑定 {} 失败: {}", name, "名称无效"));
  }
  OnUI([this, name = std::move(name), fn = std::move(fn)]() mutable {
    bound_[name] = std::move(fn);
    InstallScripts();
  });
  return base::Ok();
}

std::string GtkHost::BindingScript() const {
  std::string names = "[";
  for (const auto& [name, fn] : bound_) {
    if (names.size() > 1) names += ",";
    names += JSStringLiteral(name);
  }
  names += "]";
  const std::string channel = JSStringLiteral(webext::kChannelGlobal);
  return R"((function(){
var post = window[)" + channel + R"(];
delete window[)" + channel + R"(];
if (typeof post !== 'function') return;
var token = )" + JSStringLiteral(token_) +
         R"(;
function call(name, args) {
  var text = JSON.stringify({t: token, n: name, a: args});
  return new Promise(function (resolve, reject) { post(text, resolve, reject); }).then(function (r) {
    var m = JSON.parse(r);
    if (m.ok) return m.v;
    throw m.e;
  });
}
)" + names + R"(.forEach(function (n) {
  window[n] = function () { return call(n, Array.prototype.slice.call(arguments)); };
});
})();)";
}

void GtkHost::InstallScripts() {
  webkit_user_content_manager_remove_all_scripts(content_);
  auto add = [this](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add(BindingScript());
  for (const auto& s : init_scripts_) add(s);
}

void GtkHost::DeliverState() {
  std::optional<std::string> text = mailbox_->Take();
  if (!text) return;
  // Outlives the window when the answer comes after it: the queue is
  // closed by then, so the next delivery is not started on a host that is gone.
  struct Delivery {
    std::shared_ptr<StateMailbox> mailbox;
    QueuePtr queue;
    GtkHost* host;
    std::string text;
  };
  // Answered true when the document's handler exists and returned without
  // throwing.
  GVariant* fields[] = {g_variant_new_string("__onState"), TextVariant(*text)};
  GVariant* params = g_variant_new_tuple(fields, 2);
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(webext::kDeliverMessage, params), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
        GError* error = nullptr;
        WebKitUserMessage* answer =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        GVariant* took = answer != nullptr ? webkit_user_message_get_parameters(answer) : nullptr;
        bool taken = took != nullptr && g_variant_is_of_type(took, G_VARIANT_TYPE_BOOLEAN) &&
                     g_variant_get_boolean(took);
        g_clear_object(&answer);
        g_clear_error(&error);
        if (d->mailbox->Done(d->text, taken)) Post(d->queue, [host = d->host] { host->DeliverState(); });
      },
      new Delivery{mailbox_, queue_, this, std::move(*text)});
}

// Scripts run in the web process one after the other, in the order sent
// (state deliveries among them), and each is answered although nobody waits
// for the answer: the extension then never holds a message it cannot reply to.
void GtkHost::RunInPage(const std::string& script) {
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(webext::kRunMessage, TextVariant(script)), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        g_clear_object(&answer);
      },
      nullptr);
}

bool GtkHost::HandleMessage(WebKitUserMessage* message) {
  // Anything else is not ours to answer: WebKit tells the sender so.
  if (g_strcmp0(webkit_user_message_get_name(message), webext::kCallMessage) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return false;
  nlohmann::json msg;
  if (auto parsed = base::json::Parse(g_variant_get_string(params, nullptr))) msg = std::move(*parsed);
  auto field = [&msg](const char* key) -> const nlohmann::json* {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const nlohmann::json* token = field("t");
  const nlohmann::json* name = field("n");
  const nlohmann::json* args = field("a");
  if (token == nullptr || !token->is_string() || token->get<std::string>() != token_) {
    log_.Warn("拒绝来自页面以外的调用");
    Answer(message, Refusal("ui: 拒绝来自页面以外的调用"));
    return true;
  }
  auto it = name != nullptr && name->is_string() ? bound_.find(name->get<std::string>()) : bound_.end();
  if (it == bound_.end() || args == nullptr || !args->is_array()) {
    Answer(message, Refusal("ui: 未知的调用"));
    return true;
  }
  auto promise = std::make_shared<CallReply>(queue_, message);
  try {
    it->second(*args, promise);
  } catch (const std::exception& e) {
    log_.Error("绑定函数异常", {{"name", it->first}, {"err", e.what()}});
    promise->Reject("内部错误");
  }
  return true;
}

bool GtkHost::HandleClose() {
  if (!KeepRunningOnClose()) return FALSE;
  gtk_widget_hide(window_);
  // With no tray icon a hidden window could never be brought back, so
  // closing it is quitting: the loop ends as after Quit, and the entry then
  // cleans up (disconnect, system proxy restored) and the window is destroyed
  // with the other exit actions.
  if (!HideToTray() && gtk_main_level() > 0) gtk_main_quit();
  return TRUE;
}

// Without a window manager that marks minimised windows, GDK takes every
// unmap notice of a shown window for a minimise, the late notice of our own
// hide included: a show (a second launch's) that comes before the server's
// notice of the hide would be hidden again by it. The server knows whether
// the window is unmapped now; nothing else tells the two apart.
bool LateNoticeOfOwnHide(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  if (gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                          gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"))) {
    return false;
  }
  GdkDisplay* display = gdk_window_get_display(gdk);
  XWindowAttributes attrs;
  gdk_x11_display_error_trap_push(display);
  int got = XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attrs);
  gdk_x11_display_error_trap_pop_ignored(display);
  return got != 0 && attrs.map_state != IsUnmapped;
}

void GtkHost::HandleStateChange(GdkEventWindowState* event) {
  bool minimised = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                   (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
  if (!minimised || !HideToTray() || LateNoticeOfOwnHide(window_)) return;
  gtk_widget_hide(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
}

bool GtkHost::HandleDecision(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (allow_load_) {
      allow_load_ = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Moving to an anchor of the page itself.
    if (uri.starts_with(std::string(kPageURI) + "#")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  if (IsWebAddress(uri) && webkit_navigation_action_is_user_gesture(action)) OpenLink(uri, log_);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool GtkHost::HandleKey(GdkEventKey* event) {
  if (opts_.Debug) return FALSE;
  bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  switch (event->keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
      return TRUE;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return ctrl;
    default:
      return FALSE;
  }
}

void GtkHost::HandleDestroyed() {
  {
    std::lock_guard lock(mu_);
    widget_gone_ = true;
  }
  queue_->Close();
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkHost::Destroy() {
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    destroyed_ = true;
  }
  auto destroy = [this] {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(gtk_widget_get_display(window_), this);
      bool gone;
      {
        std::lock_guard lock(mu_);
        gone = widget_gone_;
      }
      if (!gone) gtk_widget_destroy(window_);
    }
    queue_->Close();
    if (view_ != nullptr) g_object_unref(view_);
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
    view_ = nullptr;
    content_ = nullptr;
    context_ = nullptr;
  };
  if (std::this_thread::get_id() == ui_thread_) {
    destroy();
  } else {
    Post(queue_, destroy);
  }
}

}  // namespace

// The page runs a few small handlers a second and lays out a window of rows
// at most, which the interpreter does in the same time as compiled code
// would. The JIT's compiler threads, its executable memory and the code it
// keeps cost the web process about 7 MB and this process 4 MB, and a
// connected session a quarter of its idle CPU; without it no process of ours
// holds memory that is both writable and executable.
void PrepareEngine() { setenv("JSC_useJIT", "false", 0); }

base::Error WindowCreationError() { return base::Error("ui: 无法创建窗口，网页组件 WebKitGTK 无法启动"); }

base::Result<std::unique_ptr<Window>> NewWindow(Options opts) {
  logging::Logger log = (opts.Logger ? *opts.Logger : logging::Default()).With("component", "ui");
  if (!gtk_init_check(nullptr, nullptr)) {
    log.Error("无法打开显示", {{"display", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : ""}});
    // No web component is missing here: the desktop is.
    return base::Fail(base::Error("ui: 无法创建窗口，没有可用的图形显示"));
  }
  auto host = std::make_unique<GtkHost>(std::move(opts), log);
  if (auto st = host->Create(); !st) return base::Fail(st.error());
  return std::unique_ptr<Window>(std::move(host));
}

}  // namespace velquora::ui
