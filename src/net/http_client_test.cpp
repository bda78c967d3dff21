/*
 * Drives the portable HTTP client against servers on loopback and checks what the caller got back
 * together with what the servers saw: request lines, headers, bodies and connection counts. The
 * parameterised suites build their clients through one fixture that pairs the client with the
 * backend under test; two plain tests put a scripted backend underneath instead. Handlers run on
 * other threads than the test, so state crosses over through latches, locks, or variables read
 * only after the response is in. Where time matters, a manual clock is advanced by hand, and only
 * after the request is known to have reached the phase in question.
 */
#include "net/http_client.h"

#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/notification.h"
#include "httpserver/http_server.h"
#include "net/http_backend.h"
#include "net/http_client_test_peers.h"
#include "platform/tcp.h"
#include "support/cannot_run.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velquora::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace hs = httpserver;
using testpeers::HTTP2Server;
using testpeers::PoisonedProxyEnvironment;
using testpeers::SilentListener;

// A failed start is recorded as a test failure with the error's text and yields null. EXPECT is
// used because gtest's ASSERT macros return without a value and so do not compile in a function
// that returns one.
std::unique_ptr<hs::Server> Serve(hs::Handler h, hs::Options o = {}) {
  auto s = hs::Server::Start(std::move(o), std::move(h));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Puts what the server saw into a single comparable string: a GET of /target without a body gives
// "GET /target body=". The two request headers travel back under X-Seen names, so a test can check
// them on the client's side; one that was not sent reads as empty there.
hs::Response Echo(const hs::Request& r) {
  hs::Response resp = hs::Response::Text(200, r.method + " " + r.target + " body=" + r.body);
  resp.headers.Set("X-Seen-Content-Type", r.headers.Get("Content-Type"));
  resp.headers.Set("X-Seen-Authorization", r.headers.Get("Authorization"));
  return resp;
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Blocks the calling thread under the background context, for tests in which neither a cancel nor
// a deadline plays a part.
base::Result<Response> Do(HTTPClient& c, const Request& r) {
  return c.Do(*base::Context::Background(), r);
}

// The contract every backend keeps under the portable client: each test runs
// once per backend of this platform, so a new backend gets the suite as is.
struct BackendCase {
  std::string name;
  // A factory rather than an instance: each client takes over a backend of its own, built from
  // that client's options.
  std::function<std::unique_ptr<Backend>(const ClientOptions&)> make;
  // gtest finds this by argument-dependent lookup and prints the name in failure messages instead
  // of the object's raw bytes.
  friend void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }
};

// The aliases that follow share this one fixture class but give each group of tests a suite name
// of its own, so that a group can be filtered and instantiated separately.
class HTTPClientTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  std::unique_ptr<HTTPClient> NewClient(const ClientOptions& o = {}) {
    // The same options go to both halves, since the backend and the portable client each act on
    // their own part of them. The net:: prefix is needed because this member function hides the
    // free function of the same name.
    return net::NewClient(o, GetParam().make(o));
  }
};
using HTTPClientTimeoutTest = HTTPClientTest;
using HTTPClientCancelTest = HTTPClientTest;
using HTTPClientTLSTest = HTTPClientTest;
using HTTPClientProxyTest = HTTPClientTest;
using HTTPClientHTTP2Test = HTTPClientTest;
using HTTPClientBodyTest = HTTPClientTest;

TEST_P(HTTPClientTest, SendsRequestAndReadsResponse) {
  auto server = Serve([](const hs::Request& r) {
    hs::Response resp = Echo(r);
    // The two spellings must be treated as one header: both values are expected back, in this
    // order, under a third spelling.
    resp.headers.Add("X-Multi", "a");
    resp.headers.Add("x-multi", "b");
    return resp;
  });
  auto client = NewClient({});
  Request req;
  // The backend compares methods with upper-case names and sends others as they stand, so the
  // client has to upper-case this one first; the echo below is expected to begin with POST.
  req.method = "post";
  // The percent escapes must reach the server untouched, neither decoded nor escaped a second
  // time, as the echoed target shows.
  req.url = server->URL() + "/api/v1/login?x=%E4%B8%AD";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("User-Agent", "Velquora/test");
  req.body = "email=a%40b.c";
  auto resp = Do(*client, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->protocol, "HTTP/1.1");
  EXPECT_EQ(resp->body, "POST /api/v1/login?x=%E4%B8%AD body=email=a%40b.c");
  EXPECT_EQ(resp->headers.Get("x-seen-content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(resp->headers.Get("CONTENT-LENGTH"), std::to_string(resp->body.size()));
  EXPECT_THAT(resp->headers.Values("X-MULTI"), ::testing::ElementsAre("a", "b"));
  EXPECT_FALSE(resp->body_truncated);
  EXPECT_EQ(resp->final_url, req.url);
}

TEST_P(HTTPClientTest, SendsOnlyTheCallersHeaders) {
  hs::Headers seen;
  auto server = Serve([&](const hs::Request& r) {
    // Written on the server's side and read by the test only after Do has returned, by which time
    // the handler is finished.
    seen = r.headers;
    return hs::Response::Text(200, "");
  });
  auto client = NewClient({});
  Request req;
  req.method = "POST";
  req.url = server->URL() + "/";
  req.body = std::string(5000, 'x');  // large enough for an Expect: 100-continue
  req.headers.Add("X-Tag", "one");
  req.headers.Add("X-Tag", "two");
  ASSERT_TRUE(Do(*client, req).has_value());
  EXPECT_THAT(seen.Values("X-Tag"), ::testing::ElementsAre("one", "two"));
  EXPECT_FALSE(seen.Has("Accept"));
  EXPECT_FALSE(seen.Has("Content-Type"));
  EXPECT_FALSE(seen.Has("Expect"));
  EXPECT_FALSE(seen.Has("Accept-Encoding"));
  // The body's size is announced up front, so it goes out as one plain body and not in chunks.
  EXPECT_EQ(seen.Get("Content-Length"), "5000");
}

// Errors are kept for exchanges that broke down. A complete answer is a result whatever its
// status, and its body stays readable for the caller.
TEST_P(HTTPClientTest, NonSuccessStatusIsNotAnError) {
  auto server = Serve([](const hs::Request&) { return hs::Response::JSON(503, R"({"message":"busy"})"); });
  auto client = NewClient({});
  auto resp = Do(*client, Get(server->URL() + "/"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, R"({"message":"busy"})");
}

TEST_P(HTTPClientTest, KeepAliveReusesUpToTheIdleLimit) {
  struct Case {
    std::string name;
    bool keep_alive;
    int max_idle;
    uint64_t want_after_sequential;  // connections after 3 sequential requests
    uint64_t want_after_bursts;      // ... plus two bursts of 4 concurrent ones
  };
  // In the last two rows no connection outlives its request: 3 sequential requests open 3, and two
  // bursts of 4 open 8 more, 11 in all. Only the first row depends on the idle limit.
  std::vector<Case> cases = {
      {"keep-alive", true, 2, 1, 1 + 3 + 2},
      {"keep-alive off", false, 2, 3, 3 + 8},
      {"no idle connections kept", true, 0, 3, 3 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds each request until four are in flight, so a burst
    // really needs four connections at once.
    std::mutex mu;
    std::condition_variable cv;
    // Not reset between bursts: it stands at 4 after the first and at 8 after the second, hence
    // the test for a multiple of four. A burst starts only after all futures of the previous one
    // are collected, so its first increment cannot trap a handler that is still waiting.
    int waiting = 0;
    auto server = Serve([&](const hs::Request& r) {
      if (r.path == "/burst") {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        // The limit keeps a client that sends fewer than four requests at once from hanging the
        // test. The handler then answers anyway, and the checks on the results and counts decide.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting % 4 == 0; });
      }
      return hs::Response::Text(200, "ok");
    });
    ClientOptions o;
    o.keep_alive = c.keep_alive;
    o.max_idle_per_host = c.max_idle;
    auto client = NewClient(o);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Do(*client, Get(server->URL() + "/seq")).has_value());
    EXPECT_EQ(server->ConnectionsAccepted(), c.want_after_sequential);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::future<bool>> f;
      for (int i = 0; i < 4; ++i) {
        // The async policy matters: deferred tasks would run one after another inside get(), and
        // four requests would never be in flight together.
        f.push_back(std::async(std::launch::async, [&] {
          auto r = Do(*client, Get(server->URL() + "/burst"));
          return r.has_value() && r->status == 200;
        }));
      }
      for (auto& x : f) EXPECT_TRUE(x.get());
    }
    // With keep-alive: 1 kept from the sequence, the first burst opens 3
    // more and keeps 2; the second reuses those 2 and opens 2.
    EXPECT_EQ(server->ConnectionsAccepted(), c.want_after_bursts);
  }
}

TEST_P(HTTPClientTest, ReadsBodyThroughLimitAndDrainsOrDropsTheRest) {
  struct Case {
    std::string name;
    size_t size;
    bool chunked;
    // The most body bytes handed to the caller; what lies beyond is cut off and marked as
    // truncated.
    size_t limit;
    // How many bytes past the limit may be read and thrown away to bring the connection to a
    // reusable state.
    size_t drain;
    bool want_truncated;
    bool want_reuse;
  };
  // With 150 bytes and a limit of 100, the 50 left over fit a drain of 100: truncated, but the
  // connection is kept. With 1 MiB, 1048476 bytes are left against a drain of 1000, so the
  // connection is dropped. A body of exactly 100 bytes does not count as truncated, while a limit
  // of zero gives an empty, truncated body.
  std::vector<Case> cases = {
      {"exactly the limit", 100, false, 100, 10, false, true},
      {"over the limit, drained", 150, false, 100, 100, true, true},
      {"over the limit, drained, chunked", 150, true, 100, 100, true, true},
      {"too much to drain", 1 << 20, false, 100, 1000, true, false},
      {"too much to drain, chunked", 1 << 20, true, 100, 1000, true, false},
      {"limit zero", 10, false, 0, 100, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload;
    // A repeating alphabet instead of one letter, so that a lost or shifted piece shows up in the
    // comparison with the prefix.
    for (size_t i = 0; i < c.size; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    auto server = Serve([&](const hs::Request& r) {
      if (r.path == "/small") return hs::Response::Text(200, "small");
      hs::Response resp;
      // The chunked rows leave the length out, so the client cannot tell in advance whether the
      // rest is small enough to drain; it finds out by reading.
      if (!c.chunked) resp.headers.Set("Content-Length", std::to_string(payload.size()));
      resp.stream = [&](hs::Writer& w) {
        for (size_t off = 0; off < payload.size(); off += 4096) {
          // In the rows that are not drained the client hangs up early, and a failed write is what
          // ends this loop.
          if (!w.Write(std::string_view(payload).substr(off, 4096))) return;
        }
      };
      return resp;
    });
    auto client = NewClient({});
    Request req = Get(server->URL() + "/big");
    req.body_limit = c.limit;
    req.drain_limit = c.drain;
    auto resp = Do(*client, req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->body, payload.substr(0, c.limit));
    EXPECT_EQ(resp->body_truncated, c.want_truncated);
    ASSERT_TRUE(Do(*client, Get(server->URL() + "/small")).has_value());
    // Reuse is visible only from the server's side: one accepted connection means that /small ran
    // on the one /big had used, two mean that it had been dropped.
    EXPECT_EQ(server->ConnectionsAccepted(), c.want_reuse ? 1u : 2u);
  }
}

TEST_P(HTTPClientTest, FollowsRedirectsAsBrowsersDo) {
  struct Case {
    int code;
    std::string method;
    std::string want_final;  // what the target saw
  };
  // 301, 302 and 303 turn a POST into a GET without a body, and 303 does so to a PUT as well; 307
  // and 308 repeat method and body. HEAD stays HEAD across a 302, so its row expects no text: an
  // answer to HEAD has no body.
  std::vector<Case> cases = {
      {301, "POST", "GET /target body="},
      {302, "POST", "GET /target body="},
      {303, "POST", "GET /target body="},
      {303, "PUT", "GET /target body="},
      {302, "HEAD", ""},
      {307, "POST", "POST /target body=payload"},
      {308, "PUT", "PUT /target body=payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.method);
    std::string target_ctype;
    auto server = Serve([&](const hs::Request& r) {
      if (r.path == "/start") return hs::Response::Redirect(c.code, "/target");
      target_ctype = r.headers.Get("Content-Type");
      return Echo(r);
    });
    auto client = NewClient({});
    Request req;
    req.method = c.method;
    req.url = server->URL() + "/start";
    // Set for the HEAD row too; the libcurl backend sends no body with that method.
    req.body = "payload";
    req.headers.Set("Content-Type", "text/plain");
    auto resp = Do(*client, req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_final);
    EXPECT_EQ(resp->final_url, server->URL() + "/target");
    bool body_kept = c.code == 307 || c.code == 308;
    // Content-Type describes the body, so it has to vanish together with it and stay when the body
    // is repeated.
    EXPECT_EQ(target_ctype, body_kept ? "text/plain" : "");
  }
}

TEST_P(HTTPClientTest, ResolvesLocationsAgainstTheAnsweringURL) {
  struct Case {
    std::string location;
    std::string want_target;  // what the second hop asked for
  };
  // Relative paths start from /a/b/, the directory of the answering URL. "./../../../top" climbs
  // once more than there are levels and stops at the root, giving /top. A bare query keeps the
  // path and replaces only the query: /a/b/start?q=2.
  std::vector<Case> cases = {
      {"next", "/a/b/next"},
      {"../up?x=1", "/a/up?x=1"},
      {"./../../../top", "/top"},
      {"?q=2", "/a/b/start?q=2"},
      {"/abs/./p/../q/", "/abs/q/"},
      {"//HOSTPORT/net/path", "/net/path"},
      {"http://HOSTPORT/x/./y/../z", "/x/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    std::string location;
    auto server = Serve([&](const hs::Request& r) {
      // The query is part of the test because the "?q=2" row leads back to the same path. On the
      // path alone, that second hop would be redirected again, over and over.
      if (r.path == "/a/b/start" && r.raw_query == "from=1") return hs::Response::Redirect(302, location);
      return hs::Response::Text(200, r.target);
    });
    // Filled in after the server has started, since the absolute forms need its port. The handler
    // holds the string by reference and sees this value, because no request has been sent yet.
    location = c.location;
    if (auto at = location.find("HOSTPORT"); at != std::string::npos)
      location.replace(at, 8, server->HostPort());
    // The temporary client lives to the end of this full expression, so it outlasts the call that
    // uses it.
    auto resp = Do(*NewClient(), Get(server->URL() + "/a/b/start?from=1"));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->body, c.want_target);
    EXPECT_EQ(resp->final_url, server->URL() + c.want_target);
  }
}

TEST_P(HTTPClientTest, RedirectLimitsAndCredentials) {
  auto server = Serve([](const hs::Request& r) {
    if (r.path == "/loop") return hs::Response::Redirect(302, "/loop");
    // Keeps the port from the Host header and changes only the name, so the second hop arrives at
    // this same server under a different origin.
    if (r.path == "/away")
      return hs::Response::Redirect(302, "http://other.test:" + r.host.substr(r.host.rfind(':') + 1) + "/echo");
    if (r.path == "/home") return hs::Response::Redirect(302, "/echo");
    return Echo(r);
  });
  ClientOptions o;
  o.max_redirects = 3;
  // A resolve entry is host, port and address joined by colons. It sends other.test to loopback
  // without any name lookup.
  o.resolve = {"other.test:" + std::to_string(server->port()) + ":127.0.0.1"};
  auto client = NewClient(o);

  auto loop = Do(*client, Get(server->URL() + "/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().text(), "Get \"" + server->URL() + "/loop\": stopped after 3 redirects");
  EXPECT_EQ(Classify(loop.error()), ErrorKind::Other);
  // The first request plus three followed redirects make four; the redirect in the fourth answer
  // is the one refused.
  EXPECT_EQ(server->Log().size(), 4u);

  Request same = Get(server->URL() + "/home");
  same.headers.Set("Authorization", "Bearer secret");
  auto kept = Do(*client, same);
  ASSERT_TRUE(kept.has_value());
  // The target has the same scheme, host and port, so the header goes along.
  EXPECT_EQ(kept->headers.Get("X-Seen-Authorization"), "Bearer secret");

  Request away = Get(server->URL() + "/away");
  away.headers.Set("Authorization", "Bearer secret");
  auto moved = Do(*client, away);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->final_url, "http://other.test:" + std::to_string(server->port()) + "/echo");
  // The same process answered, but under another host name, and that is enough for the header to
  // be left out.
  EXPECT_EQ(moved->headers.Get("X-Seen-Authorization"), "");

  ClientOptions none;
  // Zero means "do not follow", not "fail at the first one": the redirect itself comes back as an
  // ordinary response with its Location.
  none.max_redirects = 0;
  auto raw = Do(*NewClient(none), Get(server->URL() + "/loop"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->headers.Get("location"), "/loop");
}

// What a loopback listener received: every request with the headers that
// carry credentials and its body.
struct Received {
  std::string target;
  std::string authorization;
  std::string cookie;
  std::string body;
};

// Collects requests from the handlers' threads under a lock. Got returns a copy, so a test can
// look at the list while a server is still running.
class Recorder {
 public:
  hs::Response Take(const hs::Request& r) {
    std::lock_guard lock(mu_);
    got_.push_back({r.target, r.headers.Get("Authorization"), r.headers.Get("Cookie"), r.body});
    return hs::Response::Text(200, "ok");
  }
  std::vector<Received> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Received> got_;
};

// Credentials and bodies stay with their origin. The other origin is the
// same address on another port: only the host name matched before, so the
// session value followed a change of port (or of scheme).
TEST_P(HTTPClientTest, RedirectsKeepCredentialsAndBodiesAtTheirOrigin) {
  struct Case {
    std::string name;
    int code;
    std::string method;
    bool auth;           // the request carries Authorization and Cookie
    bool body;           // the request carries a sign-in form
    bool to_other;       // the redirect names the other origin
    bool want_followed;  // false: refused before anything is sent there
    Received want_seen;  // what the redirect's target received
  };
  const std::string form = "email=a%40b.co&password=hunter2";
  // To another origin, 307 and 308 are refused as soon as there are credentials or a body, since
  // they ask for the request to be repeated as it was. 301 and 302 are followed with the
  // credentials removed, and a POST loses its body by becoming a GET. So a GET with a session
  // passes a 301 without its session, but is refused at a 308.
  std::vector<Case> cases = {
      {"same origin 307 keeps credentials and body", 307, "POST", true, true, false, true,
       {"/to", "Bearer s3ss", "sid=1", form}},
      {"same origin 302 keeps credentials", 302, "GET", true, false, false, true,
       {"/to", "Bearer s3ss", "sid=1", ""}},
      {"307 sign-in form to another origin", 307, "POST", false, true, true, false, {}},
      {"308 with a session to another origin", 308, "GET", true, false, true, false, {}},
      {"307 without credentials or body", 307, "GET", false, false, true, true, {"/to", "", "", ""}},
      {"302 POST to another origin: a bare GET", 302, "POST", true, true, true, true,
       {"/to", "", "", ""}},
      {"301 GET to another port loses the session", 301, "GET", true, false, true, true,
       {"/to", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder home_seen, other_seen;
    auto other = Serve([&](const hs::Request& r) { return other_seen.Take(r); });
    const std::string other_url = other->URL();
    // Declared before it is assigned because its own handler needs its URL. The handler runs only
    // once a request arrives, and by then the pointer is set.
    std::unique_ptr<hs::Server> home;
    home = Serve([&](const hs::Request& r) {
      if (r.path == "/from")
        return hs::Response::Redirect(c.code, (c.to_other ? other_url : home->URL()) + "/to");
      return home_seen.Take(r);
    });
    Request req;
    req.method = c.method;
    req.url = home->URL() + "/from";
    if (c.auth) {
      req.headers.Set("Authorization", "Bearer s3ss");
      req.headers.Set("Cookie", "sid=1");
    }
    if (c.body) {
      req.body = form;
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    auto resp = Do(*NewClient(), req);
    // Looks at the server the redirect pointed to. The request to /from is answered before it
    // reaches a recorder, so it does not count among the home server's entries.
    std::vector<Received> seen = c.to_other ? other_seen.Got() : home_seen.Got();
    if (!c.want_followed) {
      ASSERT_FALSE(resp.has_value());
      // The client words its refusals in Chinese; this fragment means "refused".
      EXPECT_THAT(resp.error().text(), HasSubstr("已拒绝"));
      EXPECT_THAT(resp.error().text(), HasSubstr(other_url.substr(0, other_url.size())));
      EXPECT_EQ(Classify(resp.error()), ErrorKind::Other);
      // The refusal has to come before the second exchange: an error reported after the form had
      // been sent would be too late.
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.want_seen.target);
    EXPECT_EQ(seen[0].authorization, c.want_seen.authorization);
    EXPECT_EQ(seen[0].cookie, c.want_seen.cookie);
    EXPECT_EQ(seen[0].body, c.want_seen.body);
  }
}

// Once a request has left its origin, a later hop back does not bring the
// credentials back (the other origin chose where it went).
TEST_P(HTTPClientTest, CredentialsDoNotReturnAfterLeavingTheOrigin) {
  // The route is home /from, other /away, home /back. The last hop is at the original origin
  // again, so comparing it with the first URL alone would wrongly restore the header.
  Recorder home_seen;
  std::string home_url;
  auto other = Serve([&](const hs::Request&) { return hs::Response::Redirect(302, home_url + "/back"); });
  auto home = Serve([&](const hs::Request& r) {
    if (r.path == "/from") return hs::Response::Redirect(302, other->URL() + "/away");
    return home_seen.Take(r);
  });
  // The other server's handler reads this by reference, so it must be filled in before the request
  // starts.
  home_url = home->URL();
  Request req = Get(home->URL() + "/from");
  req.headers.Set("Authorization", "Bearer s3ss");
  auto resp = Do(*NewClient(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  auto seen = home_seen.Got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/back");
  EXPECT_EQ(seen[0].authorization, "");
}

// Error texts built from a URL never carry its token or user info.
TEST_P(HTTPClientTest, ErrorTextsHideTokensInTheURL) {
  testing::RefusedPort refused;
  // A refused port makes the request fail, so that the URL ends up in an error text. It carries a
  // secret in two places, the user info and the query.
  auto dead = "http://bob:S3cretPw@" + refused.Address() +
              "/api/v1/client/subscribe?token=Zq81xK0pW3mN7&flag=meta";
  auto r = Do(*NewClient(), Get(dead));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), Not(HasSubstr("Zq81xK0pW3mN7")));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("S3cretPw")));
  // Only the token's value is replaced, by a placeholder that means "credential". The path and the
  // other parameters stay, so the message still tells which request failed.
  EXPECT_THAT(r.error().text(), HasSubstr("/api/v1/client/subscribe?token=<凭据>&flag=meta"));
}

TEST_P(HTTPClientTest, ClassifiesTransportFailures) {
  auto client = NewClient({});
  testing::RefusedPort dead;
  auto refused = Do(*client, Get("http://" + dead.Address() + "/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Classify(refused.error()), ErrorKind::Other);
  // The system's text begins with a capital; the libcurl backend takes it from the saved errno and
  // lowers the first letter.
  EXPECT_THAT(refused.error().text(), HasSubstr("connection refused"));
  EXPECT_THAT(refused.error().text(), StartsWith("Get \"http://127.0.0.1:"));
  ASSERT_NE(refused.error().As<TransportError>(), nullptr);
  EXPECT_EQ(refused.error().As<TransportError>()->status, 0) << "no answer arrived";

  // A label longer than 63 bytes fails inside the resolver library before
  // any query leaves the machine.
  std::string host(70, 'a');
  auto unresolved = Do(*client, Get("http://" + host + ".test/"));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(Classify(unresolved.error()), ErrorKind::NameResolution);

  // The libcurl backend allows http and https only. Any other scheme is an ordinary failure, not a
  // kind of its own.
  auto bad_scheme = Do(*client, Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad_scheme.has_value());
  EXPECT_EQ(Classify(bad_scheme.error()), ErrorKind::Other);

  // An error without a TransportError payload can still be classified, and counts as Other.
  EXPECT_EQ(Classify(base::Error("not from the client")), ErrorKind::Other);
}

TEST_P(HTTPClientBodyTest, BodyThatBreaksOffKeepsTheStatus) {
  // The server sends its head and four of the hundred bytes it announced,
  // then hangs up.
  auto server = Serve([](const hs::Request& r) {
    if (r.path == "/fine") return hs::Response::Text(200, "fine");
    hs::Response resp;
    resp.status = r.path == "/bad-gateway" ? 502 : 200;
    resp.headers.Set("Content-Length", "100");
    resp.stream = [](hs::Writer& w) { w.Write("half"); };
    return resp;
  });
  struct Case {
    std::string path;
    int want_status;
  };
  auto client = NewClient();
  for (const auto& c : std::vector<Case>{{"/ok", 200}, {"/bad-gateway", 502}}) {
    SCOPED_TRACE(c.path);
    const std::string url = server->URL() + c.path;
    auto r = Do(*client, Get(url));
    ASSERT_FALSE(r.has_value());
    const auto* t = r.error().As<TransportError>();
    ASSERT_NE(t, nullptr);
    // The status had arrived before the body broke off, so the error carries it and the caller can
    // tell a 502 from a 200 that was cut short.
    EXPECT_EQ(t->status, c.want_status);
    EXPECT_EQ(t->kind, ErrorKind::Other);
    EXPECT_EQ(t->url, url);
    EXPECT_THAT(r.error().text(), StartsWith("Get \"" + url + "\": "));
    // The cause alone, for messages that must not repeat the URL.
    EXPECT_EQ("Get \"" + url + "\": " + FailureCause(r.error()), r.error().text());
    // The broken connection is not kept: the next request opens a new one.
    auto fine = Do(*client, Get(server->URL() + "/fine"));
    ASSERT_TRUE(fine.has_value()) << fine.error().text();
    EXPECT_EQ(fine->body, "fine");
    auto log = server->Log();
    ASSERT_GE(log.size(), 2u);
    // The last two log entries are the broken request and /fine; different connection ids prove
    // that the second did not run on the first one's connection.
    EXPECT_NE(log[log.size() - 2].connection_id, log.back().connection_id);
  }
}

// A backend that plays a script against the client, for the client's own
// rules where a real backend cannot be made to hit them reliably.
class ScriptedBackend : public Backend {
 public:
  using Script = std::function<base::Status(ExchangeObserver&)>;
  explicit ScriptedBackend(Script s) : script_(std::move(s)) {}
  // Runs the script inside Do, on the caller's thread. The script reports to the observer as a
  // backend would, and the status it returns becomes the result of the exchange.
  base::Status Run(const base::Context&, const Exchange&, ExchangeObserver& o) override {
    return script_(o);
  }

 private:
  Script script_;
};

// The downgrade rule is the portable client's, so it holds over any
// backend, also where no TLS test server runs: an https answer that points
// at http ends the request with the one exchange made.
TEST(PortableClientTest, RefusesARedirectFromHTTPSToHTTPOverAnyBackend) {
  class Redirecting : public Backend {
   public:
    // Holds a reference because the client takes ownership of the backend; the list stays with the
    // test, which reads it afterwards.
    explicit Redirecting(std::vector<std::string>& urls) : urls_(urls) {}
    base::Status Run(const base::Context&, const Exchange& ex, ExchangeObserver& o) override {
      urls_.push_back(ex.url);
      // The marks come in the order in which a real https exchange reports them: connected,
      // secured, sent, then the head.
      o.OnConnected();
      o.OnSecured();
      o.OnRequestSent();
      Headers h;
      h.Set("Location", "http://panel.test/sub");
      o.OnResponse(302, "HTTP/1.1", h);
      // The exchange itself succeeds, so the error the test expects can only come from the
      // client's handling of the Location.
      return base::Ok();
    }

   private:
    std::vector<std::string>& urls_;
  };
  std::vector<std::string> urls;
  auto client = net::NewClient({}, std::make_unique<Redirecting>(urls));
  auto r = Do(*client, Get("https://panel.test/from"));
  ASSERT_FALSE(r.has_value());
  // The message says that the server wanted to go from encrypted https to unencrypted http and was
  // refused. It names the target's origin with the default port 80 filled in, although the
  // Location had none, and leaves out the path.
  EXPECT_EQ(r.error().text(),
            "Get \"https://panel.test/from\": 服务器要求从加密的 https 跳转到不加密的 http 地址"
            "（http://panel.test:80），已拒绝");
  EXPECT_EQ(urls, std::vector<std::string>{"https://panel.test/from"});
}

TEST(PortableClientTest, FailuresAfterTheHeadKeepTheStatus) {
  // The scripts capture this variable by reference, and the loop puts a fresh context into it for
  // each case. Otherwise the first case's cancel would end the later ones before they began.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto head = [](ExchangeObserver& o) {
    o.OnConnected();
    o.OnRequestSent();
    o.OnResponse(206, "HTTP/1.1", {});
  };
  // The payload has no status set, as a backend would report a broken connection. The client has
  // to add the 206 if a head was seen, and leave 0 if not.
  const auto reset = base::Error("connection reset").WithPayload(TransportError{});
  struct Case {
    std::string name;
    ScriptedBackend::Script script;
    ErrorKind want_kind;
    int want_status;
    std::string want_cause;
  };
  std::vector<Case> cases = {
      {"canceled between body pieces, backend then ends cleanly",
       [&](ExchangeObserver& o) {
         head(o);
         EXPECT_TRUE(o.OnBody("first"));
         ctx->Cancel();
         // The client checks the context on each piece of body, so the first piece after the
         // cancel is turned down. The script then returns Ok, and Do must still report the cancel
         // instead of a short but successful body.
         EXPECT_FALSE(o.OnBody("second")) << "a done request takes no more body";
         return base::Ok();
       },
       ErrorKind::Canceled, 206, "context canceled"},
      {"backend fails mid-body",
       [&](ExchangeObserver& o) {
         head(o);
         EXPECT_TRUE(o.OnBody("first"));
         return base::Status(base::Fail(reset));
       },
       ErrorKind::Other, 206, "connection reset"},
      {"backend fails before any answer",
       [&](ExchangeObserver& o) {
         o.OnConnected();
         return base::Status(base::Fail(reset));
       },
       ErrorKind::Other, 0, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx = base::Context::WithCancel(base::Context::Background());
    auto client = NewClient({}, std::make_unique<ScriptedBackend>(c.script));
    auto r = client->Do(*ctx, Get("http://panel.test/x"));
    ASSERT_FALSE(r.has_value());
    const auto* t = r.error().As<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, c.want_kind);
    EXPECT_EQ(t->status, c.want_status);
    EXPECT_EQ(r.error().text(), "Get \"http://panel.test/x\": " + c.want_cause);
  }
}

// Starts Do on another thread.
std::future<base::Result<Response>> DoAsync(HTTPClient& c, base::ContextPtr ctx, Request r) {
  return std::async(std::launch::async, [&c, ctx, r] { return c.Do(*ctx, r); });
}

// A real-time limit that only matters when the client under test hangs.
base::ContextPtr Backstop() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
}

// Test latches wait at most this long for the other side.
constexpr std::chrono::seconds kLatchLimit(10);

// A server certificate, where the test server can speak TLS; elsewhere the
// fixture stays empty and ServerOptions() serves plain HTTP.
struct TLSFixture {
  testing::TempDir dir;
  hs::TestCertificate cert;
  // The names are those the certificate is valid for. A failed generation is recorded as a test
  // failure and leaves the file paths empty.
  TLSFixture(std::vector<std::string> names = {"127.0.0.1", "localhost"}) {
    if (!hs::TLSAvailable()) return;
    auto c = hs::GenerateTestCertificate(dir.path(), names);
    EXPECT_TRUE(c.has_value());
    if (c) cert = *c;
  }
  hs::Options ServerOptions() const {
    hs::Options o;
    if (!hs::TLSAvailable()) return o;
    o.cert_file = cert.cert_file.string();
    o.key_file = cert.key_file.string();
    return o;
  }
};

TEST_P(HTTPClientTimeoutTest, EachTimeoutEndsItsOwnPhase) {
  // The stage at which the other side stops answering: before TCP is up, before TLS is up, before
  // the head, or in the middle of the body.
  enum class Phase { Connect, TLS, Headers, Body };
  struct Case {
    std::string name;
    Phase phase;
    std::string want;
    std::string method = "GET";
  };
  std::vector<Case> cases = {
      {"connect", Phase::Connect, "connect timeout"},
      {"tls handshake", Phase::TLS, "TLS handshake timeout"},
      {"response headers", Phase::Headers, "timeout awaiting response headers"},
      {"response headers after a posted body", Phase::Headers, "timeout awaiting response headers", "POST"},
      {"whole request", Phase::Body, "request timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this one row by continue; GTEST_SKIP would return from the test and drop the
    // remaining rows as well.
    if (c.phase == Phase::TLS && testpeers::RunsUnderWine()) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": Wine's WinHTTP reports the TCP connection only after the TLS handshake\n";
      continue;
    }
    base::Notification in_handler;
    // For the connect case the queue is made as short as possible and then filled, so a further
    // connection does not complete. With room for 16, TCP connects, but nobody answers the
    // handshake.
    SilentListener silent(c.phase == Phase::Connect ? 0 : 16);
    if (c.phase == Phase::Connect) silent.FillBacklog();
    auto server = Serve([&](const hs::Request& r) {
      hs::Response resp;
      if (c.phase == Phase::Headers) {
        in_handler.Notify();
        // Holds back the whole response, so the client has sent everything and waits for a head
        // that does not come.
        r.stop->Wait();
        return resp;
      }
      resp.stream = [&](hs::Writer& w) {
        w.Write("first");
        in_handler.Notify();
        // The head and one piece are out, and the body is then kept open. That leaves the limit on
        // the whole request as the one that can still end it.
        while (w.Pause(std::chrono::milliseconds(1000))) {
        }
      };
      return resp;
    });
    base::ManualClock clock;
    ClientOptions o;
    o.clock = &clock;
    const base::Duration limit = std::chrono::seconds(10);
    std::string url;
    // Each case sets one limit only and picks the server that stalls in that phase, so the
    // expected text shows which limit fired.
    switch (c.phase) {
      case Phase::Connect: o.connect_timeout = limit; url = silent.URL(); break;
      case Phase::TLS: o.tls_handshake_timeout = limit; url = silent.URL("https"); break;
      case Phase::Headers: o.response_header_timeout = limit; url = server->URL() + "/"; break;
      case Phase::Body: o.request_timeout = limit; url = server->URL() + "/"; break;
    }
    auto client = NewClient(o);
    Request req = Get(url);
    req.method = c.method;
    // 256 KiB do not fit a single small write. The libcurl backend reports the request as sent
    // once the uploaded count reaches this size, and only then is the wait for headers at hand.
    if (c.method == "POST") req.body = std::string(256 << 10, 'p');
    auto result = DoAsync(*client, Backstop(), req);
    // Confirms that the request has reached the handler. The connect and TLS cases never get that
    // far and rely on the timer alone.
    if (c.phase == Phase::Headers || c.phase == Phase::Body) {
      ASSERT_TRUE(in_handler.WaitFor(kLatchLimit));
    }
    // A timer set after the clock has moved would count from the later time and miss this limit,
    // so the clock must not be advanced before one is waiting.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Goes to 9.999 of the 10 seconds. The 100 milliseconds of real time that follow give a timer
    // that fires too early the chance to show itself; the last millisecond then reaches the limit
    // exactly.
    clock.Advance(limit - std::chrono::milliseconds(1));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "fired before its time";
    clock.Advance(std::chrono::milliseconds(1));
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Classify(r.error()), ErrorKind::Timeout);
    EXPECT_EQ(r.error().text(), (c.method == "POST" ? "Post \"" : "Get \"") + url + "\": " + c.want);
    // The client's own limits have the kind Timeout but do not match the context's sentinel, so a
    // caller can tell them from a deadline it set itself.
    EXPECT_FALSE(base::Is(r.error(), base::DeadlineExceeded()));
  }
}

TEST_P(HTTPClientTimeoutTest, PhaseTimeoutsStopOnceTheirPhaseIsOver) {
  TLSFixture tls;
  base::Notification first_chunk, finish;
  auto server = Serve(
      [&](const hs::Request&) {
        hs::Response resp;
        resp.stream = [&](hs::Writer& w) {
          w.Write("first,");
          first_chunk.Notify();
          // Keeps the body unfinished while the test moves the clock, and gives up after the latch
          // limit if the test has already failed.
          finish.WaitFor(kLatchLimit);
          w.Write("last");
        };
        return resp;
      },
      tls.ServerOptions());
  base::ManualClock clock;
  ClientOptions o;
  o.clock = &clock;
  o.ca_file = tls.cert.cert_file.string();
  o.connect_timeout = o.tls_handshake_timeout = o.response_header_timeout = std::chrono::seconds(1);
  auto client = NewClient(o);
  auto result = DoAsync(*client, Backstop(), Get(server->URL() + "/"));
  ASSERT_TRUE(first_chunk.WaitFor(kLatchLimit));
  // Headers are in, so no phase time-out is left waiting.
  EXPECT_TRUE(testing::WaitUntil([&] { return clock.PendingTimers() == 0; }));
  // Far beyond all three limits of one second, with the body still open: a phase timer that had
  // been left running would end the request here.
  clock.Advance(std::chrono::hours(1));
  finish.Notify();
  auto r = result.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "first,last");
}

TEST_P(HTTPClientCancelTest, CancelEndsTransferInFlight) {
  base::Notification streaming;
  auto server = Serve([&](const hs::Request&) {
    hs::Response resp;
    // Unpaced, so the cancel lands while body pieces are being delivered.
    resp.stream = [&](hs::Writer& w) {
      while (w.Write(std::string(16 << 10, 'x'))) streaming.Notify();
    };
    return resp;
  });
  auto client = NewClient({});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  Request req = Get(server->URL() + "/big");
  // One tebibyte, so that the cancel and not the body limit is what stops the reading.
  req.body_limit = size_t{1} << 40;
  auto result = DoAsync(*client, ctx, req);
  ASSERT_TRUE(streaming.WaitFor(kLatchLimit));
  ctx->Cancel();
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Classify(r.error()), ErrorKind::Canceled);
  // The kind and the sentinel are both checked, since callers may test for either.
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_EQ(r.error().text(), "Get \"" + server->URL() + "/big\": context canceled");
}

TEST_P(HTTPClientCancelTest, DoneContextSendsNothing) {
  auto server = Serve(Echo);
  auto client = NewClient({});
  auto canceled = base::Context::WithCancel(base::Context::Background());
  canceled->Cancel();
  base::ManualClock clock;
  auto expired = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1), clock);
  // Advances by exactly the timeout, so a deadline counts as passed at the very moment it is
  // reached.
  clock.Advance(std::chrono::seconds(1));
  struct Case {
    base::ContextPtr ctx;
    ErrorKind kind;
    const base::Error& sentinel;
  };
  for (const auto& c : std::vector<Case>{{canceled, ErrorKind::Canceled, base::Canceled()},
                                         {expired, ErrorKind::Timeout, base::DeadlineExceeded()}}) {
    auto r = client->Do(*c.ctx, Get(server->URL() + "/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Classify(r.error()), c.kind);
    EXPECT_TRUE(base::Is(r.error(), c.sentinel));
  }
  // The context is looked at before anything is opened: neither the cancelled nor the expired
  // request got as far as a connection.
  EXPECT_EQ(server->ConnectionsAccepted(), 0u);
}

TEST_P(HTTPClientCancelTest, ContextDeadlineIsATimeout) {
  base::Notification in_handler;
  auto server = Serve([&](const hs::Request& r) {
    in_handler.Notify();
    r.stop->Wait();
    return hs::Response::Text(200, "late");
  });
  base::ManualClock clock;
  // Here the manual clock belongs to the context and not to the client, so it is the caller's
  // deadline that passes and none of the client's own limits.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30), clock);
  auto client = NewClient({});
  auto result = DoAsync(*client, ctx, Get(server->URL() + "/slow"));
  ASSERT_TRUE(in_handler.WaitFor(kLatchLimit));
  clock.Advance(std::chrono::seconds(30));
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Classify(r.error()), ErrorKind::Timeout);
  // Unlike the client's own time-outs, this one matches the context's sentinel besides having the
  // kind Timeout.
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));
  EXPECT_EQ(r.error().text(), "Get \"" + server->URL() + "/slow\": context deadline exceeded");
}

constexpr const char* kNoTLSServer =
    "the test server speaks no TLS in this build (no OpenSSL for mingw-w64): HTTPS is not exercised";

TEST_P(HTTPClientTLSTest, VerifiesCertificates) {
  // A limit of the build, not of the machine: a skip even under CI.
  if (!hs::TLSAvailable()) GTEST_SKIP() << kNoTLSServer;
  TLSFixture good;
  TLSFixture wrong_name({"elsewhere.test"});
  TLSFixture named({"panel.test"});
  struct Case {
    std::string name;
    const TLSFixture* server_cert;
    std::string ca_file;
    std::string host;  // mapped onto 127.0.0.1 by a resolve entry
    bool want_ok;
    std::string want_text;
  };
  std::vector<Case> cases = {
      {"trusted through ca_file", &good, good.cert.cert_file.string(), "127.0.0.1", true, ""},
      {"host name through a resolve entry", &named, named.cert.cert_file.string(), "panel.test", true, ""},
      {"not trusted", &good, "", "127.0.0.1", false, "certificate"},
      {"trusted but for another name", &wrong_name, wrong_name.cert.cert_file.string(), "127.0.0.1",
       false, "127.0.0.1"},
      {"resolve entry does not bypass the name check", &good, good.cert.cert_file.string(),
       "panel.test", false, "panel.test"},
      {"unreadable ca_file", &good, (good.dir / "missing.pem").string(), "127.0.0.1", false,
       "missing.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(Echo, c.server_cert->ServerOptions());
    const std::string port = std::to_string(server->port());
    ClientOptions o;
    o.ca_file = c.ca_file;
    o.resolve = {c.host + ":" + port + ":127.0.0.1"};
    auto r = Do(*NewClient(o), Get("https://" + c.host + ":" + port + "/tls"));
    ASSERT_EQ(r.has_value(), c.want_ok) << (r ? "" : r.error().text());
    if (c.want_ok) {
      EXPECT_EQ(r->body, "GET /tls body=");
    } else {
      EXPECT_EQ(Classify(r.error()), ErrorKind::Other);
      // The text has to point at the cause, be it the certificate, the name that did not match or
      // the missing file.
      EXPECT_THAT(r.error().text(), HasSubstr(c.want_text));
    }
  }
}

// A redirect from https to http is refused whatever the request carries:
// the http listener on the same host hears nothing.
TEST_P(HTTPClientTLSTest, RefusesARedirectFromHTTPSToHTTP) {
  if (!hs::TLSAvailable()) GTEST_SKIP() << kNoTLSServer;
  TLSFixture tls;
  Recorder plain_seen;
  auto plain = Serve([&](const hs::Request& r) { return plain_seen.Take(r); });
  const std::string plain_url = plain->URL();
  auto secure = Serve([&](const hs::Request&) { return hs::Response::Redirect(302, plain_url + "/sub"); },
                      tls.ServerOptions());
  ClientOptions o;
  o.ca_file = tls.cert.cert_file.string();
  // Runs with and without credentials because, unlike a change of origin, the step down to http is
  // refused even for a bare request.
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth ? "with a session" : "bare");
    Request req = Get("https://127.0.0.1:" + std::to_string(secure->port()) + "/from");
    if (with_auth) req.headers.Set("Authorization", "Bearer s3ss");
    auto r = Do(*NewClient(o), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr("不加密的 http"));
    EXPECT_EQ(Classify(r.error()), ErrorKind::Other);
  }
  // Checked after both rounds: neither the bare request nor the one with a session reached the
  // plain server.
  EXPECT_TRUE(plain_seen.Got().empty());
}

TEST_P(HTTPClientTest, ResolveEntriesAndLocalAddress) {
  std::string seen_host, seen_peer;
  auto server = Serve([&](const hs::Request& r) {
    seen_host = r.host;
    seen_peer = r.peer_ip;
    return hs::Response::Text(200, "");
  });
  const std::string url = "http://panel.test:" + std::to_string(server->port()) + "/";
  ClientOptions o;
  o.resolve = {"panel.test:" + std::to_string(server->port()) + ":127.0.0.1"};
  auto r = Do(*NewClient(o), Get(url));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The Host header keeps the name from the URL even though the connection went to the mapped
  // address.
  EXPECT_EQ(seen_host, "panel.test:" + std::to_string(server->port()));
  EXPECT_EQ(seen_peer, "127.0.0.1");

  o.local_address = "127.0.0.2";
  auto bound = Do(*NewClient(o), Get(url));
  if (!testpeers::BackendBindsLocalAddress()) {
    // Refused in so many words rather than sent from another address.
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(Classify(bound.error()), ErrorKind::Other);
    EXPECT_THAT(bound.error().text(), HasSubstr("local address"));
    return;
  }
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(seen_peer, "127.0.0.2");
}



// A minimal forward proxy: CONNECT tunnels and absolute-URI requests, to
// loopback targets only. Records the first line of every request it handles.
// Its URL names it by the host given ("localhost" unless told), while the
// tests' servers are "127.0.0.1".
class TestProxy {
 public:
  explicit TestProxy(std::string host = "localhost") : host_(std::move(host)) {

    // Port 0 lets the system pick a free one, which URL() then reads back from the listener. The
    // accept thread starts only after the listener is in place.
    auto l = platform::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The cancel comes first because it ends a pending Accept or Read. The accept thread is joined
  // before the list is walked, as it is the one that adds to it.
  ~TestProxy() {
    ctx_->Cancel();
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  std::string URL() const { return "http://" + host_ + ":" + std::to_string(listener_->Port()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  using Conn = std::shared_ptr<platform::TCPConn>;

  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept(*ctx_);
      if (!c) return;
      Conn conn = std::move(*c);
      std::lock_guard lock(mu_);
      // Each connection gets a thread of its own. The lambda copies the shared pointer, so the
      // connection lives as long as someone still uses it.
      threads_.emplace_back([this, conn] { Handle(conn); });
    }
  }

  Conn Dial(const std::string& authority) {
    // Accepts numeric loopback addresses only; even localhost is turned down. Null makes the
    // caller answer 502.
    if (!authority.starts_with("127.")) return nullptr;
    auto c = platform::DialTCP(*ctx_, authority);
    return c ? Conn(std::move(*c)) : nullptr;
  }

  void Handle(Conn client) {
    std::string buf;
    char tmp[8192];
    // A read may bring less than the head or more. Whatever follows the blank line stays in the
    // buffer and is passed on later.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      auto n = client->Read(*ctx_, tmp, sizeof tmp);
      if (!n || *n == 0) return;
      buf.append(tmp, *n);
    }
    std::string line = buf.substr(0, buf.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    std::string method = line.substr(0, line.find(' '));
    // Takes what lies between the first and the last space. In "CONNECT a:1 HTTP/1.1" the method
    // has 7 characters and the last space is at 11, so 3 characters from position 8 give "a:1".
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string authority = target;
    if (method != "CONNECT") {
      authority = target.substr(target.find("//") + 2);
      authority = authority.substr(0, authority.find('/'));
    }
    Conn up = Dial(authority);
    if (!up) {
      (void)client->Write(*ctx_, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (method == "CONNECT") {
      (void)client->Write(*ctx_, "HTTP/1.1 200 Connection established\r\n\r\n");
      // The CONNECT head was meant for the proxy and is removed, so the target sees only the
      // tunnelled bytes. Any other request keeps its head and is forwarded unchanged.
      buf.erase(0, buf.find("\r\n\r\n") + 4);
    }
    if (!buf.empty() && !up->Write(*ctx_, buf)) return;
    // One direction on a thread of its own; either side's end ends both.
    std::thread back([this, client, up] {
      Pump(*up, *client);
      // Passes the end of the stream on, so that the receiver does not go on waiting for more.
      client->CloseWrite();
    });
    Pump(*client, *up);
    up->CloseWrite();
    // A std::thread must be joined before it is destroyed, and this also keeps the handler alive
    // until both directions are done.
    back.join();
  }

  void Pump(platform::TCPConn& from, platform::TCPConn& to) {
    char tmp[16384];
    for (;;) {
      auto n = from.Read(*ctx_, tmp, sizeof tmp);
      // Stops at a read error, at the end of the stream, or when the other side takes no more
      // bytes.
      if (!n || *n == 0 || !to.Write(*ctx_, std::string_view(tmp, *n))) return;
    }
  }

  std::string host_;
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<platform::TCPListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::string> lines_;
};

TEST_P(HTTPClientProxyTest, UsesExactlyTheConfiguredProxy) {
  testing::RefusedPort dead;
  // The proxy named in the environment refuses connections, so a client that heeded it would fail
  // instead of quietly taking another route.
  PoisonedProxyEnvironment env("http://" + dead.Address());
  TLSFixture tls;
  auto plain = Serve(Echo);
  auto secure = Serve(Echo, tls.ServerOptions());
  struct Case {
    std::string name;
    bool via_proxy;
    hs::Server* server;
    std::string want_proxy_line;  // "" when the proxy must not be used
    std::string proxy_host = "localhost";
  };
  std::vector<Case> cases = {
      {"direct http ignores the environment", false, plain.get(), ""},
      {"direct https ignores the environment", false, secure.get(), ""},
      {"http through the proxy", true, plain.get(), "GET " + plain->URL() + "/p HTTP/1.1"},
      {"https through a tunnel", true, secure.get(), "CONNECT " + secure->HostPort() + " HTTP/1.1"},
      // The local core seen from a local service: the proxy and the target
      // are the same host on different ports, and the proxy still gets the
      // whole address, never the path alone.
      {"http through a proxy on the target's own host", true, plain.get(),
       "GET " + plain->URL() + "/p HTTP/1.1", "127.0.0.1"},
      {"https through a tunnel on the target's own host", true, secure.get(),
       "CONNECT " + secure->HostPort() + " HTTP/1.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without TLS in the test server the secure one speaks plain HTTP, so its rows would not test
    // a tunnel; they are skipped one by one and the rest still run.
    if (!c.server->tls() && c.server == secure.get()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << kNoTLSServer << "\n";
      continue;
    }
    // One proxy per row, so its list holds the lines of this request alone.
    TestProxy proxy(c.proxy_host);
    ClientOptions o;
    o.ca_file = tls.cert.cert_file.string();
    if (c.via_proxy) o.proxy = proxy.URL();
    auto r = Do(*NewClient(o), Get(c.server->URL() + "/p"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The proxy forwards the head as it came, so a plain request sent through it names the whole
    // URL in its request line. Only the end of the echo is the same for all rows.
    EXPECT_THAT(r->body, ::testing::EndsWith("/p body="));
    if (c.want_proxy_line.empty()) {
      EXPECT_TRUE(proxy.Lines().empty());
    } else {
      EXPECT_THAT(proxy.Lines(), ::testing::ElementsAre(c.want_proxy_line));
    }
  }
}

TEST_P(HTTPClientProxyTest, UnreachableProxyIsATransportFailure) {
  auto server = Serve(Echo);
  ClientOptions o;
  testing::RefusedPort dead;
  o.proxy = "http://" + dead.Address();
  auto r = Do(*NewClient(o), Get(server->URL() + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Classify(r.error()), ErrorKind::Other);
  // The client must not go around a dead proxy by connecting directly, even though the target
  // itself is up.
  EXPECT_EQ(server->ConnectionsAccepted(), 0u);
}

TEST_P(HTTPClientHTTP2Test, NegotiatesHTTP2WhenOffered) {
  std::string why_not;
  if (!HTTP2Server::Available(&why_not)) {
#ifdef _WIN32
    GTEST_SKIP() << why_not;  // a limit of the build, not of the machine
#else
    VQ_CANNOT_RUN() << why_not;  // setup installs nghttpd
#endif
  }
  TLSFixture tls;
  testing::TempDir docroot;
  std::string big(1 << 20, 'z');
  testing::WriteFileRaw(docroot / "hello.txt", "hello over h2");
  testing::WriteFileRaw(docroot / "big.bin", big);
  HTTP2Server h2(tls.cert.cert_file, tls.cert.key_file, docroot.path());
  ASSERT_TRUE(h2.ready());
  ClientOptions o;
  o.ca_file = tls.cert.cert_file.string();
  auto client = NewClient(o);

  // Also checks that the protocol is reported in the form the status line gives it, which for this
  // version has no minor number.
  auto r = Do(*client, Get(h2.URL() + "/hello.txt"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->protocol, "HTTP/2");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello over h2");
  EXPECT_EQ(r->headers.Get("Content-Length"), "13");  // sent in lower case on the wire

  Request limited = Get(h2.URL() + "/big.bin");
  // Of 1 MiB, 100 bytes are kept and far more than 1000 remain, so the transfer is cut short and
  // not drained.
  limited.body_limit = 100;
  limited.drain_limit = 1000;
  auto cut = Do(*client, limited);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_TRUE(cut->body_truncated);
  EXPECT_EQ(cut->body, big.substr(0, 100));

  // The cut transfer must not spoil the client. The libcurl backend does not return such a handle
  // to its pool, so this request runs on a different one.
  auto again = Do(*client, Get(h2.URL() + "/hello.txt"));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "hello over h2");
}

// Becomes the last part of the test's name, and gtest allows only letters, digits and underscores
// there; a backend's name has to keep to that.
std::string BackendName(const ::testing::TestParamInfo<BackendCase>& info) {
  return info.param.name;
}

// A further backend is added as another value here, and every suite instantiated below then runs
// over it too.
const auto kBackends = ::testing::Values(BackendCase{"platform", NewPlatformBackend});
// Each alias is a suite of its own to gtest and needs its own line. Tests of a suite that is not
// listed here would not run.
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientTest, kBackends, BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientTimeoutTest, kBackends, BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientCancelTest, kBackends, BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientTLSTest, kBackends, BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientProxyTest, kBackends, BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientHTTP2Test, kBackends, BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HTTPClientBodyTest, kBackends, BackendName);

}  // namespace
}  // namespace velquora::net
