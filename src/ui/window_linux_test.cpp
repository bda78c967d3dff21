// The GTK window, the single-instance hand-over and the tray indicator on a
// private Xvfb. The page talks back through a bound "report" function, so
// every check observes what the page's own script saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/cannot_run.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"
#include "ui/bridge.h"
#include "ui/instance_lock.h"
#include "ui/page/page.h"
#include "ui/services.h"
#include "ui/testhelper/fakes.h"
#include "ui/testhelper/xvfb.h"
#include "ui/tray.h"
#include "ui/webext/channel.h"
#include "ui/window.h"

// Last: Xlib's macros (Status, Bool, None) would rename names in the headers above.
#include <gdk/gdkx.h>

extern char** environ;

namespace velquora::ui {
namespace {

using nlohmann::json;
using testing::Pump;
using testing::PumpFor;
using testing::Xvfb;

std::string Page(const std::string& script) {
  return R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;font:16px sans-serif;background:#eef2fb;color:#1d2a4d">
<div style="padding:28px"><h2 style="margin:0 0 12px">Velquora</h2>
<p id="s">等待状态</p><p id="t"></p></div>
<script>
window.__onState = function (s) { document.getElementById('s').textContent = s.text || ''; report(JSON.stringify(s)); };
window.__onToast = function (t) { document.getElementById('t').textContent = t; report('toast:' + t); };
</script>
<script>)" + script +
         "</script></body></html>";
}

GtkWindow* Toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title != nullptr && std::string(title) == "Velquora") found = w;
  }
  g_list_free(all);
  return found;
}

// Evaluates an expression in the page, waiting for it when it is a promise,
// and returns its value as text; nullopt when it throws or the page is gone.
std::optional<std::string> Evaluate(const std::string& expression) {
  GtkWindow* top = Toplevel();
  if (top == nullptr) return std::nullopt;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(top)));
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  };
  auto out = std::make_shared<Out>();
  std::string body = "return (" + expression + ");";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> out(static_cast<std::shared_ptr<Out>*>(data));
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v != nullptr) {
          char* text = jsc_value_to_string(v);
          (*out)->value = text;
          g_free(text);
          g_object_unref(v);
        }
        g_clear_error(&error);
        (*out)->done = true;
      },
      new std::shared_ptr<Out>(out));
  Pump([&] { return out->done; });
  return out->value;
}

// Waits until the page has drawn what it holds now and the window shows it.
void WaitPainted() {
  Evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
           "requestAnimationFrame(() => r('painted')))))");
  PumpFor(std::chrono::milliseconds(150));
}

// Makes the X server answer every request sent so far and handles all it
// sent back: afterwards nothing about the past is still on its way.
void SettleX() {
  for (int i = 0; i < 3; ++i) {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
}

// Waits until the script's value equals want; returns the last value seen.
std::string EvaluateUntil(const std::string& script, const std::string& want) {
  std::string last;
  Pump([&] {
    last = Evaluate(script).value_or("<no value>");
    return last == want;
  });
  return last;
}

// What is on screen inside the window, read from the root window so that the
// web content is included.
GdkPixbuf* Capture(GtkWindow* top) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(gdk),
                                    gdk_window_get_height(gdk));
}

// Distinct colours on a coarse grid: a blank window has one or two.
size_t Colours(GdkPixbuf* shot) {
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  std::set<uint32_t> seen;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 4) {
      const guchar* p = px + y * stride + x * n;
      seen.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  return seen.size();
}

// Waits until the window shows more than a blank surface (and, given
// unlike, something else than that earlier picture), then saves it as an
// artefact of the run. Returns the picture; the caller unrefs it.
GdkPixbuf* SaveShot(GtkWindow* top, const std::string& file, GdkPixbuf* unlike = nullptr) {
  auto same = [](GdkPixbuf* a, GdkPixbuf* b) {
    size_t n = 0;
    return gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) &&
           gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b) &&
           gdk_pixbuf_get_byte_length(a) == gdk_pixbuf_get_byte_length(b) &&
           (n = gdk_pixbuf_get_byte_length(a),
            std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), n) == 0);
  };
  GdkPixbuf* shot = nullptr;
  bool painted = Pump([&] {
    if (shot != nullptr) g_object_unref(shot);
    shot = Capture(top);
    return shot != nullptr && Colours(shot) > 3 && (unlike == nullptr || !same(shot, unlike));
  });
  if (shot != nullptr && painted && gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr)) {
    return shot;
  }
  if (shot != nullptr) g_object_unref(shot);
  return nullptr;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::Get().ok()) VQ_CANNOT_RUN() << "no X server for the window tests: " << Xvfb::Get().why();
    auto w = NewWindow({.Title = "Velquora"});
    ASSERT_TRUE(w) << w.error().text();
    window_ = std::move(*w);
    ASSERT_TRUE(window_->Bind("report", [this](const json& args, ReplyPtr reply) {
      std::lock_guard lock(mu_);
      reports_.push_back(args.empty() ? "" : args[0].is_string() ? args[0].get<std::string>() : args[0].dump());
      reply->Resolve("null");
    }));
  }
  void TearDown() override {
    if (window_) window_->Destroy();
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits until a report satisfies pred and returns it.
  std::optional<std::string> WaitReport(const std::function<bool(const std::string&)>& pred) {
    std::optional<std::string> hit;
    Pump([&] {
      for (const auto& r : Reports()) {
        if (pred(r)) hit = r;
      }
      return hit.has_value();
    });
    return hit;
  }
  std::optional<std::string> WaitPrefix(const std::string& prefix) {
    return WaitReport([&](const std::string& r) { return r.starts_with(prefix); });
  }
  // Shows the window and returns once the show ran and the server's every
  // notice about the window has been handled: nothing queued before is still
  // on its way to overtake what the test does next.
  void ShowSettled() {
    bool ran = false;
    window_->Show();
    window_->Dispatch([&] { ran = true; });
    ASSERT_TRUE(Pump([&] { return ran; }));
    SettleX();
    ASSERT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(Toplevel())));
  }

  std::unique_ptr<Window> window_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(WindowTest, ShowsThePageAtFixedSize) {
  window_->SetHTML(Page("report('loaded:' + innerWidth + 'x' + innerHeight);"));
  auto loaded = WaitPrefix("loaded:");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, "loaded:400x680");
  GtkWindow* top = Toplevel();
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(top)); }));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
  EXPECT_EQ(gdk_window_get_width(gdk), 400);
  EXPECT_EQ(gdk_window_get_height(gdk), 680);
  EXPECT_FALSE(gtk_window_get_resizable(top));

  // The screenshot is an artefact of the run, for a person to look at.
  window_->PushState(R"({"text":"已连接 · 127.0.0.1"})");
  window_->Toast("这是一条提示");
  ASSERT_TRUE(WaitPrefix("toast:"));
  GdkPixbuf* shot = SaveShot(top, "ui_window.png");
  EXPECT_NE(shot, nullptr) << "the page never appeared on screen";
  if (shot != nullptr) g_object_unref(shot);
}

TEST_F(WindowTest, BoundFunctionsResolveWithJSONAndRejectWithTheText) {
  std::vector<std::thread> settlers;
  ASSERT_TRUE(window_->Bind("echo", [&](const json& args, ReplyPtr reply) {
    // Settled later from another thread, as a task would.
    settlers.emplace_back([args, reply] { reply->Resolve(args.dump()); });
  }));
  ASSERT_TRUE(window_->Bind("fail", [](const json&, ReplyPtr reply) {
    reply->Reject("登录失败：\"引号\" \\ </script>\u2028下一行");
  }));
  window_->SetHTML(Page(R"(
echo({n: 9007199254740991, s: 'a"b', l: [1, null]}, true).then(function (v) { report('ok:' + JSON.stringify(v)); });
fail().then(function () { report('resolved'); }, function (e) { report('err:' + typeof e + ':' + e); });
)"));
  auto ok = WaitPrefix("ok:");
  auto err = WaitPrefix("err:");
  for (auto& t : settlers) t.join();
  ASSERT_TRUE(ok && err);
  EXPECT_EQ(json::parse(ok->substr(3)), json::parse(R"([{"n":9007199254740991,"s":"a\"b","l":[1,null]},true])"));
  EXPECT_EQ(*err, "err:string:登录失败：\"引号\" \\ </script>\u2028下一行");
}

TEST_F(WindowTest, PushStateAndToastArriveIntact) {
  window_->SetHTML(Page("report('ready');"));
  ASSERT_TRUE(WaitPrefix("ready"));
  json state = {{"text", "quote\" backslash\\ line\nbreak \u2028 sep \u2029 </script><b>x</b>"},
                {"n", 9007199254740991LL}};
  window_->PushState(state.dump());
  window_->Toast("提示 \"引号\"\n</script>");
  auto pushed = WaitPrefix("{");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(*pushed), state);
  auto toast = WaitPrefix("toast:");
  ASSERT_TRUE(toast);
  EXPECT_EQ(*toast, "toast:提示 \"引号\"\n</script>");
}

// A burst of pushes from another thread reaches the page in order and ends
// with the newest state; a push of what the page already holds is not
// evaluated again (the toast queued after it proves it would have run).
TEST_F(WindowTest, PushesEndWithTheNewestStateAndSkipWhatThePageHolds) {
  window_->SetHTML(Page("report('ready');"));
  ASSERT_TRUE(WaitPrefix("ready"));
  constexpr int kPushes = 300;
  std::thread producer([&] {
    for (int i = 0; i < kPushes; ++i) window_->PushState(json{{"n", i}}.dump());
  });
  auto last = WaitReport([&](const std::string& r) { return r == json{{"n", kPushes - 1}}.dump(); });
  producer.join();
  ASSERT_TRUE(last) << "the newest state never arrived";
  window_->PushState(json{{"n", kPushes - 1}}.dump());
  window_->Toast("after");
  ASSERT_TRUE(WaitPrefix("toast:after"));
  std::vector<int> seen;
  for (const auto& r : Reports()) {
    if (r.starts_with("{")) seen.push_back(json::parse(r).at("n").get<int>());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kPushes - 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kPushes - 1), 1) << "an identical push was evaluated";
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "an older state overtook a newer one";
}

// A skipped push must never leave a document without its state: a page loaded
// anew, or one whose handler did not exist yet when the state came, is given
// the same text again.
TEST_F(WindowTest, ADocumentThatDidNotTakeTheStateGetsItAgain) {
  const std::string state = R"({"text":"已连接"})";
  window_->SetHTML(Page("report('first');"));
  ASSERT_TRUE(WaitPrefix("first"));
  window_->PushState(state);
  ASSERT_TRUE(WaitReport([&](const std::string& r) { return r == state; }));

  // A new document: its handler reports with a prefix of its own.
  window_->SetHTML(Page("window.__onState = function (s) { report('second:' + JSON.stringify(s)); };"
                        "report('loaded');"));
  ASSERT_TRUE(WaitPrefix("loaded"));
  window_->PushState(state);
  EXPECT_TRUE(WaitPrefix("second:"));

  // A document that defines its handler only later.
  window_->SetHTML(R"(<!doctype html><html><body><script>report('bare');</script></body></html>)");
  ASSERT_TRUE(WaitPrefix("bare"));
  window_->PushState(state);
  window_->Toast("probe");  // no handler either; only orders the evaluations
  WaitPainted();
  window_->Eval("window.__onState = function (s) { report('third:' + JSON.stringify(s)); };");
  window_->PushState(state);
  auto third = WaitPrefix("third:");
  ASSERT_TRUE(third) << "the state the bare document could not take was skipped";
  EXPECT_EQ(*third, "third:" + state);

  // A handler that throws did not take the state either.
  window_->SetHTML(Page("var calls = 0; window.__onState = function (s) {"
                        "  if (++calls === 1) { report('threw'); throw new Error('not yet'); }"
                        "  report('fourth:' + JSON.stringify(s)); };"
                        "report('throwing');"));
  ASSERT_TRUE(WaitPrefix("throwing"));
  window_->PushState(state);
  ASSERT_TRUE(WaitPrefix("threw"));
  window_->PushState(state);
  auto fourth = WaitPrefix("fourth:");
  ASSERT_TRUE(fourth) << "the state a throwing handler did not take was skipped";
  EXPECT_EQ(*fourth, "fourth:" + state);
}

TEST_F(WindowTest, DispatchFromTenThreadsRunsEachOnceOnTheGtkThread) {
  const auto gtk_thread = std::this_thread::get_id();
  std::mutex mu;
  std::map<int, int> runs;
  std::atomic<int> off_thread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        window_->Dispatch([&, key = t * 100 + i] {
          if (std::this_thread::get_id() != gtk_thread) off_thread++;
          std::lock_guard lock(mu);
          runs[key]++;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Pump([&] {
    std::lock_guard lock(mu);
    return runs.size() == 1000;
  }));
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(off_thread.load(), 0);
  for (const auto& [key, n] : runs) EXPECT_EQ(n, 1) << key;
}

TEST_F(WindowTest, ClosingHidesTheWindowAndTheLoopGoesOn) {
  window_->SetOnClose([] { return false; });
  GtkWindow* top = Toplevel();
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(top)); }));
  gtk_window_close(top);
  ASSERT_TRUE(Pump([&] { return !gtk_widget_get_visible(GTK_WIDGET(top)); }));
  EXPECT_EQ(Toplevel(), top) << "the window must stay, only hidden";
  bool ran = false;
  window_->Dispatch([&] { ran = true; });
  ASSERT_TRUE(Pump([&] { return ran; }));
  window_->Show();
  EXPECT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(top)); }));
}

// Without a tray nothing could bring a hidden window back, so closing it
// ends the loop (the entry then cleans up); the window itself stays for the
// exit actions to destroy.
TEST_F(WindowTest, WithoutATrayClosingEndsTheLoop) {
  window_->SetOnClose([] { return false; });
  window_->SetHideToTray(false);
  GtkWindow* top = Toplevel();
  ASSERT_TRUE(Pump([&] { return gtk_widget_get_mapped(GTK_WIDGET(top)); }));
  // A guard against a loop that never ends, not a measurement.
  bool stuck = false;
  guint guard = g_timeout_add_seconds(
      20,
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &stuck);
  window_->Dispatch([top] { gtk_window_close(top); });
  window_->Run();
  if (!stuck) g_source_remove(guard);
  EXPECT_FALSE(stuck) << "closing without a tray did not end the loop";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(top)));
  EXPECT_EQ(Toplevel(), top);
}

// A window manager iconifies a window by unmapping it; GDK reports that as
// the iconified state. With a tray the window then hides, as on close, so
// the tray's "show" brings it back; without one it stays minimised.
TEST_F(WindowTest, MinimisingHidesTheWindowOnlyWithATray) {
  struct Case {
    bool tray;
    bool visible_after;
  };
  GtkWindow* top = Toplevel();
  ASSERT_NE(top, nullptr);
  for (Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.tray ? "with a tray" : "without a tray");
    window_->SetHideToTray(c.tray);
    ShowSettled();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
    XUnmapWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
    XFlush(GDK_WINDOW_XDISPLAY(gdk));
    ASSERT_TRUE(Pump([&] { return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0 ||
                                  !gtk_widget_get_visible(GTK_WIDGET(top)); }));
    SettleX();
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(top)), c.visible_after);
    EXPECT_EQ(Toplevel(), top) << "the window must stay";
    // Shown again it is a normal window, not one that comes back minimised.
    ShowSettled();
    EXPECT_FALSE(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }
}

// The real page in the real host, driven through the bridge by App's state:
// the page's own script runs under its content policy, calls goReady, and
// draws each state it is pushed.
TEST_F(WindowTest, RealPageDrawsTheStateItIsPushed) {
  testing::FakeApp app;
  app.Publish([](app::State& s) {
    s.Phase = app::Phase::Starting;
    s.Progress = "正在准备网络组件";
  });
  Bridge bridge(app, *window_);
  ASSERT_TRUE(bridge.Install("0.6.4"));
  auto unsubscribe = bridge.Attach();
  window_->SetHTML(std::string(PageHTML()));

  // Nothing pushes before goReady, and only the page's script draws: the
  // progress text proves both ran.
  ASSERT_EQ(EvaluateUntil("document.getElementById('starting-text').textContent", "正在准备网络组件"),
            "正在准备网络组件")
      << "the page's script did not run or never called goReady (does the policy's script hash "
         "match the inlined script?)";
  GtkWindow* top = Toplevel();
  std::filesystem::create_directories(VQ_PAGE_SHOTS);
  WaitPainted();
  GdkPixbuf* starting = SaveShot(top, VQ_PAGE_SHOTS "/native-starting.png");
  EXPECT_NE(starting, nullptr) << "the page never appeared on screen";

  app.Publish([](app::State& s) {
    s.Phase = app::Phase::Ready;
    s.Conn = app::ConnState::Connected;
    s.ExitIP = "203.0.113.7";
    auto session = std::make_shared<app::SessionView>();
    session->NodeName = "香港 01";
    session->UploadBytes = 2048;
    session->DownloadBytes = 3 * 1024 * 1024;
    s.Session = session;
  });
  const std::string shown =
      "[...document.querySelectorAll('.screen.active')].map(e => e.id).join() + '|' + "
      "document.getElementById('connect-label').textContent + '|' + "
      "document.getElementById('status-text').textContent + '|' + "
      "document.getElementById('session-summary').textContent";
  EXPECT_EQ(EvaluateUntil(shown, "screen-main|已连接|已连接 · 系统代理|↑ 2.00 KB  ↓ 3.00 MB"),
            "screen-main|已连接|已连接 · 系统代理|↑ 2.00 KB  ↓ 3.00 MB");
  EXPECT_EQ(Evaluate("document.getElementById('version-line').textContent"), "Velquora 0.6.4")
      << "the init script runs before the page's own";
  WaitPainted();
  GdkPixbuf* connected = SaveShot(top, VQ_PAGE_SHOTS "/native-connected.png", starting);
  EXPECT_NE(connected, nullptr) << "the main screen never appeared on screen";
  for (GdkPixbuf* p : {starting, connected}) {
    if (p != nullptr) g_object_unref(p);
  }

  // Nothing the policy refused: a hash mismatch on the style would leave the
  // script running over an unstyled page.
  EXPECT_EQ(Evaluate("getComputedStyle(document.getElementById('screen-fatal')).display"), "none");
}

// Draws each Chinese character of an element's text alone and answers the
// faults found (a missing-glyph box, nothing drawn, two characters alike); the
// page tests run the same probe in a browser.
std::string GlyphFaultsProbe() { return velquora::testing::ReadFileOrEmpty(VQ_GLYPH_FAULTS_JS); }

// The real page's Chinese, in its sans and its monospace stack, is drawn
// with real glyphs in this host too: without a Chinese font the window (and
// every picture of it) shows boxes, and this fails.
TEST_F(WindowTest, RealPageDrawsChineseWithRealGlyphs) {
  testing::FakeApp app;
  app.Publish([](app::State& s) { s.Phase = app::Phase::Ready; });
  Bridge bridge(app, *window_);
  ASSERT_TRUE(bridge.Install("0.6.4"));
  auto unsubscribe = bridge.Attach();
  window_->SetHTML(std::string(PageHTML()));
  ASSERT_EQ(EvaluateUntil("document.getElementById('connect-label').textContent", "未连接"), "未连接");
  const std::string probe = GlyphFaultsProbe();
  ASSERT_FALSE(probe.empty()) << VQ_GLYPH_FAULTS_JS;
  for (const char* selector : {"#status-text", "#connect-label", "#exit-ip"}) {
    SCOPED_TRACE(selector);
    auto faults = Evaluate("JSON.stringify((" + probe + ")('" + selector + "'))");
    ASSERT_TRUE(faults.has_value()) << "the probe threw";
    EXPECT_EQ(*faults, "[]") << "no Chinese font on this machine? scripts/setup installs fonts-noto-cjk";
  }
}

TEST_F(WindowTest, DestroyTwiceIsHarmlessAndLaterCallsAreIgnored) {
  window_->SetHTML(Page("report('ready');"));
  ASSERT_TRUE(WaitPrefix("ready"));
  window_->Destroy();
  window_->Destroy();
  bool ran = false;
  window_->Dispatch([&] { ran = true; });
  window_->PushState("{}");
  window_->Show();
  window_->Quit();
  window_->Run();  // returns at once: there is no window any more
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran);
  EXPECT_EQ(Toplevel(), nullptr);
}

TEST_F(WindowTest, QuitEndsRun) {
  window_->Quit();
  window_->Run();
  SUCCEED();
}

// Only the page's own binding script can call. The channel the web process
// gives the top frame's main world is gone before the page's scripts run; a
// subframe and another script world never get one; and a call without the
// window's token is refused by the window itself. The page cannot be
// navigated away either.
TEST_F(WindowTest, ForeignCallsAndNavigationsAreRefused) {
  std::vector<std::string> opened;
  window_->SetOpenURL([&](const std::string& url) {
    opened.push_back(url);
    return base::Ok();
  });
  // Whatever channel a script finds, it tries a forged call through it.
  const std::string channel = webext::kChannelGlobal;
  const std::string forge = "function forge(w) { var c = w['" + channel + "']; "
                            "if (typeof c === 'function') c(JSON.stringify({t: 'forged', n: 'report', a: ['forged']}), "
                            "function () {}, function () {}); return typeof c; }";
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(Toplevel())));
  std::string other_world = "(function () { " + forge +
                            " document.documentElement.dataset.otherWorld = 'ran:' + forge(window); })();";
  WebKitUserScript* script =
      webkit_user_script_new_for_world(other_world.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "velquora-test", nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);

  window_->SetHTML(Page(forge + R"(
report('top:' + forge(window));
// A subframe of the page's own origin: its initial document is the only one
// a subframe can have here (loading another is a navigation, refused).
var f = document.createElement('iframe');
document.body.appendChild(f);
report('subframe:' + f.contentWindow.eval('(' + forge + ')(window)'));
setTimeout(function () { location.href = 'http://127.0.0.1:9/elsewhere'; }, 0);
setTimeout(function () { report('still here'); }, 300);
)"));
  EXPECT_EQ(WaitPrefix("top:"), "top:undefined") << "the page's own scripts can reach the channel";
  EXPECT_EQ(WaitPrefix("subframe:"), "subframe:undefined") << "a subframe got a channel";
  EXPECT_EQ(EvaluateUntil("document.documentElement.dataset.otherWorld", "ran:undefined"), "ran:undefined")
      << "another world got a channel";

  // A message that reaches the window without the token, as one from a
  // channel that leaked would: refused, and the bound function never runs.
  // (Made here, it has nobody to take the answer: GLib says so on stderr.)
  logging::CaptureForTest log;
  for (const char* forged : {R"({"t":"forged","n":"report","a":["forged"]})", R"({"n":"report","a":["forged"]})"}) {
    WebKitUserMessage* message = webkit_user_message_new(webext::kCallMessage, g_variant_new_string(forged));
    g_object_ref_sink(message);
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "user-message-received", message, &handled);
    EXPECT_TRUE(handled) << forged;
    g_object_unref(message);
  }
  EXPECT_TRUE(log.Contains("拒绝来自页面以外的调用"));

  ASSERT_TRUE(WaitPrefix("still here"));
  EXPECT_THAT(Reports(), ::testing::Not(::testing::Contains("forged")));
  EXPECT_TRUE(opened.empty()) << "a script navigation is no user click";
}

// A sign-in held inside App for as long as the test likes leaves the GTK
// loop answering Dispatch.
TEST_F(WindowTest, SlowSignInLeavesTheWindowAnswering) {
  base::ManualClock clock;
  testing::FakeApp app;
  Bridge bridge(app, *window_, {.clock = &clock});
  ASSERT_TRUE(bridge.Install("0.6.4"));
  app.Hold(true);
  window_->SetHTML(Page(R"(
goLogin('a@b.c', 'pw').then(function () { report('signed in'); }, function (e) { report('err:' + e); });
)"));
  ASSERT_TRUE(Pump([&] { return !app.Records().empty(); }));
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    auto start = std::chrono::steady_clock::now();
    std::thread([&] { window_->Dispatch([&] { ran = true; }); }).join();
    ASSERT_TRUE(Pump([&] { return ran.load(); }));
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_THAT(Reports(), ::testing::Not(::testing::Contains("signed in")));
  app.Hold(false);
  ASSERT_TRUE(WaitPrefix("signed in"));
  std::sort(latencies.begin(), latencies.end());
  std::printf("GTK dispatch latency during a held sign-in: median %.2f ms, max %.2f ms\n",
              latencies[latencies.size() / 2], latencies.back());
}

// A show that follows a hide before the server's notice of the hide came
// back (a second launch can ask that fast): without a window manager GDK
// takes that late unmap notice for a minimise, which with a tray hides the
// window again. It must stay shown, tray or not.
TEST_F(WindowTest, AShowRightAfterAHideStaysShown) {
  GtkWindow* top = Toplevel();
  ASSERT_NE(top, nullptr);
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    window_->SetHideToTray(tray);
    ShowSettled();
    // One drain of the UI queue runs all three, with no X event between.
    bool done = false;
    window_->Hide();
    window_->Show();
    window_->Dispatch([&] { done = true; });
    ASSERT_TRUE(Pump([&] { return done; }));
    SettleX();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(top)));
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(top)));
  }
}

// A second launch asks the first to show its hidden window and exits 0.
TEST_F(WindowTest, SecondLaunchShowsTheRunningWindow) {
  velquora::testing::TempDir dir;
  auto lock = AcquireInstanceLock({.dir = dir.str()});
  ASSERT_TRUE(lock) << lock.error().text();
  std::mutex mu;
  std::vector<std::string> tokens;
  ASSERT_TRUE((*lock)->Listen([&](std::string token) {
    {
      std::lock_guard l(mu);
      tokens.push_back(token);
    }
    window_->Show(token);
  }));
  GtkWindow* top = Toplevel();
  window_->Hide();
  ASSERT_TRUE(Pump([&] { return !gtk_widget_get_visible(GTK_WIDGET(top)); }));

  velquora::testing::EnvScope token("XDG_ACTIVATION_TOKEN", "launcher-token-1");
  pid_t pid;
  std::string probe = VQ_INSTANCE_PROBE;
  std::string arg = dir.str();
  char* argv[] = {probe.data(), arg.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = -1;
  ASSERT_TRUE(Pump([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Pump([&] { return gtk_widget_get_visible(GTK_WIDGET(top)); }));
  std::lock_guard l(mu);
  EXPECT_THAT(tokens, ::testing::ElementsAre("launcher-token-1"));
}

// With no status-notifier host (and no session bus at all) the indicator
// comes up without crashing and reports that no icon can be seen.
TEST(TrayIndicatorTest, RegistersWithoutAStatusNotifierHost) {
  if (!Xvfb::Get().ok()) VQ_CANNOT_RUN() << "no X server for the tray test: " << Xvfb::Get().why();
  velquora::testing::EnvScope bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  velquora::testing::TempDir dir;
  app::State state;
  state.Phase = app::Phase::Ready;
  state.Conn = app::ConnState::Connected;
  std::optional<bool> available;
  {
    Tray tray(NewIndicatorBackend("velquora", dir.str(), logging::Default()), "Velquora", {},
              [&] { return state; });
    tray.OnAvailability([&](bool on) { available = on; });
    ASSERT_TRUE(tray.Start());
    tray.Update();
    ASSERT_TRUE(Pump([&] { return available.has_value(); }));
    EXPECT_FALSE(*available);
    PumpFor(std::chrono::milliseconds(100));
    bool has_icon = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      has_icon |= e.path().extension() == ".png";
    }
    EXPECT_TRUE(has_icon);
    tray.Stop();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "icon files are removed on stop";
}

// The error box is modal and works before any window or loop exists: it
// returns once the user answers it.
TEST(MessageBoxTest, ShowsTitleAndTextUntilDismissed) {
  if (!Xvfb::Get().ok()) VQ_CANNOT_RUN() << "no X server for the message box: " << Xvfb::Get().why();
  struct Seen {
    std::string title, text;
  } seen;
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* seen = static_cast<Seen*>(data);
    GList* all = gtk_window_list_toplevels();
    bool answered = false;
    for (GList* l = all; l != nullptr; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      seen->title = gtk_window_get_title(GTK_WINDOW(l->data));
      gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      seen->text = text != nullptr ? text : "";
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
      answered = true;
    }
    g_list_free(all);
    return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, &seen);
  MessageBox("Velquora", "无法创建窗口\n\nui: 无法创建窗口");
  EXPECT_EQ(seen.title, "Velquora");
  EXPECT_EQ(seen.text, "无法创建窗口\n\nui: 无法创建窗口");
  // A text holding a NUL shows nothing and returns at once.
  MessageBox("Velquora", std::string_view("a\0b", 3));
}

// A wait whose check takes longer than its wake-up tick still lets GTK
// redraw: otherwise the window keeps its first picture for good.
TEST(PumpTest, ASlowCheckLeavesTheRedrawRunning) {
  bool redrawn = false;
  guint redraw = g_idle_add_full(
      GDK_PRIORITY_REDRAW,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &redrawn, nullptr);
  bool done = Pump(
      [&] {
        // Work that outlasts the tick, as a screenshot does there.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        while (std::chrono::steady_clock::now() < end) {
        }
        return redrawn;
      },
      std::chrono::seconds(2));
  if (!redrawn) g_source_remove(redraw);
  EXPECT_TRUE(done) << "the wait's own tick kept the redraw from running";
}

// A page that could show but never call or hear from the program is no
// window: without a usable web process extension none opens, and the log
// says why in words a user can pass on.
TEST(WindowCreationTest, WithoutItsWebExtensionNoWindowOpens) {
  if (!Xvfb::Get().ok()) VQ_CANNOT_RUN() << "no X server for the window tests: " << Xvfb::Get().why();
  velquora::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "empty");
  std::filesystem::create_directories(dir.path() / "garbage");
  {
    std::ofstream out(dir.path() / "garbage" / webext::kModuleFile);
    out << "not a shared object";
  }
  struct Case {
    const char* name;
    std::string dir;
    const char* logged;
  };
  for (const Case& c : {Case{"missing directory", dir.str() + "/none", "找不到网页进程扩展"},
                        Case{"no module in it", dir.str() + "/empty", "无法加载网页进程扩展"},
                        Case{"not a module", dir.str() + "/garbage", "无法加载网页进程扩展"}}) {
    SCOPED_TRACE(c.name);
    logging::CaptureForTest log;
    auto w = NewWindow({.Title = "Velquora", .WebExtensionDir = c.dir});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), WindowCreationError().text());
    EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(Toplevel(), nullptr);
  }
}

TEST(WindowCreationTest, NoDisplaySaysSoInsteadOfNamingAMissingComponent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DISPLAY", ":31999", 1);
        unsetenv("WAYLAND_DISPLAY");
        auto w = NewWindow({.Title = "Velquora"});
        std::exit(!w && w.error().text() == "ui: 无法创建窗口，没有可用的图形显示" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velquora::ui
