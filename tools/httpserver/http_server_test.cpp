#include "httpserver/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/notification.h"
#include "platform/tcp.h"
#include "support/temp_dir.h"

namespace velquora::httpserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A bare TCP client: the tests below control every byte on the wire. Every
// read is bounded, so a server that fails to answer fails the test instead
// of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    auto c = platform::DialTCP(*ctx_, "127.0.0.1:" + std::to_string(port));
    if (c) conn_ = std::move(*c);
  }
  bool connected() const { return conn_ != nullptr; }
  void Send(std::string_view s) {
    ASSERT_TRUE(conn_);
    auto st = conn_->Write(*ctx_, s);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Reads until `marker` appears (or the peer closes); returns everything read.
  std::string ReadUntil(std::string_view marker) {
    while (conn_ && buf_.find(marker) == std::string::npos) {
      char tmp[4096];
      auto n = conn_->Read(*ctx_, tmp, sizeof tmp);
      if (!n || *n == 0) break;
      buf_.append(tmp, *n);
    }
    size_t end = buf_.find(marker);
    end = end == std::string::npos ? buf_.size() : end + marker.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }
  // Everything until the server closes the connection.
  std::string ReadToEnd() { return ReadUntil(std::string(1, '\0') + "never"); }

 private:
  base::ContextPtr ctx_ =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  std::unique_ptr<platform::TCPConn> conn_;
  std::string buf_;
};

std::unique_ptr<Server> MustStart(Handler h, Options o = {}) {
  auto s = Server::Start(std::move(o), std::move(h));
  // EXPECT rather than ASSERT, since the fatal form needs a function that returns void. A failed
  // start is recorded and null is returned.
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

TEST(FormatHTTPDateTest, WritesTheFixedDateForm) {
  struct Case {
    int64_t unix_seconds;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // leap day
           {1797345281, "Tue, 15 Dec 2026 14:34:41 GMT"},
           {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
       }) {
    std::chrono::system_clock::time_point t{std::chrono::seconds(c.unix_seconds)};
    // The extra 999 ms must be dropped, not rounded: in the last case rounding up would give 1
    // January 2100 instead of 31 December 2099.
    EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(999)), c.want) << c.unix_seconds;
  }
}

TEST(ValuesTest, DecodesQueryAndFormEncoding) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Entries keep their order and duplicates. Empty pieces between ampersands are skipped, a name
  // without "=" gets an empty value, and only the first "=" splits, so "x==1" gives "x" and "=1".
  std::vector<Case> cases = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"name=%E4%B8%AD%e6%96%87&flag", {{"name", "中文"}, {"flag", ""}}},
      {"k=%zz&k=%4", {{"k", "%zz"}, {"k", "%4"}}},  // bad escapes stay literal
      {"&&x==1&", {{"x", "=1"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Values::Parse(c.in).entries(), c.want) << c.in;
  }
}

TEST(HeadersTest, LookupIgnoresCaseAndSetReplacesAll) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("X-Other", "z");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_THAT(h.Values("Set-cookie"), ElementsAre("a=1", "b=2"));
  h.Set("SET-COOKIE", "c=3");
  // Set removes both spellings of the cookie header and appends one entry with the new spelling,
  // so X-Other now comes first.
  EXPECT_THAT(h.entries(), ElementsAre(Pair("X-Other", "z"), Pair("SET-COOKIE", "c=3")));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
}

TEST(ServerTest, ParsesRequestsOnOneKeptAliveConnection) {
  std::mutex mu;
  std::vector<Request> seen;
  auto server = MustStart([&](const Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return Response::Text(200, "ok:" + r.body);
  });
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  c.Send(
      "POST /login?next=%2Fhome&x=1 HTTP/1.1\r\nHost: h\r\n"
      "content-type: application/x-www-form-urlencoded; charset=utf-8\r\n"
      "Content-Length: 25\r\n\r\nemail=a%40b.c&password=p+");
  // The form body is 25 bytes and the handler puts "ok:" in front, hence 28. Reading through the
  // end of the body leaves the connection ready for the next reply.
  EXPECT_THAT(c.ReadUntil("ok:email=a%40b.c&password=p+"), HasSubstr("Content-Length: 28\r\n"));
  // Chunked body with an extension and a trailer, on the same connection.
  c.Send(
      "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("ok:abcdefg"), HasSubstr("HTTP/1.1 200 OK"));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/login");
  EXPECT_EQ(seen[0].raw_query, "next=%2Fhome&x=1");
  EXPECT_EQ(seen[0].query.Get("next"), "/home");
  // The form is decoded while the body stays raw: the echo above still held "%40" and "+", which
  // here read as "@" and a space.
  EXPECT_EQ(seen[0].form.Get("email"), "a@b.c");
  EXPECT_EQ(seen[0].form.Get("password"), "p ");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(seen[0].peer_ip, "127.0.0.1");
  EXPECT_EQ(seen[1].body, "abcdefg");
  // Equal ids and a single accepted connection show that the second request reused the first one's
  // connection.
  EXPECT_EQ(seen[0].connection_id, seen[1].connection_id);
  EXPECT_EQ(server->ConnectionsAccepted(), 1u);
  EXPECT_EQ(server->Log().size(), 2u);
}

TEST(ServerTest, ClosesWhenAskedOrWhenKeepAliveIsOff) {
  struct Case {
    std::string name;
    bool server_keep_alive;
    std::string request;
  };
  std::vector<Case> cases = {
      {"client close", true, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", true, "GET / HTTP/1.0\r\n\r\n"},
      {"server keep-alive off", false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Options o;
    o.keep_alive = c.server_keep_alive;
    auto server = MustStart([](const Request&) { return Response::Text(200, "x"); }, o);
    RawClient client(server->port());
    client.Send(c.request);
    std::string all = client.ReadToEnd();  // returns only because the server closed
    EXPECT_THAT(all, HasSubstr("Connection: close")) << c.name;
    // The body follows the blank line directly, with no chunk framing around it.
    EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\nx")) << c.name;
  }
}

TEST(ServerTest, RejectsBadFramingAndOversizedBodies) {
  struct Case {
    std::string request;
    std::string status;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", "413"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"garbage\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "431"},
  };
  Options o;
  // Both limits are 1000 so that the declared length of 999999999 gives 413 and the 2000-byte
  // header gives 431. The 413 must come from the header alone, as no body is sent.
  o.max_body_bytes = 1000;
  o.max_header_bytes = 1000;
  bool called = false;
  auto server = MustStart([&](const Request&) { called = true; return Response::Text(200, ""); }, o);
  for (const auto& c : cases) {
    RawClient client(server->port());
    client.Send(c.request);
    EXPECT_THAT(client.ReadToEnd(), ::testing::StartsWith("HTTP/1.1 " + c.status)) << c.request;
  }
  // Each of these requests has to be answered before the handler is reached.
  EXPECT_FALSE(called);
}

TEST(ServerTest, StreamsChunkedAndRawBodies) {
  auto server = MustStart([](const Request& r) {
    Response resp;
    // A streamed response with its own Content-Length goes out raw; without one it is chunked.
    if (r.path == "/raw") resp.headers.Set("Content-Length", "6");
    if (r.path == "/short") resp.headers.Set("Content-Length", "10");
    resp.stream = [](Writer& w) {
      w.Write("abc");
      // An empty write must put nothing on the wire, because a zero-size chunk would end the
      // chunked body before "def".
      w.Write("");
      w.Write("def");
    };
    return resp;
  });
  RawClient c(server->port());
  c.Send("GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string chunked = c.ReadUntil("0\r\n\r\n");
  EXPECT_THAT(chunked, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(chunked, ::testing::EndsWith("\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
  c.Send("GET /raw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("abcdef"), HasSubstr("Content-Length: 6\r\n"));
  // A body that ends short of its length hangs up rather than leaving the
  // client waiting for the rest (ReadToEnd returns only on the close).
  c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string cut = c.ReadToEnd();
  EXPECT_THAT(cut, HasSubstr("Content-Length: 10\r\n"));
  EXPECT_THAT(cut, ::testing::EndsWith("\r\n\r\nabcdef"));
}

TEST(ServerTest, StopEndsBlockedHandlersAndStreams) {
  base::Notification in_handler;
  auto server = MustStart([&](const Request& r) {
    Response resp;
    resp.stream = [&in_handler](Writer& w) {
      bool ok = w.Write(std::string(1024, 'x'));
      in_handler.Notify();
      while (ok && w.Pause(std::chrono::milliseconds(1000))) ok = w.Write(std::string(1024, 'x'));
    };
    return resp;
  });
  RawClient c(server->port());
  RawClient idle(server->port());  // a kept-alive connection with nothing to say
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  in_handler.Wait();
  server->Stop();  // must return: joins the streaming and the idle connection
  EXPECT_THAT(c.ReadToEnd(), HasSubstr("400\r\nxxxx"));
  EXPECT_EQ(idle.ReadToEnd(), "");
}

TEST(ServerTest, FailsClearlyOnBadConfiguration) {
  Options bad_addr;
  bad_addr.address = "not-an-address";
  // A null handler will do here, since Start has to fail before any request could be served.
  EXPECT_FALSE(Server::Start(bad_addr, nullptr).has_value());
  Options bad_cert;
  bad_cert.cert_file = "/nonexistent/cert.pem";
  bad_cert.key_file = "/nonexistent/key.pem";
  auto s = Server::Start(bad_cert, nullptr);
  ASSERT_FALSE(s.has_value());
  // The error text must name the file that could not be used.
  EXPECT_THAT(s.error().text(), HasSubstr("/nonexistent/cert.pem"));
}

}  // namespace
}  // namespace velquora::httpserver
