/*
 * Runs the panel client against an in-process fake panel and checks both what it sends and what it
 * makes of the answers. The fixture starts the panel, adds one account and builds a client on a
 * manual clock, so time-dependent results are exact. A test usually scripts an answer with Respond
 * or Handle, or edits the panel's state with WithState, then calls the client and inspects the
 * result and the recorded requests. Error texts are compared literally because users see them,
 * while the status and detail are read from the payload.
 */
#include "panel/client.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url.h"
#include "fakepanel/fake_panel.h"
#include "logging/logging.h"
#include "support/wait_until.h"

namespace velquora::panel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using fakepanel::FakePanel;
using fakepanel::json;
using httpserver::Response;

constexpr char kAuth[] = "Bearer SECRET-AUTH-7f3a";

// An answer that announces 100 bytes, sends a few and hangs up.
Response BrokenBody(int status) {
  Response resp;
  resp.status = status;
  resp.headers.Set("Content-Length", "100");
  resp.stream = [](httpserver::Writer& w) { w.Write(R"({"data")"); };
  return resp;
}

// Each test gets its own panel, clock and client, so scripted answers and recorded requests do not
// carry over. The user agent is the exception, being process-wide.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = FakePanel::Start();
    ASSERT_TRUE(p) << p.error().text();
    panel_ = std::move(*p);
    client_ = NewClient(panel_->URL());
    // The password and the token contain a space and "&" or "/", so a missing escape would show up
    // in the recorded bodies and queries.
    me_ = panel_->AddAccount({.email = "user@example.com",
                              .password = "pa ss&word",
                              .auth_data = kAuth,
                              .token = "tok en/1"});
  }
  void TearDown() override {
    // Must come before Stop: a stalled handler leaves its loop once it sees this flag, so none is
    // left holding its answer back while the panel shuts down.
    release_ = true;
    panel_->Stop();
  }

  std::unique_ptr<Client> NewClient(const std::string& base) {
    return std::make_unique<Client>(base, ClientOptions{.clock = &clock_});
  }

  // A handler that holds the answer back until the test ends, for
  // cancellation and deadline tests.
  FakePanel::Handler Stall() {
    // Wakes every 20 ms to look at release_, and also gives up when the server itself stops. The
    // answer it finally sends is a valid envelope, so a client that ignored its context would end
    // in success and fail the test.
    return [this](const httpserver::Request& req) {
      while (!release_ && !req.stop->Stopped()) req.stop->Wait(std::chrono::milliseconds(20));
      return FakePanel::Envelope(200, json::object());
    };
  }

  // Lets a test cancel or advance the clock while the request is truly in flight. Without the wait
  // the context could end before sending, which is a different path. The assertion leaves this
  // helper alone, so the calling test continues after a time-out.
  void WaitForRequest(const std::string& path) {
    ASSERT_TRUE(velquora::testing::WaitUntil([&] { return !panel_->RequestsTo(path).empty(); })) << path;
  }

  // When the error carries no payload, this records a failure and returns a static empty Error, so
  // callers can go on reading fields without a null check.
  static const Error& Payload(const base::Error& err) {
    static const Error none{};
    const Error* e = AsError(err);
    EXPECT_NE(e, nullptr) << err.text();
    return e ? *e : none;
  }

  // Moves only when a test advances it. It is declared before client_ and so destroyed after it,
  // which the client needs because it keeps a reference to the clock.
  base::ManualClock clock_;
  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<Client> client_;
  fakepanel::Account me_;
  // Atomic because the test thread sets it while a stalled handler may be reading it.
  std::atomic<bool> release_{false};
};

TEST_F(ClientTest, JoinsBaseURLAndPathWithOneSlash) {
  // Three extra slashes test that the constructor strips them all, not just one; a leftover slash
  // would show in the recorded path as "//api/v1/user/info".
  auto c = NewClient(panel_->URL() + "///");
  EXPECT_EQ(c->BaseURL(), panel_->URL());
  ASSERT_TRUE(c->Account(*ctx_, kAuth));
  auto reqs = panel_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/user/info");
}

TEST_F(ClientTest, UnwrapsEnvelopeInOrderOfChecks) {
  // The rows pin which text wins. A non-empty "message" beats "error", "error" is used when there
  // is no message, and an empty message gives the generic text. A 500 fails even though it carries
  // data, and a 200 fails when its status is "fail" or data is absent. A body that is no JSON, or
  // a balance sent as a string, gives the parse message naming the status and path.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string message;
  } cases[] = {
      {200, R"({"status":"fail","message":"账号已被封禁","data":null})", "application/json",
       "账号已被封禁"},
      {200, R"({"status":"success"})", "application/json", "响应缺少 data 字段"},
      {422, R"({"status":"fail","message":""})", "application/json", "请求失败"},
      {403, R"({"error":"禁止访问"})", "application/json", "禁止访问"},
      {403, R"({"message":"未登录","error":"other"})", "application/json", "未登录"},
      {500, R"({"message":"服务器错误","data":{"email":"x"}})", "application/json", "服务器错误"},
      {502, "<html><body>Bad Gateway</body></html>", "text/html",
       "面板响应无法解析（HTTP 502，/api/v1/user/info）"},
      {200, "", "application/json", "面板响应无法解析（HTTP 200，/api/v1/user/info）"},
      {200, R"({"data":{"balance":"100"}})", "application/json",
       "面板响应无法解析（HTTP 200，/api/v1/user/info）"},
  };
  for (const auto& c : cases) {
    panel_->Respond("GET", "user/info", Response::Text(c.status, c.body, c.content_type));
    auto got = client_->Account(*ctx_, kAuth);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.message) << c.body;
    const Error& e = Payload(got.error());
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.HTTPCode, c.status) << c.body;
    // Just the start is compared, since a parse failure appends more to the detail after the URL.
    EXPECT_THAT(e.Detail, StartsWith("url=" + panel_->URL() + "/api/v1/user/info"));
  }
}

TEST_F(ClientTest, DecodeFailureDetailQuotesAtMost300Bytes) {
  for (size_t n : {300u, 301u}) {
    // The two tags take 6 + 7 = 13 bytes, so n - 13 filler characters make the body exactly n
    // bytes long.
    std::string body = "<html>" + std::string(n - 13, 'x') + "</html>";
    ASSERT_EQ(body.size(), n);
    Response r = Response::Text(502, body, "text/html");
    r.headers.Set("Content-Encoding", "identity");
    panel_->Respond("GET", "user/info", r);
    auto got = client_->Account(*ctx_, kAuth);
    ASSERT_FALSE(got);
    const Error& e = Payload(got.error());
    // This is the boundary: 300 bytes are quoted whole, while 301 bytes are cut to the first 300
    // and marked with an ellipsis. The len= field still gives the full size.
    std::string quoted = n == 300 ? body : body.substr(0, 300) + "…";
    EXPECT_THAT(e.Detail, HasSubstr(" ct=text/html enc=identity len=" + std::to_string(n) + " err="));
    EXPECT_TRUE(e.Detail.ends_with(" body=" + quoted)) << e.Detail;
  }
}

TEST_F(ClientTest, SendsSortedFormAndFixedHeaders) {
  // A blank version must fall back to "unknown", and the padded one that follows must be trimmed
  // before it goes into the header.
  SetClientVersion("  ");
  EXPECT_EQ(CurrentUserAgent(), "Velquora/unknown (Windows)");
  SetClientVersion(" 0.6.4 ");
  ASSERT_TRUE(client_->Login(*ctx_, "user@example.com", "pa ss&word"));
  ASSERT_TRUE(client_->Account(*ctx_, kAuth));

  auto reqs = panel_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& login = reqs[0];
  EXPECT_EQ(login.method, "POST");
  // In the form encoding "@" becomes %40, the space becomes "+" and "&" becomes %26; left raw, the
  // "&" would split the password into two fields.
  EXPECT_EQ(login.body, "email=user%40example.com&password=pa+ss%26word");
  EXPECT_EQ(login.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(login.headers.Get("User-Agent"), "Velquora/0.6.4 (Windows)");
  EXPECT_EQ(login.headers.Get("Accept"), "application/json");
  // Login has no authorization to send yet, so the header must be absent, not present and empty.
  EXPECT_FALSE(login.headers.Has("Authorization"));

  const auto& info = reqs[1];
  EXPECT_EQ(info.method, "GET");
  EXPECT_EQ(info.headers.Get("Authorization"), kAuth);
  EXPECT_FALSE(info.headers.Has("Content-Type"));
  EXPECT_TRUE(info.body.empty());
  // The user agent outlives this test, so it is put back to the default for the tests that run
  // later in the same process.
  SetClientVersion("unknown");
}

TEST_F(ClientTest, PanelDateCorrectsTheClock) {
  // Before the first answer the offset is zero. HTTP dates carry whole seconds, so the exact
  // comparisons below rely on the manual clock standing at a whole second.
  EXPECT_EQ(client_->Now(), clock_.Now());
  panel_->SetDate([this] { return fakepanel::FormatHTTPDate(clock_.Now() + base::seconds(90)); });
  EXPECT_TRUE(client_->Probe(*ctx_));
  EXPECT_EQ(client_->Now(), clock_.Now() + base::seconds(90));

  // No Date header (an empty one reads as absent): the offset stays.
  panel_->SetDate([] { return std::string(); });
  // Moving the local clock shows that an offset is stored and not a fixed panel time: Now()
  // advances by the same 30 s and stays 90 s ahead.
  clock_.Advance(base::seconds(30));
  EXPECT_TRUE(client_->Probe(*ctx_));
  EXPECT_EQ(client_->Now(), clock_.Now() + base::seconds(90));

  // Error answers count too, and the newest answer wins outright.
  panel_->SetDate([this] { return fakepanel::FormatHTTPDate(clock_.Now() - base::seconds(5)); });
  panel_->Respond("GET", "user/info", Response::Text(502, "<html></html>", "text/html"));
  EXPECT_FALSE(client_->Account(*ctx_, kAuth));
  // The offset goes straight from +90 s to -5 s; averaging the two readings would give a different
  // value.
  EXPECT_EQ(client_->Now(), clock_.Now() - base::seconds(5));

  // A subscription host's Date says nothing about the panel.
  panel_->SetDate([this] { return fakepanel::FormatHTTPDate(clock_.Now() + base::hours(5)); });
  ASSERT_TRUE(client_->FetchSubscription(*ctx_, panel_->URL() + "/api/v1/client/subscribe?token=" +
                                                    base::QueryEscape(me_.token)));
  // The download answered with a Date five hours ahead, yet the offset is still the -5 s measured
  // from the panel's last answer.
  EXPECT_EQ(client_->Now(), clock_.Now() - base::seconds(5));
}

TEST_F(ClientTest, CancellationAndDeadlineHaveTheirOwnMessages) {
  panel_->Handle("GET", "user/info", Stall());

  auto cancel_ctx = base::Context::WithCancel(ctx_);
  // The call blocks until the handler answers or the context ends, so it runs on a second thread
  // while this one cancels it.
  auto canceled = std::async(std::launch::async, [&] { return client_->Account(*cancel_ctx, kAuth); });
  WaitForRequest("user/info");
  cancel_ctx->Cancel();
  auto got = canceled.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "请求已取消");
  EXPECT_EQ(Payload(got.error()).HTTPCode, 0);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled()));

  // Needed because WaitForRequest is satisfied by a recorded request to the path; the one from the
  // canceled call would let the clock advance before the second call has been sent.
  panel_->ClearRequests();
  auto deadline_ctx = base::Context::WithTimeout(ctx_, base::seconds(20), clock_);
  auto expired = std::async(std::launch::async, [&] { return client_->Account(*deadline_ctx, kAuth); });
  WaitForRequest("user/info");
  // Advancing by exactly the timeout reaches the deadline at once, with no real waiting.
  clock_.Advance(base::seconds(20));
  got = expired.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "连接超时，请检查网络后重试");

  // A context that is already done never reaches the panel as success.
  auto done = base::Context::WithCancel(ctx_);
  done->Cancel();
  got = client_->Account(*done, kAuth);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "请求已取消");
}

TEST_F(ClientTest, TransportFailuresMapToFourMessages) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // and the general network message applies. No answer arrived, hence status 0.
  auto refused = NewClient("http://127.0.0.1:1")->Account(*ctx_, kAuth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "网络连接失败，请检查网络后重试");
  EXPECT_EQ(Payload(refused.error()).HTTPCode, 0);

  // Cancellation and time-out are each tried in two forms, as a transport error with a kind and as
  // a wrapped context error, and both forms must give the same text. A plain error without either
  // falls through to the general message.
  struct Case {
    base::Error cause;
    const char* message;
  } cases[] = {
      {base::Error("x").WithPayload(net::TransportError{net::ErrorKind::kCanceled}), "请求已取消"},
      {base::Errorf("wrapped: {}", base::Canceled()), "请求已取消"},
      {base::Error("x").WithPayload(net::TransportError{net::ErrorKind::kTimeout}),
       "连接超时，请检查网络后重试"},
      {base::Errorf("wrapped: {}", base::DeadlineExceeded()), "连接超时，请检查网络后重试"},
      {base::Error("x").WithPayload(net::TransportError{net::ErrorKind::kNameResolution}),
       "域名解析失败，服务器可能已更换地址"},
      {base::Error("connection reset"), "网络连接失败，请检查网络后重试"},
  };
  for (const auto& c : cases) {
    base::Error e = WrapTransportError(c.cause);
    EXPECT_EQ(e.text(), c.message) << c.cause.text();
    // The original text survives in the detail, so the friendly message does not hide the cause.
    EXPECT_EQ(Payload(e).Detail, c.cause.text());
  }
}

TEST_F(ClientTest, ProbeNeedsA2xxEnvelopeWithData) {
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {200, R"({"data":null,"message":"x"})", false},
      {200, "", false},
      {200, "<html>ok</html>", false},
      {200, R"({"data":{}})", true},
      {200, R"({"data":0})", true},
      {503, R"({"data":{}})", false},
  };
  for (const auto& c : cases) {
    panel_->Respond("GET", "guest/comm/config", Response::JSON(c.status, c.body));
    EXPECT_EQ(client_->Probe(*ctx_), c.want) << c.status << " " << c.body;
  }
  // A refused connection also comes back as plain false.
  EXPECT_FALSE(NewClient("http://127.0.0.1:1")->Probe(*ctx_));
}

TEST_F(ClientTest, LoginChecksBothCredentials) {
  auto ok = client_->Login(*ctx_, "user@example.com", "pa ss&word");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->AuthData, kAuth);
  EXPECT_EQ(ok->Token, "tok en/1");

  auto wrong = client_->Login(*ctx_, "user@example.com", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "邮箱或密码错误");
  // This refusal comes from the panel and keeps its 400, unlike the incomplete answers below,
  // which the client rejects itself after a 200.
  EXPECT_EQ(Payload(wrong.error()).HTTPCode, 400);

  // A missing key and an empty string are treated alike: the second and third rows give the same
  // message.
  struct Case {
    json data;
    const char* message;
  } cases[] = {
      {{{"auth_data", "a"}, {"token", ""}}, "登录响应缺少订阅 token"},
      {{{"auth_data", ""}, {"token", "t"}}, "登录响应缺少 auth_data"},
      {{{"token", "t"}}, "登录响应缺少 auth_data"},
  };
  for (const auto& c : cases) {
    panel_->Respond("POST", "passport/auth/login", FakePanel::Envelope(200, c.data));
    auto got = client_->Login(*ctx_, "user@example.com", "pa ss&word");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.message);
    // Status 0 marks a fault found in the content of a successful answer.
    EXPECT_EQ(Payload(got.error()).HTTPCode, 0);
  }
}

TEST_F(ClientTest, RegisterSendsOptionalCodesOnlyWhenGiven) {
  ASSERT_TRUE(client_->SendEmailVerify(*ctx_, "new@example.com"));
  auto reg = client_->Register(*ctx_, "new@example.com", "pw", "123456", "");
  ASSERT_TRUE(reg) << reg.error().text();
  auto sent = panel_->RequestsTo("passport/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  // The empty invite code leaves no trace in the body, and the keys are sorted: email, email_code,
  // password.
  EXPECT_EQ(sent[0].body, "email=new%40example.com&email_code=123456&password=pw");

  // The returned authorisation works for the new account.
  auto info = client_->Account(*ctx_, reg->AuthData);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "new@example.com");

  // The fake panel refuses this registration, which does not matter here: the call is made to
  // record a body with an invite code and no email code.
  ASSERT_FALSE(client_->Register(*ctx_, "other@example.com", "pw", "", "INV"));
  sent = panel_->RequestsTo("passport/auth/register");
  EXPECT_EQ(sent[1].body, "email=other%40example.com&invite_code=INV&password=pw");
}

TEST_F(ClientTest, ResetAndVerifyNeedData) {
  ASSERT_TRUE(client_->ForgetPassword(*ctx_, "user@example.com", "123456", "newpw"));
  // Logging in with the new password proves that the reset reached the account and was not just
  // acknowledged.
  EXPECT_TRUE(client_->Login(*ctx_, "user@example.com", "newpw"));

  panel_->Respond("POST", "passport/comm/sendEmailVerify",
                  Response::JSON(200, R"({"message":"发送频繁","data":null})"));
  // The answer is a 200, but its data is null, so the call fails and passes the panel's message
  // on.
  auto got = client_->SendEmailVerify(*ctx_, "user@example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "发送频繁");
}

TEST_F(ClientTest, AccountAndSubscriptionFromTheModel) {
  // The values are chosen to be awkward: the banned flag is the string "1" and the plan id is 0,
  // so a client testing either one naively for truth or type would get it wrong.
  panel_->WithState([](fakepanel::State& s) {
    s.plans = json::array({{{"id", 7}, {"name", "X"}, {"month_price", 1000}}});
    s.accounts[0].plan_id = 0;  // a plan id of 0 still means a plan
    s.accounts[0].banned = "1";
    s.accounts[0].balance_cents = 1234;
    s.accounts[0].upload = 1;
    s.accounts[0].download = 2;
    s.accounts[0].transfer_enable = 3;
    s.accounts[0].expired_at = 1800000000;
  });
  auto info = client_->Account(*ctx_, kAuth);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->HasPlan);
  EXPECT_TRUE(info->Banned);
  EXPECT_EQ(info->BalanceCents, 1234);

  // plan_id 0 with no matching plan object: the model sends plan null.
  auto sub = client_->Subscription(*ctx_, kAuth);
  ASSERT_TRUE(sub) << sub.error().text();
  // The address is handed over as the panel sent it, with the space and slash of the token
  // unescaped.
  EXPECT_EQ(sub->SubscribeURL, panel_->URL() + "/api/v1/client/subscribe?token=tok en/1");
  EXPECT_EQ(sub->UploadBytes, 1);
  EXPECT_EQ(sub->DownloadBytes, 2);
  EXPECT_EQ(sub->TotalBytes, 3);
  EXPECT_EQ(sub->ExpiredAt, 1800000000);

  panel_->Respond("GET", "user/getSubscribe",
                  FakePanel::Envelope(200, {{"plan_id", 0}, {"plan", {{"id", 7}, {"name", "X"}}}}));
  sub = client_->Subscription(*ctx_, kAuth);
  ASSERT_TRUE(sub);
  // plan_id is 0 here while the plan object says 7, and the object's id is the one reported. The
  // answer has no expired_at, so the expiry is absent, not zero.
  EXPECT_EQ(sub->PlanID, 7);
  EXPECT_EQ(sub->PlanName, "X");
  EXPECT_FALSE(sub->ExpiredAt);

  auto denied = client_->Account(*ctx_, "Bearer other");
  ASSERT_FALSE(denied);
  EXPECT_EQ(Payload(denied.error()).HTTPCode, 403);
}

// Covers the good answer, a blank download address and a failed request. The last two both return
// nothing, so the log text is what tells them apart.
TEST_F(ClientTest, AppVersionIsAbsentUnlessBothFieldsAreSet) {
  logging::CaptureForTest logs;
  auto v = client_->AppVersion(*ctx_, "a b&c");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, "0.6.4");
  auto sent = panel_->RequestsTo("client/app/getVersion");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_query, "token=a+b%26c");
  // The token in the query is the sole credential for this endpoint.
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));

  panel_->Respond("GET", "client/app/getVersion",
                  FakePanel::Envelope(200, {{"windows_version", " 1.0 "}, {"windows_download_url", "  "}}));
  // The version " 1.0 " is usable, but the address is two spaces and trims to nothing, so the pair
  // is dropped.
  EXPECT_FALSE(client_->AppVersion(*ctx_, "t"));
  EXPECT_TRUE(logs.Contains("面板未配置 Windows 版本信息"));

  panel_->Respond("GET", "client/app/getVersion", Response::Text(500, "oops"));
  EXPECT_FALSE(client_->AppVersion(*ctx_, "t"));
  EXPECT_TRUE(logs.Contains("版本信息不可用"));
}

// Plans as a panel sends them: loosely typed, with hidden and unsorted ones.
json ShopPlans() {
  return json::parse(R"([
    {"id":1,"name":"A","sort":3,"month_price":1000,"year_price":2499.5,"onetime_price":0,
     "reset_price":null,"transfer_enable":100},
    {"id":2,"name":"B","sort":null,"month_price":500},
    {"id":3,"name":"C","sort":1,"show":1,"sell":"0","quarter_price":3000},
    {"id":4,"name":"D","sort":3,"show":true},
    {"id":5,"name":"Hidden","sort":0,"show":"0","month_price":100}])");
}

TEST_F(ClientTest, PlansAreFilteredSortedAndPriced) {
  // The sort values are 3, null, 1, 3 and 0, the last on a hidden plan. A and B carry no "show"
  // key at all and must still be listed.
  panel_->WithState([](fakepanel::State& s) { s.plans = ShopPlans(); });
  auto plans = client_->Plans(*ctx_, kAuth);
  ASSERT_TRUE(plans) << plans.error().text();
  std::vector<std::string> names;
  for (const auto& p : *plans) names.push_back(p.Name);
  // C leads with 1, A and D tie at 3 and keep the panel's order, and B with its null comes last.
  // Hidden would have been first with 0 but is filtered out.
  EXPECT_THAT(names, ElementsAre("C", "A", "D", "B"));
  const auto& a = (*plans)[1];
  EXPECT_EQ(a.Prices.at(BillingCycle::Month), 1000);
  // The price 2499.5 is rounded to 2500, not cut to 2499.
  EXPECT_EQ(a.Prices.at(BillingCycle::Year), 2500);
  // A one-time price of 0 and a null reset price are not offered as cycles.
  EXPECT_THAT(a.Cycles, ElementsAre(BillingCycle::Month, BillingCycle::Year));
  // The panel counts traffic in units of 2^30 bytes, so 100 becomes 107374182400.
  EXPECT_EQ(a.TrafficBytes, int64_t{100} << 30);
  EXPECT_FALSE((*plans)[0].Sell);

  // Fetching by id skips the filter that the list applies, so a hidden plan can still be read.
  auto hidden = client_->Plan(*ctx_, kAuth, 5);
  ASSERT_TRUE(hidden) << hidden.error().text();
  EXPECT_EQ(hidden->Name, "Hidden");
  EXPECT_EQ(panel_->RequestsTo("user/plan/fetch").back().raw_query, "id=5");

  // An answer without an id is valid JSON with data, so the envelope check passes and the plan
  // check has to reject it. The detail names the id that was asked for.
  panel_->Respond("GET", "user/plan/fetch", FakePanel::Envelope(200, {{"name", "no id"}}));
  auto incomplete = client_->Plan(*ctx_, kAuth, 9);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "套餐信息不完整");
  EXPECT_EQ(Payload(incomplete.error()).Detail, "id=9");
}

TEST_F(ClientTest, PaymentMethodsWithoutIDAreDropped) {
  panel_->WithState([](fakepanel::State& s) {
    s.payment_methods = json::parse(R"([{"id":1,"name":"支付宝","payment":"AlipayF2F",
        "handling_fee_percent":"1.5"},{"name":"broken"},{"id":3,"name":"USDT","payment":"Crypto"}])");
  });
  auto methods = client_->PaymentMethods(*ctx_, kAuth);
  ASSERT_TRUE(methods);
  // The entry without an id is skipped and the rest kept; one bad entry does not fail the list. A
  // fee percentage sent as a string is accepted too.
  ASSERT_EQ(methods->size(), 2u);
  EXPECT_EQ((*methods)[0].Provider, "AlipayF2F");
  EXPECT_EQ((*methods)[1].ID, 3);
}

TEST_F(ClientTest, OrderLifecycleAgainstTheModel) {
  panel_->WithState([](fakepanel::State& s) {
    s.plans = ShopPlans();
    // The balance of 600 lies between the two monthly prices used below: plan 1 costs 1000 and
    // needs a payment page, while plan 2 costs 500 and is covered.
    s.accounts[0].balance_cents = 600;
  });
  auto trade = client_->CreateOrder(*ctx_, kAuth, 1, BillingCycle::Month, "");
  ASSERT_TRUE(trade) << trade.error().text();
  // The empty coupon is left out of the body, and the cycle is sent under its price field name.
  EXPECT_EQ(panel_->RequestsTo("user/order/save")[0].body, "period=month_price&plan_id=1");

  auto url = client_->Checkout(*ctx_, kAuth, *trade, 2);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url, "https://pay.example.invalid/pay?trade_no=" + *trade);
  EXPECT_EQ(panel_->RequestsTo("user/order/checkout")[0].body, "method=2&trade_no=" + *trade);

  auto status = client_->OrderStatus(*ctx_, kAuth, *trade);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, OrderStatus::Pending);
  ASSERT_TRUE(client_->CancelOrder(*ctx_, kAuth, *trade));
  EXPECT_EQ(client_->OrderStatus(*ctx_, kAuth, *trade).value(), OrderStatus::Canceled);

  // Cheap enough for the balance: paid without a payment page.
  auto cheap = client_->CreateOrder(*ctx_, kAuth, 2, BillingCycle::Month, "");
  ASSERT_TRUE(cheap);
  url = client_->Checkout(*ctx_, kAuth, *cheap, 1);
  ASSERT_TRUE(url) << url.error().text();
  // An empty address is a success that means nothing is left to pay, so callers must not try to
  // open it.
  EXPECT_EQ(*url, "");
  EXPECT_TRUE(Paid(client_->OrderStatus(*ctx_, kAuth, *cheap).value()));

  auto orders = client_->Orders(*ctx_, kAuth);
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 2u);
  // The model lists the newest order first, so the cheap order precedes the canceled one.
  EXPECT_EQ((*orders)[0].TradeNo, *cheap);
  EXPECT_EQ((*orders)[0].PlanName, "B");
  EXPECT_EQ((*orders)[1].Status, OrderStatus::Canceled);

  // A paid order cannot be canceled; the panel's message comes through.
  auto refused = client_->CancelOrder(*ctx_, kAuth, *cheap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "只能对待支付的订单进行操作");
  EXPECT_EQ(Payload(refused.error()).HTTPCode, 400);
}

TEST_F(ClientTest, CheckoutAnswers) {
  // The data decides before the status does: a non-empty string is the payment address even on a
  // 500, and true means already paid. False and an empty string are failures with a fixed text.
  // Without usable data the panel's message or error text is shown, and a body that is no JSON has
  // a text of its own.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> url;  // nullopt: failure with `message`
    std::string message;
  } cases[] = {
      {200, R"({"data":true})", "", ""},
      {200, R"({"data":"https://pay/1"})", "https://pay/1", ""},
      {500, R"({"data":"https://pay/2"})", "https://pay/2", ""},
      {200, R"({"data":false})", std::nullopt, "发起支付失败"},
      {200, R"({"data":""})", std::nullopt, "发起支付失败"},
      {400, R"({"message":"余额不足"})", std::nullopt, "余额不足"},
      {400, R"({"error":"订单已关闭"})", std::nullopt, "订单已关闭"},
      {502, "<html>bad</html>", std::nullopt, "支付响应无法解析"},
  };
  for (const auto& c : cases) {
    panel_->Respond("POST", "user/order/checkout", Response::JSON(c.status, c.body));
    auto got = client_->Checkout(*ctx_, kAuth, "T1", 1);
    if (c.url) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(*got, *c.url);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.message);
      EXPECT_EQ(Payload(got.error()).HTTPCode, 0) << "checkout never reports a status";
      // The body alone goes into the detail, so the status must be looked for elsewhere.
      EXPECT_EQ(Payload(got.error()).Detail, "body=" + c.body);
    }
  }
}

TEST_F(ClientTest, CancelOrderJudgesByStatusAlone) {
  // A 200 succeeds even when its body says "fail" or is no JSON. On other statuses just the
  // "message" field is shown; an answer with "error" alone, or an HTML page, gets the fixed text.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> message;  // nullopt: success
  } cases[] = {
      {200, R"({"status":"fail","message":"取消失败","data":false})", std::nullopt},
      {200, "not json at all", std::nullopt},
      {400, R"({"message":"订单已支付"})", "订单已支付"},
      {400, R"({"error":"x"})", "订单无法取消，可能已支付或已失效"},
      {500, "<html>" + std::string(300, 'y') + "</html>", "订单无法取消，可能已支付或已失效"},
  };
  for (const auto& c : cases) {
    panel_->Respond("POST", "user/order/cancel", Response::JSON(c.status, c.body));
    auto got = client_->CancelOrder(*ctx_, kAuth, "T1");
    if (!c.message) {
      EXPECT_TRUE(got) << c.body;
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), *c.message);
    const Error& e = Payload(got.error());
    EXPECT_EQ(e.HTTPCode, c.status);
    // Cancel quotes at most 200 bytes, fewer than the 300 of a parse failure. The HTML row is 6 +
    // 300 + 7 = 313 bytes long and so is cut.
    std::string quoted = c.body.size() > 200 ? c.body.substr(0, 200) + "…" : c.body;
    EXPECT_EQ(e.Detail, "url=" + panel_->URL() + "/api/v1/user/order/cancel body=" + quoted);
  }
}

TEST_F(ClientTest, BodyThatBreaksOffIsAReadFailureWithTheStatus) {
  // The two statuses must behave alike: even a 200 is a failure when its body cannot be read to
  // the end, and the status is kept in both cases.
  for (int status : {200, 502}) {
    SCOPED_TRACE(status);
    panel_->Respond("GET", "user/info", BrokenBody(status));
    auto got = client_->Account(*ctx_, kAuth);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith("读取响应失败: "));
    // The cause alone: the URL belongs in Detail, not in the message.
    EXPECT_THAT(got.error().text(), ::testing::Not(HasSubstr(panel_->URL())));
    const Error& e = Payload(got.error());
    EXPECT_EQ(e.HTTPCode, status);
    EXPECT_EQ(e.Detail, "url=" + panel_->URL() + "/api/v1/user/info");
  }
  // Canceling is judged by the status alone, even when the body breaks off.
  panel_->Respond("POST", "user/order/cancel", BrokenBody(200));
  EXPECT_TRUE(client_->CancelOrder(*ctx_, kAuth, "T1"));
  panel_->Respond("POST", "user/order/cancel", BrokenBody(400));
  auto refused = client_->CancelOrder(*ctx_, kAuth, "T1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Payload(refused.error()).HTTPCode, 400);
}

TEST_F(ClientTest, OrdersKeepsEveryOrderInPanelOrder) {
  json orders = json::array();
  // The index drives each field at its own rhythm, so the list mixes known and unknown cycles,
  // statuses and plans. Order 4, for example, has the cycle "weird", status 4 and a plan.
  for (int i = 0; i < 35; ++i) {
    orders.push_back({{"trade_no", "T" + std::to_string(i)},
                      {"period", i % 2 ? "year_price" : "weird"},
                      {"status", i % 5},
                      {"total_amount", 100 * i},
                      {"created_at", 1700000000 + i},
                      {"plan", i % 3 ? json{{"name", "P"}} : json(nullptr)}});
  }
  panel_->Respond("GET", "user/order/fetch", FakePanel::Envelope(200, orders));
  auto got = client_->Orders(*ctx_, kAuth);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 35u);
  for (int i = 0; i < 35; ++i) {
    const Order& o = (*got)[i];
    EXPECT_EQ(o.TradeNo, "T" + std::to_string(i));
    // Statuses 0 to 3 map straight onto the enum in this data, and 4 becomes Unknown instead of
    // being cast blindly.
    EXPECT_EQ(o.Status, i % 5 == 4 ? OrderStatus::Unknown : static_cast<OrderStatus>(i % 5));
    EXPECT_EQ(o.Cycle.empty(), i % 2 == 0);
    // Each third order, beginning with the first, has a null plan and gets the placeholder name; a
    // missing plan does not drop the order.
    EXPECT_EQ(o.PlanName, i % 3 ? "P" : "未知套餐");
    EXPECT_EQ(o.AmountCents, 100 * i);
  }
}

TEST_F(ClientTest, OrderStatusOutsideTheKnownRangeIsUnknown) {
  panel_->Respond("GET", "user/order/check", FakePanel::Envelope(200, 7));
  auto got = client_->OrderStatus(*ctx_, kAuth, "a&b c");
  ASSERT_TRUE(got);
  // An unfamiliar number is a successful answer with the value Unknown, whereas a panel refusal,
  // tested next, is an error.
  EXPECT_EQ(*got, OrderStatus::Unknown);
  // Unescaped, the "&" in this trade number would end the parameter early and the panel would look
  // up "a".
  EXPECT_EQ(panel_->RequestsTo("user/order/check")[0].raw_query, "trade_no=a%26b+c");

  panel_->Respond("GET", "user/order/check", FakePanel::Failure(400, "订单不存在"));
  got = client_->OrderStatus(*ctx_, kAuth, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "订单不存在");
}

TEST_F(ClientTest, GiftCards) {
  panel_->WithState([](fakepanel::State& s) {
    s.gift_cards["GOOD"] = {.message = "", .add_balance_cents = 500};
    s.gift_cards["USED"] = {.can_redeem = false, .reason = "兑换码已使用"};
  });
  auto check = client_->GiftCardCheck(*ctx_, kAuth, "GOOD");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->CanRedeem);
  check = client_->GiftCardCheck(*ctx_, kAuth, "USED");
  // A card that cannot be redeemed is still a successful check; the refusal is in CanRedeem and
  // Reason, not in the error.
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->CanRedeem);
  EXPECT_EQ(check->Reason, "兑换码已使用");

  auto redeemed = client_->GiftCardRedeem(*ctx_, kAuth, "GOOD");
  ASSERT_TRUE(redeemed) << redeemed.error().text();
  // The card's message is empty, so the client supplies a default text. The balance of 500 read
  // afterwards shows that the redemption took effect.
  EXPECT_EQ(*redeemed, "兑换成功");
  EXPECT_EQ(client_->Account(*ctx_, kAuth)->BalanceCents, 500);

  panel_->Respond("POST", "user/gift-card/check",
                  FakePanel::Envelope(200, {{"can_redeem", "false"}, {"reason", "过期"}}));
  check = client_->GiftCardCheck(*ctx_, kAuth, "X");
  ASSERT_TRUE(check);
  // The flag arrives as the string "false", which must read as false although it is not empty.
  EXPECT_FALSE(check->CanRedeem);
  panel_->Respond("POST", "user/gift-card/redeem",
                  FakePanel::Envelope(200, {{"message", "已到账 5 元"}, {"template_name", "t"}}));
  EXPECT_EQ(client_->GiftCardRedeem(*ctx_, kAuth, "X").value(), "已到账 5 元");
}

class FetchSubscriptionTest : public ClientTest {
 protected:
  std::string ProfileURL(const std::string& query) {
    return panel_->URL() + "/api/v1/client/subscribe?" + query;
  }
};

TEST_F(FetchSubscriptionTest, ReplacesFlagAndSendsOnlyTheUserAgent) {
  panel_->WithState([](fakepanel::State& s) {
    // The blank lines and indentation around the profile must survive, since the content is
    // compared byte for byte; the interval header, in contrast, is trimmed before it is parsed.
    s.profile = "\n  proxies: []\n\n";
    s.profile_userinfo = "upload=1; download=2; total=3; expire=0";
    s.profile_interval = " 24 ";
  });
  auto got = client_->FetchSubscription(
      *ctx_, ProfileURL("token=" + base::QueryEscape(me_.token) + "&flag=clash&flag=v2&a=1"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Content, "\n  proxies: []\n\n");
  EXPECT_EQ(got->UpdateIntervalHours, 24);
  // An expire value of 0 means no expiry and becomes an absent value, not the year 1970.
  EXPECT_EQ(got->UserInfo, (SubscriptionUserInfo{1, 2, 3, std::nullopt}));

  auto sent = panel_->RequestsTo("client/subscribe");
  ASSERT_EQ(sent.size(), 1u);
  // Both old flag values are replaced by a single flag=meta, the other parameters are kept, and
  // the query is written in sorted key order.
  EXPECT_EQ(sent[0].raw_query, "a=1&flag=meta&token=tok+en%2F1");
  EXPECT_EQ(sent[0].headers.Get("User-Agent"), CurrentUserAgent());
  EXPECT_FALSE(sent[0].headers.Has("Accept"));
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
}

// The message is logged and shown: it names the URL without its token.
TEST_F(FetchSubscriptionTest, RejectsURLsWithoutSchemeOrHostBeforeAnyRequest) {
  // Covers a missing scheme, a missing host and a space in the host. The credential is masked in
  // the query and also as a path segment, even though none of these addresses can be parsed, while
  // harmless parts such as flag=meta stay readable.
  struct {
    std::string bad, want;
  } cases[] = {
      {"example.com/api/v1/client/subscribe?token=Zq81xK0p",
       "订阅地址无法解析: example.com/api/v1/client/subscribe?token=<凭据>"},
      {"/api/v1/client/subscribe?token=Zq81xK0p&flag=meta",
       "订阅地址无法解析: /api/v1/client/subscribe?token=<凭据>&flag=meta"},
      {"http:///path", "订阅地址无法解析: http:///path"},
      {"http://exa mple.com/s/0f9e8d7c6b5a49382716", "订阅地址无法解析: http://exa mple.com/s/<凭据>"},
  };
  for (const auto& c : cases) {
    auto got = client_->FetchSubscription(*ctx_, c.bad);
    ASSERT_FALSE(got) << c.bad;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(Payload(got.error()).HTTPCode, 0);
  }
  // A bad address must be turned down before sending, so the panel has recorded nothing.
  EXPECT_TRUE(panel_->Requests().empty());
}

TEST_F(FetchSubscriptionTest, StatusBlankBodyAndSizeLimit) {
  const std::string path = "/sub";
  const std::string url = panel_->URL() + path + "?token=x";

  panel_->Respond("GET", path, FakePanel::Failure(403, "expired"));
  auto got = client_->FetchSubscription(*ctx_, url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "拉取订阅失败: HTTP 403");
  EXPECT_EQ(Payload(got.error()).HTTPCode, 403);
  // The detail shows the address as requested, with flag=meta already added and the token masked.
  EXPECT_EQ(Payload(got.error()).Detail, "url=" + panel_->URL() + path + "?flag=meta&token=<凭据>");

  // The body has bytes but nothing except white space, which counts as empty; the status stays 200
  // because the exchange itself worked.
  panel_->Respond("GET", path, Response::Text(200, "  \n\r\n\t "));
  got = client_->FetchSubscription(*ctx_, url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "订阅内容为空");
  EXPECT_EQ(Payload(got.error()).HTTPCode, 200);

  std::string huge(40 << 20, 'a');
  panel_->Respond("GET", path, Response::Text(200, huge));
  got = client_->FetchSubscription(*ctx_, url);
  ASSERT_TRUE(got) << got.error().text();
  // The body is 40 MiB and the result 32 MiB, or 33554432 bytes: an oversized profile is cut at
  // the limit and returned as a success. Missing user info and interval headers give an absent
  // value and 0.
  EXPECT_EQ(got->Content.size(), size_t{32} << 20);
  EXPECT_FALSE(got->UserInfo);
  EXPECT_EQ(got->UpdateIntervalHours, 0);
}

TEST_F(FetchSubscriptionTest, BodyThatBreaksOffAndRedirects) {
  const std::string url = panel_->URL() + "/old?token=x";
  const std::string final_url = panel_->URL() + "/sub?flag=meta&token=x";
  const std::string final_redacted = panel_->URL() + "/sub?flag=meta&token=<凭据>";
  // The client asks for /old and is sent on to /sub, so an error that still named the first
  // address would fail the detail checks below.
  panel_->Respond("GET", "/old", Response::Redirect(302, final_url));
  struct Case {
    std::string name;
    Response answer;
    std::string want_prefix;
    int want_code;
    std::string want_detail;
  };
  // After a 200 the broken body is the failure itself, and its detail is empty. After a 502 the
  // status is reported and the broken body does not matter.
  std::vector<Case> cases = {
      {"body breaks off after 200", BrokenBody(200), "读取订阅内容失败: ", 200, ""},
      {"body breaks off after 502", BrokenBody(502), "拉取订阅失败: HTTP 502", 502,
       "url=" + final_redacted},
      {"status names the URL that answered", FakePanel::Failure(403, "expired"),
       "拉取订阅失败: HTTP 403", 403, "url=" + final_redacted},
      {"blank body names the URL that answered", Response::Text(200, " \n"), "订阅内容为空", 200,
       "url=" + final_redacted},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_->Respond("GET", "/sub", std::move(c.answer));
    auto got = client_->FetchSubscription(*ctx_, url);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith(c.want_prefix));
    // The message may be shown and logged, so not even a masked token parameter belongs in it; the
    // address goes into the detail.
    EXPECT_THAT(got.error().text(), ::testing::Not(HasSubstr("token=")));
    EXPECT_EQ(Payload(got.error()).HTTPCode, c.want_code);
    EXPECT_EQ(Payload(got.error()).Detail, c.want_detail);
  }
}

TEST_F(ClientTest, SecretsNeverReachTheLog) {
  logging::CaptureForTest logs;
  // The panel puts the credential into an error body, so a client that logged the body it received
  // would be caught. The calls that follow take the ordinary, refused and unreadable paths with
  // real credentials.
  panel_->Respond("GET", "client/app/getVersion", Response::Text(500, kAuth));
  (void)client_->Login(*ctx_, "user@example.com", "pa ss&word");
  (void)client_->Account(*ctx_, kAuth);
  (void)client_->AppVersion(*ctx_, me_.token);
  (void)NewClient("http://127.0.0.1:1")->Account(*ctx_, kAuth);
  panel_->Respond("GET", "user/info", Response::Text(502, "<html>", "text/html"));
  (void)client_->Account(*ctx_, kAuth);
  // Guards against an empty pass: with no captured lines the checks below would succeed without
  // proving anything.
  EXPECT_FALSE(logs.Lines().empty());
  // Fragments are searched for as well as whole values, so a credential that was logged shortened
  // or partly escaped can still be found.
  for (const auto& secret : {std::string(kAuth), std::string("SECRET-AUTH"), std::string("pa ss"),
                             me_.token}) {
    EXPECT_FALSE(logs.Contains(secret)) << secret;
  }
}

}  // namespace
}  // namespace velquora::panel
