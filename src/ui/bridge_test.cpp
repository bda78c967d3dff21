/*
 * Checks the bridge from the page's side: a real Bridge sits between a fake App and a fake window,
 * and each test calls bound functions by name and compares what the promise settles with. App
 * records the operations it receives with arguments and deadline, so a test can tell what was
 * called and under which limit. Operations run on other threads, so tests wait for records or
 * replies, and flush the window before reading pushes. Most tests build a Harness; those that need
 * a refused binding, no opener, or their own App set up the parts by hand, with the bridge
 * declared last.
 */
#include "ui/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/errors.h"
#include "base/notification.h"
#include "logging/logging.h"
#include "ui/testhelper/fakes.h"

namespace velquora::ui {
namespace {

using base::seconds;
using nlohmann::json;
using testing::FakeApp;
using testing::FakeWindow;

// Owns the parts in the order the bridge needs them: clock, app and window exist before it and
// outlive it, because its tasks use them until it has joined them. The default opener captures
// this, which stays valid because the struct cannot be copied or moved.
struct Harness {
  base::ManualClock clock;
  FakeApp app;
  FakeWindow window;
  std::vector<std::string> opened;
  base::Status open_result = base::Ok();
  std::unique_ptr<Bridge> bridge;

  // The clock in opts is overwritten, so each Harness runs on its own manual clock. A missing
  // open_url is filled in with a recorder, which means a Harness cannot show how the bridge acts
  // without an opener.
  explicit Harness(BridgeOptions opts = {}) {
    opts.clock = &clock;
    if (!opts.open_url) {
      opts.open_url = [this](const std::string& url) {
        opened.push_back(url);
        return open_result;
      };
    }
    bridge = std::make_unique<Bridge>(app, window, std::move(opts));
    EXPECT_TRUE(bridge->Install("0.6.4"));
  }
  // Ends the bridge before the other members go, so no task of it can touch the app, the window or
  // the opened list while they are being destroyed.
  ~Harness() { bridge.reset(); }
};

// One row per bound function: what the page passes, the App operation and
// the arguments it must receive, how the function runs and its time limit,
// and what the page's promise resolves with on success.
struct Row {
  std::string name;
  json args;
  std::string op;  // empty: no App operation
  // Arguments as App received them, written as text: the number 3 is "3" and true is "true".
  std::vector<std::string> decoded;
  Bridge::Run run;
  int limit_s;  // 0: no deadline
  // JSON text, compared after parsing, so key order and spacing do not matter here.
  std::string resolves;
};

const std::vector<Row>& Rows() {
  using R = Bridge::Run;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // on the way in or out would change it and fail the row. The 2.0 given to goResumeOrder must
  // arrive as "2": a whole number written as a float counts as an integer. Empty lists are spelled
  // json::array() because plain braces would give null, not an empty array.
  static const std::vector<Row> rows = {
      {"goConnect", json::array(), "Connect", {}, R::Task, 50, "null"},
      {"goDisconnect", json::array(), "Disconnect", {}, R::Task, 0, "null"},
      {"goLogin", {"a@b.c", "pw\"x"}, "Login", {"a@b.c", "pw\"x"}, R::Awaited, 30, "null"},
      {"goRegister", {"a@b.c", "pw", "123456", ""}, "Register", {"a@b.c", "pw", "123456", ""},
       R::Awaited, 30, "null"},
      {"goSendCode", {"a@b.c"}, "SendEmailVerify", {"a@b.c"}, R::Awaited, 20, "null"},
      {"goForgot", {"a@b.c", "123456", "new"}, "ForgetPassword", {"a@b.c", "123456", "new"},
       R::Awaited, 30, "null"},
      {"goLogout", json::array(), "Logout", {}, R::Task, 0, "null"},
      {"goSelectNode", {"香港 01"}, "SelectNode", {"香港 01"}, R::Task, 15, "null"},
      {"goTestAll", json::array(), "TestAllNodes", {}, R::Task, 180, "null"},
      {"goTestNode", {"日本"}, "TestNode", {"日本"}, R::Task, 30, "null"},
      {"goRefreshNodes", json::array(), "RefreshNodes", {}, R::Task, 20, "null"},
      {"goRefreshExitIP", json::array(), "RefreshExitIP", {}, R::Awaited, 30, "null"},
      {"goRefreshSubscription", json::array(), "RefreshSubscription", {}, R::Awaited, 45, "null"},
      {"goSetMode", {"tun"}, "SetMode", {"tun"}, R::Task, 50, "null"},
      {"goSetRouting", {"global"}, "SetRouting", {"global"}, R::Task, 15, "null"},
      {"goLoginState", {"a@b.c"}, "LoginStateFor", {"a@b.c"}, R::Awaited, 0,
       R"({"locked":false,"remaining_attempts":3,"show_warning":true,"hint":"还可以再试 3 次"})"},
      {"goOpenURL", {"https://pay.example/x"}, "", {}, R::Awaited, 0, "null"},
      {"goExportDiagnostics", json::array(), "", {}, R::Awaited, 0,
       R"({"path":"/tmp/d.txt","can_open_folder":false})"},
      {"goRecheckAccess", json::array(), "RecheckAccess", {}, R::Awaited, 30, R"("expired")"},
      {"goLoadShop", json::array(), "LoadShop", {}, R::Awaited, 30,
       R"({"plans":[],"methods":[{"id":7,"name":"支付宝"}],"balance_cents":9007199254740993})"},
      {"goPurchase", {9007199254740993LL, "month_price", 3}, "Purchase",
       {"9007199254740993", "month_price", "3"}, R::Awaited, 45, R"({"trade_no":"T100"})"},
      {"goPayPending", {5}, "PayPendingOrder", {"5"}, R::Awaited, 30, R"({"trade_no":"T100"})"},
      {"goResumeOrder", {"T1", 2.0}, "ResumeOrder", {"T1", "2"}, R::Awaited, 30,
       R"({"trade_no":"T100"})"},
      {"goCheckOrder", json::array(), "CheckOrder", {}, R::Task, 20, "null"},
      {"goCancelOrder", {"T1"}, "CancelOrder", {"T1"}, R::Awaited, 20, "null"},
      {"goOrders", json::array(), "Orders", {}, R::Awaited, 20, "[]"},
      {"goTrafficHistory", json::array(), "TrafficHistory", {}, R::Awaited, 0, "[]"},
      {"goClearTrafficHistory", json::array(), "ClearTrafficHistory", {}, R::Awaited, 0, "null"},
      {"goRedeemGiftCard", {"GIFT-1"}, "RedeemGiftCard", {"GIFT-1"}, R::Awaited, 45,
       R"("已充值 10 元")"},
      {"goSetRemoteDNS", {true}, "SetRemoteDNS", {"true"}, R::Awaited, 65, "null"},
      {"goTestRemoteDNS", json::array(), "TestRemoteDNS", {}, R::Awaited, 17, "42"},
  };
  return rows;
}

TEST(BridgeTest, InstallBindsEveryFunctionAndTheStartScript) {
  Harness h;
  std::vector<std::string> names = h.window.Names();
  // The count is taken on the list, since the set compared below would hide a name bound twice. It
  // is the 31 rows of the table plus the five names listed next.
  EXPECT_EQ(names.size(), 36u);
  // These have no row because they do not fit its shape of one operation and one fixed answer. A
  // new binding must be added here or to Rows(), or this test fails.
  std::set<std::string> covered = {"goReady", "goQuit", "goReconnect", "goOpenDiagnosticsFolder", "goNodes"};
  for (const Row& row : Rows()) covered.insert(row.name);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), covered);
  EXPECT_THAT(h.window.InitScripts(),
              ::testing::ElementsAre(R"(window.__version = "0.6.4";window.__tunAvailable = true;)"));
}

// The error names the function that could not be bound and keeps the window's own reason at the
// end, so a failed start can be traced to one binding.
TEST(BridgeTest, InstallReturnsTheRefusedBinding) {
  base::ManualClock clock;
  FakeApp app;
  FakeWindow window;
  window.refuse_ = "goOrders";
  Bridge bridge(app, window, {.clock = &clock});
  auto st = bridge.Install("1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ui: 绑定 goOrders 失败: refused");
}

// Every function calls its operation with the decoded arguments and a fresh
// deadline of its own limit; a task function resolves while its operation is
// still running, an awaited one only once the operation has returned.
TEST(BridgeTest, EachFunctionCallsItsOperationWithItsLimit) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // The exporter is there for the goExportDiagnostics row; without one that call would reject.
    Harness h({.export_diagnostics = [] { return base::Result<std::string>("/tmp/d.txt"); }});
    // Set before the call, so the operation is still running when the checks below look at the
    // promise.
    h.app.Hold(true);
    auto reply = h.window.Call(row.name, row.args);
    // goOpenURL and goExportDiagnostics have no App operation, so for them only the final answer
    // is checked.
    if (!row.op.empty()) {
      ASSERT_TRUE(h.app.WaitRecords(1));
      auto rec = h.app.Records().at(0);
      EXPECT_EQ(rec.op, row.op);
      EXPECT_EQ(rec.args, row.decoded);
      if (row.limit_s > 0) {
        ASSERT_TRUE(rec.deadline.has_value());
        // Exact equality works because nothing moves the manual clock: for goConnect the deadline
        // lies 50 seconds after Now(), both when the call was made and here.
        EXPECT_EQ(*rec.deadline - h.clock.Now(), seconds(row.limit_s));
      } else {
        EXPECT_FALSE(rec.deadline.has_value());
      }
      if (row.run == Bridge::Run::Task) {
        // The operation is still held, so an answer at this point shows that the promise does not
        // depend on its outcome.
        auto r = reply->Wait();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, std::make_pair(true, std::string("null")));
      } else {
        // A settlement already queued for the UI thread gets its turn first; without the flush,
        // one that came too early could go unnoticed.
        h.window.Flush();
        EXPECT_FALSE(reply->Settled()) << "settled while the operation still runs";
      }
    }
    h.app.Hold(false);
    // For a task function this reads the same settled answer a second time; for an awaited one it
    // waits for the operation just released.
    auto r = reply->Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->first) << r->second;
    EXPECT_EQ(json::parse(r->second), json::parse(row.resolves));
  }
}

// Errors: awaited functions reject with the user message; task functions
// toast it, except where the function says otherwise.
TEST(BridgeTest, ErrorsReachThePageAsTheFunctionSays) {
  // With both rejects and toast empty, the error must not reach the page at all: the promise
  // resolves with null and no toast appears.
  struct Case {
    std::string name;
    json args;
    base::Error err;
    std::optional<std::string> rejects;
    std::optional<std::string> toast;
    bool logs_connect = false;
  };
  const base::Error locked("app: 账号已被锁定");
  const base::Error core_app("app: core: 内核未运行");
  // The busy error is silent for both test functions, while goTestNode still toasts another error,
  // so the silence belongs to that one error. "core: app: 超时" keeps its "app: " because that
  // prefix is tried before "core: " is removed, whereas "ui: store: " goes entirely. goConnect
  // writes its failure to the log instead of a toast, and goCheckOrder drops it.
  const std::vector<Case> cases = {
      {"goLogin", {"a", "b"}, locked, "账号已被锁定", {}},
      {"goRefreshSubscription", json::array(), core_app, "内核未运行", {}},
      {"goLoadShop", json::array(), base::Error("panel: 套餐不存在"), "套餐不存在", {}},
      {"goTestRemoteDNS", json::array(), base::Error("core: app: 超时"), "app: 超时", {}},
      {"goSelectNode", {"x"}, locked, {}, "账号已被锁定"},
      {"goSetRouting", {"rule"}, base::Error("ui: store: 写入失败"), {}, "写入失败"},
      {"goTestAll", json::array(), app::ErrTestBusy(), {}, {}},
      {"goTestNode", {"x"}, app::ErrTestBusy(), {}, {}},
      {"goTestNode", {"x"}, locked, {}, "账号已被锁定"},
      {"goConnect", json::array(), app::ErrAccountUnavailable(), {}, {}, true},
      {"goCheckOrder", json::array(), locked, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.err.text());
    // Declared before the Harness so that it is still capturing while the bridge shuts down.
    logging::CaptureForTest capture;
    Harness h;
    h.app.fail = c.err;
    auto r = h.window.Call(c.name, c.args)->Wait();
    ASSERT_TRUE(r.has_value());
    if (c.rejects) {
      EXPECT_EQ(*r, std::make_pair(false, *c.rejects));
    } else {
      EXPECT_EQ(*r, std::make_pair(true, std::string("null")));
    }
    // Must come before the shutdown, which cancels tasks: the operation has to be entered first,
    // or its error might never arise.
    ASSERT_TRUE(h.app.WaitRecords(1));
    // A task function has resolved long before its error is handled. Joining the task here keeps
    // the toast and log checks from running too early, where an expected absence would pass for no
    // reason.
    h.bridge->Shutdown();  // the task has finished
    std::vector<std::string> want;
    if (c.toast) want.push_back(ToastScript(*c.toast));
    EXPECT_EQ(h.window.Toasts(), want);
    // Checked in every case, so it also shows that failures of the other functions are not logged
    // as connection failures.
    EXPECT_EQ(capture.Contains("连接失败"), c.logs_connect);
  }
}

// Arguments are checked before anything runs, and the text tells the page which one is wrong,
// counting from 1.
TEST(BridgeTest, WrongArgumentsAreRejectedWithAClearText) {
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // Integers are not converted or rounded: 1.5 and the text "1" are refused. So are values an
  // int64_t cannot hold, such as 1e300 or 18446744073709551615, which is above the largest one,
  // 9223372036854775807. Likewise the text "true" does not pass for a boolean.
  const std::vector<Case> cases = {
      {"goLogin", {"a@b.c"}, "参数错误：goLogin 需要 2 个参数，收到 1 个"},
      {"goConnect", {1}, "参数错误：goConnect 需要 0 个参数，收到 1 个"},
      {"goLogin", {"a@b.c", 5}, "参数错误：goLogin 的第 2 个参数应为文本"},
      {"goSelectNode", {nullptr}, "参数错误：goSelectNode 的第 1 个参数应为文本"},
      {"goSetRemoteDNS", {"true"}, "参数错误：goSetRemoteDNS 的第 1 个参数应为布尔值"},
      {"goPurchase", {1.5, "m", 1}, "参数错误：goPurchase 的第 1 个参数应为整数"},
      {"goPurchase", {"1", "m", 1}, "参数错误：goPurchase 的第 1 个参数应为整数"},
      {"goPurchase", {1, "m", 18446744073709551615ULL}, "参数错误：goPurchase 的第 3 个参数应为整数"},
      {"goPayPending", {1e300}, "参数错误：goPayPending 的第 1 个参数应为整数"},
      {"goPayPending", {json::object()}, "参数错误：goPayPending 的第 1 个参数应为整数"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Harness h;
    auto r = h.window.Call(c.name, c.args)->Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::make_pair(false, c.text));
    // A refused call must leave no trace in App.
    EXPECT_TRUE(h.app.Records().empty());
  }
}

// One pass over the fixed prefix list, each tried once at the front of what is left. "panel: ui:
// store: x" loses all three because they stand in list order; "app: app: x" loses one "app: " and
// keeps the other. A prefix outside the list, such as "dnsrelay: ", stays.
TEST(BridgeTest, UserMessageStripsPrefixesInOrderOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app: 账号已被锁定", "账号已被锁定"},
      {"app: core: 内核未运行", "内核未运行"},
      {"core: app: 超时", "app: 超时"},
      {"app: app: x", "app: x"},
      {"store: 写入失败", "写入失败"},
      {"panel: ui: store: x", "x"},
      {"邮箱或密码错误", "邮箱或密码错误"},
      {"dnsrelay: 超时", "dnsrelay: 超时"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UserMessage(base::Error(in)), want) << in;
  EXPECT_EQ(UserMessage(std::optional<base::Error>()), "");
  EXPECT_FALSE(WrapErr(std::nullopt).has_value());
  // The wrapped error keeps no cause, so a sentinel is no longer found.
  auto wrapped = WrapErr(app::ErrAccountLocked());
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->text(), "账号已被锁定");
  EXPECT_FALSE(base::Is(*wrapped, app::ErrAccountLocked()));
}

// Purchase, paying a pending order and resuming an order must treat the payment address alike, so
// every case runs through all three functions.
TEST(BridgeTest, CheckoutOpensThePaymentPage) {
  struct Case {
    std::string pay_url;
    bool have_opener;
    base::Status open_result;
    std::pair<bool, std::string> page;
    std::vector<std::string> opened;
  };
  // An empty address means there is nothing to pay in a browser: the answer holds the trade number
  // alone and the opener is not called. A missing opener gives the page the same answer as one
  // that failed.
  const std::vector<Case> cases = {
      {"", true, base::Ok(), {true, R"({"trade_no":"T100"})"}, {}},
      {"https://pay/x", true, base::Ok(), {true, R"({"trade_no":"T100","pay_url":"https://pay/x"})"},
       {"https://pay/x"}},
      // The order exists either way: a page no browser opened comes back to
      // be copied; an address that is not a web page is refused outright.
      {"https://pay/x", true, base::Fail(base::Error("ui: 打开浏览器失败（代码 2）")),
       {true, R"({"trade_no":"T100","pay_url":"https://pay/x","open_failed":true})"}, {"https://pay/x"}},
      {"javascript:alert(1)", true, base::Ok(), {false, "无法打开支付页面：不支持的链接"}, {}},
      {"https://pay/x", false, base::Ok(),
       {true, R"({"trade_no":"T100","pay_url":"https://pay/x","open_failed":true})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pay_url);
    // Built by hand because a Harness would replace the missing opener with its own, and the last
    // case needs none.
    BridgeOptions opts;
    std::vector<std::string> opened;
    if (c.have_opener) {
      opts.open_url = [&](const std::string& url) {
        opened.push_back(url);
        return c.open_result;
      };
    } else {
      opts.open_url = nullptr;
    }
    base::ManualClock clock;
    FakeApp app;
    FakeWindow window;
    opts.clock = &clock;
    app.purchase.PayURL = c.pay_url;
    Bridge bridge(app, window, opts);
    ASSERT_TRUE(bridge.Install("1"));
    for (const char* name : {"goPurchase", "goPayPending", "goResumeOrder"}) {
      json args = std::string(name) == "goPurchase"     ? json{1, "month_price", 2}
                  : std::string(name) == "goPayPending" ? json{2}
                                                        : json{"T1", 2};
      auto r = window.Call(name, args)->Wait();
      ASSERT_TRUE(r.has_value());
      // Compared as text, not parsed, so the key order trade_no, pay_url, open_failed is fixed as
      // well.
      EXPECT_EQ(*r, c.page) << name;
    }
    std::vector<std::string> want;
    // Each of the three calls opens the address once: a case listing one address expects three
    // entries, and a case listing none expects an empty list.
    for (int i = 0; i < 3; ++i) want.insert(want.end(), c.opened.begin(), c.opened.end());
    EXPECT_EQ(opened, want);
  }
}

TEST(BridgeTest, OpenRefusesOtherSchemesAndLogsThem) {
  logging::CaptureForTest capture;
  Harness h;
  for (const char* url : {"mailto:a@b.c", "file:///etc/passwd", "HTTPS://x", "javascript:1"}) {
    auto r = h.window.Call("goOpenURL", {url})->Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::make_pair(false, std::string("不支持的链接"))) << url;
  }
  EXPECT_TRUE(h.opened.empty());
  EXPECT_TRUE(capture.Contains("拒绝打开非 http(s) 地址"));
  // The refused address itself goes into the log, while the page gets only the short text.
  EXPECT_TRUE(capture.Contains("file:///etc/passwd"));
}

// Follows a report from export to folder: no exporter, a failing exporter, then a successful one
// whose folder is opened afterwards.
TEST(BridgeTest, ExportReportsThePathOrTheReason) {
  {
    Harness h;  // no exporter
    EXPECT_EQ(*h.window.Call("goExportDiagnostics", json::array())->Wait(),
              std::make_pair(false, std::string("诊断日志导出不可用")));
  }
  {
    // "diag: " is not among the prefixes UserMessage removes, so the reason reaches the page
    // unchanged. It comes as a rejection and not as a toast too, or the user would see it twice.
    Harness h({.export_diagnostics = [] {
      return base::Result<std::string>(base::Fail(base::Error("diag: 磁盘已满")));
    }});
    EXPECT_EQ(*h.window.Call("goExportDiagnostics", json::array())->Wait(),
              std::make_pair(false, std::string("diag: 磁盘已满")));
    EXPECT_TRUE(h.window.Toasts().empty());
  }
  {
    // The page keeps the path on screen; the folder opened is the one the
    // report went to, whatever the page might pass.
    std::vector<std::string> folders;
    // Captured by reference, so changing it further down makes the next opening fail.
    base::Status open_result = base::Ok();
    Harness h({.export_diagnostics = [] { return base::Result<std::string>("/home/u/d \"1\".txt"); },
               .open_folder = [&](const std::string& dir) {
                 folders.push_back(dir);
                 return open_result;
               }});
    // Nothing has been exported yet, so there is no folder to open and the opener is not called.
    EXPECT_EQ(*h.window.Call("goOpenDiagnosticsFolder", json::array())->Wait(),
              std::make_pair(false, std::string("无法打开文件夹")));
    auto r = h.window.Call("goExportDiagnostics", json::array())->Wait();
    ASSERT_TRUE(r && r->first);
    // can_open_folder is true because an opener was given; the table's row for the same function
    // has none and expects false. The quotes in the file name show that the path is escaped for
    // JSON.
    EXPECT_EQ(json::parse(r->second), json::parse(R"({"path":"/home/u/d \"1\".txt","can_open_folder":true})"));
    EXPECT_TRUE(h.window.Toasts().empty());
    EXPECT_EQ(*h.window.Call("goOpenDiagnosticsFolder", json::array())->Wait(),
              std::make_pair(true, std::string("null")));
    EXPECT_EQ(*h.window.Call("goOpenDiagnosticsFolder", {"/etc"})->Wait(),
              std::make_pair(false, std::string("参数错误：goOpenDiagnosticsFolder 需要 0 个参数，收到 1 个")));
    open_result = base::Fail(base::Error("ui: 没有文件管理器"));
    // The opener's own reason is replaced by a fixed text that tells the user what to do with the
    // path still on screen.
    EXPECT_EQ(*h.window.Call("goOpenDiagnosticsFolder", json::array())->Wait(),
              std::make_pair(false, std::string("无法打开文件夹，请复制路径后自行打开")));
    // Two entries for four calls: the one that worked and the one whose opener failed. The call
    // before the export and the call with an argument were refused earlier, and "/etc" does not
    // appear.
    EXPECT_EQ(folders, (std::vector<std::string>{"/home/u", "/home/u"}));
  }
}

// A reconnect is one task: the connect starts only after the disconnect has
// returned, under the connect's own limit.
TEST(BridgeTest, ReconnectDisconnectsThenConnects) {
  Harness h;
  auto r = h.window.Call("goReconnect", json::array())->Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::make_pair(true, std::string("null")));
  // The promise resolves before the work is done, so both operations have to be waited for.
  ASSERT_TRUE(h.app.WaitRecords(2));
  auto recs = h.app.Records();
  EXPECT_EQ(recs.at(0).op, "Disconnect");
  EXPECT_EQ(recs.at(1).op, "Connect");
  ASSERT_TRUE(recs.at(1).deadline.has_value());
  // 50 seconds is the limit goConnect has in the table.
  EXPECT_EQ(*recs.at(1).deadline - h.clock.Now(), seconds(50));
}

// Quitting cleans up before it ends the window's loop, so it must not occupy the UI thread. The
// variables the procedure writes are declared before the Harness because a task of the bridge uses
// them by reference.
TEST(BridgeTest, QuitRunsTheQuitProcedureOnATask) {
  std::atomic<int> quits{0};
  std::thread::id where;
  base::Notification quit;
  Harness h({.quit = [&] {
    // Only the first run writes the thread id and notifies; a second run would otherwise write it
    // while the test reads it. The count still shows the repeat.
    if (quits++ == 0) {
      where = std::this_thread::get_id();
      quit.Notify();
    }
  }});
  auto r = h.window.Call("goQuit", json::array())->Wait();
  EXPECT_EQ(*r, std::make_pair(true, std::string("null")));
  // Also makes the thread id safe to read, as it is written before the notification.
  quit.Wait();
  EXPECT_NE(where, h.window.UIThread());
  EXPECT_EQ(quits.load(), 1);
}

// No state reaches the page before goReady; goReady pushes the state current
// at that moment, and later changes follow.
TEST(BridgeTest, StatesWaitForTheReadyPage) {
  Harness h;
  auto unsubscribe = h.bridge->Attach();
  h.app.Publish([](app::State& s) { s.Progress = "正在加载"; });
  h.window.Flush();
  EXPECT_TRUE(h.window.Pushes().empty());
  // A second change before the page is ready: goReady must push this one, not the state first
  // published.
  h.app.Publish([](app::State& s) { s.Progress = "正在登录"; });
  EXPECT_EQ(*h.window.Call("goReady", json::array())->Wait(), std::make_pair(true, std::string("null")));
  h.window.Flush();
  ASSERT_FALSE(h.window.Pushes().empty());
  // These states have no group, so the pushed text is plain app::ToJSON with no "group_rev" in it.
  EXPECT_EQ(h.window.Pushes().back(), StateScript(app::ToJSON(h.app.State())));
  h.app.Publish([](app::State& s) { s.Conn = app::ConnState::Connecting; });
  h.window.Flush();
  EXPECT_EQ(h.window.Pushes().back(), StateScript(app::ToJSON(h.app.State())));
}

// Eight tasks publish at once; whatever order their notifications arrive in,
// the last state the page receives is App's final state.
TEST(BridgeTest, LastPushedStateIsTheCurrentOneUnderConcurrentPublishing) {
  // The fault this looks for depends on thread timing, so one run proves little; each of the 1000
  // runs publishes 24 states from eight threads.
  for (int run = 0; run < 1000; ++run) {
    Harness h;
    auto unsubscribe = h.bridge->Attach();
    h.window.Call("goReady", json::array())->Wait();
    std::vector<std::thread> publishers;
    for (int t = 0; t < 8; ++t) {
      publishers.emplace_back([&h, t] {
        for (int i = 0; i < 3; ++i) {
          h.app.Publish([t, i](app::State& s) {
            // The counter rises with every publish, so an older state pushed last cannot be
            // mistaken for the final one.
            s.TipSeq++;
            s.Tip = std::to_string(t) + "/" + std::to_string(i);
            s.Conn = (t + i) % 2 ? app::ConnState::Connected : app::ConnState::Disconnected;
          });
        }
      });
    }
    for (auto& p : publishers) p.join();
    // After the join no publish is under way, so what remains to be pushed can be drained here.
    // How many pushes arrived is left open; only the last one is compared.
    h.window.Flush();
    auto pushes = h.window.Pushes();
    ASSERT_FALSE(pushes.empty());
    ASSERT_EQ(pushes.back(), StateScript(app::ToJSON(h.app.State()))) << "run " << run;
  }
}

// Each call returns a new object, and the bridge tells groups apart by pointer, so publishing a
// new Group() raises the revision even when its content equals the old one.
std::shared_ptr<const app::GroupView> Group(std::vector<app::NodeView> nodes, std::string now = "A") {
  auto g = std::make_shared<app::GroupView>();
  g->Name = "节点选择";
  g->Now = std::move(now);
  g->Nodes = std::move(nodes);
  return g;
}

// What goNodes answers a page holding one group about another: the delays
// that changed when the list is the same, else the whole group.
TEST(BridgeTest, GroupUpdateSendsOnlyDelaysOfTheSameList) {
  const std::vector<app::NodeView> base = {
      {"A", "Shadowsocks", 0, false}, {"B", "Trojan", 80, true}, {"C", "VMess", 0, false}};
  // Applies the change to a copy, so each case differs from the base list in one respect.
  auto with = [&](auto change) {
    auto nodes = base;
    change(nodes);
    return nodes;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const app::GroupView> held;
    std::shared_ptr<const app::GroupView> now;
    const char* want;  // nullptr: the whole group
  } cases[] = {
      {"nothing changed", Group(base), Group(base), R"([])"},
      {"one result", Group(base), Group(with([](auto& n) { n[2] = {"C", "VMess", 120, true}; })),
       R"([[2,120,1]])"},
      {"a node failed its test", Group(base), Group(with([](auto& n) { n[1] = {"B", "Trojan", 0, false}; })),
       R"([[1,0,0]])"},
      {"another node selected", Group(base), Group(base, "B"), R"([])"},
      {"nothing held", nullptr, Group(base), nullptr},
      {"a node renamed", Group(base), Group(with([](auto& n) { n[1].Name = "B2"; })), nullptr},
      {"a node's type changed", Group(base), Group(with([](auto& n) { n[1].Type = "Hysteria2"; })), nullptr},
      {"a node added", Group(base), Group(with([](auto& n) { n.push_back({"D", "Trojan", 0, false}); })), nullptr},
      {"order changed", Group(base), Group(with([](auto& n) { std::swap(n[0], n[2]); })), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is taken to hold revision 4 and revision 5 is the answer. With no held group the 4
    // has no effect and must not show up as "base".
    json got = json::parse(GroupUpdate(c.held.get(), 4, *c.now, 5));
    EXPECT_EQ(got.at("rev"), 5);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.contains("base"));
      EXPECT_EQ(got.at("group"), json::parse(app::ToJSON(*c.now)));
      continue;
    }
    EXPECT_EQ(got.at("base"), 4);
    EXPECT_EQ(got.at("delays"), json::parse(c.want));
    // Everything about the group except its nodes travels with the delays. That is how a new
    // selection reaches the page even though its delay list is empty.
    json head = json::parse(app::ToJSON(*c.now));
    head.erase("nodes");
    EXPECT_EQ(got.at("group"), head);
  }
  // An offline group built from the cache is not the live one of the same nodes.
  auto offline = std::make_shared<app::GroupView>(*Group(base));
  offline->Offline = true;
  EXPECT_FALSE(json::parse(GroupUpdate(offline.get(), 4, *Group(base), 5)).contains("base"));
}

// Pushes name the group by revision and never carry its nodes; the page asks
// for the group against the revision it holds, and gets only what changed
// since the answer it was last given, or the whole group when it holds
// anything else.
TEST(BridgeTest, PushesNameTheGroupAndGoNodesAnswersAgainstWhatThePageHolds) {
  Harness h;
  auto unsubscribe = h.bridge->Attach();
  h.window.Call("goReady", json::array())->Wait();
  auto last_push = [&] {
    h.window.Flush();
    return h.window.Pushes().back();
  };
  // Asks as a page would. Each answer with a group also changes what the bridge compares the next
  // held revision with, so the order of these calls matters.
  auto nodes = [&](int64_t held) {
    auto r = h.window.Call("goNodes", {held})->Wait();
    EXPECT_TRUE(r->first) << r->second;
    return json::parse(r->second);
  };
  EXPECT_EQ(nodes(0), nullptr) << "no group yet";

  h.app.Publish([](app::State& s) {
    s.Group = Group({{"A", "Shadowsocks", 0, false}, {"B", "Trojan", 0, false}});
  });
  std::string push = last_push();
  EXPECT_EQ(push, StateScript(StateText(h.app.State(), 1)));
  EXPECT_EQ(push.find("Shadowsocks"), std::string::npos) << "the nodes travelled with the state";
  // Changes the tip but keeps the same group pointer, so the revision stays 1.
  h.app.Publish([](app::State& s) { s.Tip = "换个节点试试"; });
  EXPECT_EQ(last_push(), StateScript(StateText(h.app.State(), 1))) << "the same group is the same revision";

  json full = nodes(0);
  EXPECT_EQ(full.at("rev"), 1);
  EXPECT_EQ(full.at("group"), json::parse(app::ToJSON(*h.app.State().Group)));

  h.app.Publish([](app::State& s) { s.Group = Group({{"A", "Shadowsocks", 0, false}, {"B", "Trojan", 95, true}}); });
  EXPECT_EQ(last_push(), StateScript(StateText(h.app.State(), 2)));
  // Revision 1 was the last one answered and only B's delay has changed since, so the answer is a
  // patch: index 1, 95 ms, usable.
  json patch = nodes(1);
  EXPECT_EQ(patch.at("rev"), 2);
  EXPECT_EQ(patch.at("base"), 1);
  EXPECT_EQ(patch.at("delays"), json::parse("[[1,95,1]]"));

  // The page reloaded, or lost an answer: what it names is not what it was given.
  for (int64_t held : {int64_t{0}, int64_t{1}, int64_t{7}}) {
    EXPECT_FALSE(nodes(held).contains("base")) << "held " << held;
  }
  h.app.Publish([](app::State& s) { s.Group = nullptr; });
  EXPECT_EQ(last_push(), StateScript(app::ToJSON(h.app.State())));
  // Without a group the answer is null, even though 2 is the revision last answered.
  EXPECT_EQ(nodes(2), nullptr);
}

// A sign-in that waits for the panel does not hold up the UI thread.
TEST(BridgeTest, SlowSignInLeavesTheUIThreadFree) {
  Harness h;
  h.app.Hold(true);
  auto login = h.window.Call("goLogin", {"a@b.c", "pw"});
  // Makes sure the sign-in is under way before the round trips are timed.
  ASSERT_TRUE(h.app.WaitRecords(1));
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    h.window.Flush();
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Shows that the 20 round trips all took place while the sign-in was still held.
  EXPECT_FALSE(login->Settled());
  h.app.Hold(false);
  EXPECT_EQ(*login->Wait(), std::make_pair(true, std::string("null")));
  std::sort(latencies.begin(), latencies.end());
  // The times are printed for the reader and not checked, so a slow machine cannot fail the test.
  // The median shown is the eleventh of the 20 sorted values.
  std::printf("dispatch round trip during a held sign-in: median %.3f ms, max %.3f ms\n",
              latencies[latencies.size() / 2], latencies.back());
}

TEST(BridgeTest, ShutdownCancelsRunningOperations) {
  // Connect waits for its context: the bridge's shutdown must end it.
  struct Waiting : FakeApp {
    base::Status Connect(const base::Context& c) override {
      c.Wait();
      return base::Fail(*c.Err());
    }
  };
  base::ManualClock clock;
  Waiting app;
  FakeWindow window;
  auto bridge = std::make_unique<Bridge>(app, window, BridgeOptions{.clock = &clock});
  ASSERT_TRUE(bridge->Install("1"));
  EXPECT_EQ(*window.Call("goConnect", json::array())->Wait(), std::make_pair(true, std::string("null")));
  bridge.reset();  // returns only once Connect has seen the cancellation
  // The window outlives the bridge; a late call from the page is refused.
  EXPECT_EQ(*window.Call("goConnect", json::array())->Wait(),
            std::make_pair(false, std::string("程序正在退出")));
}

}  // namespace
}  // namespace velquora::ui
