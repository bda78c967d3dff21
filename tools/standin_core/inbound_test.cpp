// The mixed listener in process, on both systems: bytes relayed both ways
// through SOCKS5 and CONNECT, an end of stream passed on as a half-close,
// counters, and connections that the controller or a shutdown closes while
// both sides are silent.
#include "standin_core/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "standin_core/dial.h"
#include "support/wait_until.h"

namespace velquora::standin {
namespace {

using namespace std::chrono_literals;

Config DirectConfig() {
  std::vector<std::string> problems;
  auto cfg = ParseConfig("mode: direct\n", &problems);
  EXPECT_TRUE(cfg && problems.empty());
  return *cfg;
}

// One connection at a time: reads until end of stream, then answers with
// "got <n>" and closes; with `silent`, only holds the connection open until
// the client goes away.
class Origin {
 public:
  explicit Origin(bool silent = false) : listener_(std::move(*Listen("127.0.0.1", 0))) {
    thread_ = std::thread([this, silent] {
      auto conn = Accept(listener_, IOCtl(&stop_));
      if (!conn) return;
      std::string got;
      char buf[16384];
      for (;;) {
        auto n = ReadSome(*conn, buf, sizeof buf, IOCtl(&stop_));
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      if (!silent) (void)WriteAll(*conn, "got " + std::to_string(got.size()), IOCtl(&stop_));
    });
  }
  ~Origin() {
    stop_.Wake();
    thread_.join();
  }
  int port() const { return LocalPort(listener_); }

 private:
  Listener listener_;
  Waker stop_;
  std::thread thread_;
};

class MixedListenerTest : public ::testing::Test {
 protected:
  MixedListenerTest() : engine_(DirectConfig()), mixed_(engine_, table_, std::move(*Listen("127.0.0.1", 0))) {
    mixed_.Start();
  }

  // A client connection through the mixed port to the origin.
  Socket Through(bool socks, int origin_port) {
    IOCtl ctl = IOCtl::For(nullptr, 20s);
    auto s = DialTCP("127.0.0.1", mixed_.port(), ctl);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return Socket();
    auto st = socks ? Socks5Connect(*s, "127.0.0.1", origin_port, "", "", ctl)
                    : HTTPConnect(*s, "127.0.0.1", origin_port, "", "", ctl);
    EXPECT_TRUE(st) << st.error().text();
    return std::move(*s);
  }

  Engine engine_;
  ConnTable table_;
  MixedListener mixed_;
};

TEST_F(MixedListenerTest, RelaysBothWaysAndPassesTheEndOfStream) {
  const std::string upload(300'000, 'u');  // larger than the relay's buffer and the socket buffers
  for (bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "socks5" : "connect");
    Origin origin;
    Socket client = Through(socks, origin.port());
    ASSERT_TRUE(client.valid());
    IOCtl ctl = IOCtl::For(nullptr, 20s);
    ASSERT_TRUE(WriteAll(client, upload, ctl));
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto snap = table_.Snapshot();
      return snap["uploadTotal"].get<int64_t>() >= static_cast<int64_t>(upload.size());
    }));
    // The origin answers only once it has read our end of stream.
    client.ShutdownWrite();
    std::string answer;
    char buf[256];
    for (;;) {
      auto n = ReadSome(client, buf, sizeof buf, ctl);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      answer.append(buf, *n);
    }
    EXPECT_EQ(answer, "got 300000");
    EXPECT_TRUE(testing::WaitUntil([&] { return table_.Count() == 0; }));
  }
}

TEST_F(MixedListenerTest, ClosingOrStoppingEndsRelaysWaitingOnBothSides) {
  Origin first(true), second(true);
  Socket a = Through(true, first.port());
  Socket b = Through(false, second.port());
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(testing::WaitUntil([&] { return table_.Count() == 2; }));

  // Closed by the controller: the client sees its end of stream.
  auto id = table_.Snapshot()["connections"][0]["id"].get<std::string>();
  ASSERT_TRUE(table_.Close(id));
  EXPECT_TRUE(testing::WaitUntil([&] { return table_.Count() == 1; }));

  // Shutdown wakes the other relay and joins it.
  mixed_.Stop();
  EXPECT_EQ(table_.Count(), 0u);
  char c;
  IOCtl ctl = IOCtl::For(nullptr, 20s);
  for (Socket* s : {&a, &b}) {
    auto n = ReadSome(*s, &c, 1, ctl);
    EXPECT_TRUE(!n || *n == 0);
  }
}

// What a SOCKS5 client is told when it asks for what the mixed port does not
// offer (RFC 1928): a method other than "no authentication", a command other
// than CONNECT, an unknown address type. Each answer is the whole reply; the
// connection ends after it and nothing reaches the connection table.
TEST_F(MixedListenerTest, RefusesWhatSocks5AsksForAndItDoesNotOffer) {
  using namespace std::string_literals;
  const std::string kChoseNone = "\x05\x00"s;
  const std::string kZeroBind = "\x00\x01\x00\x00\x00\x00\x00\x00"s;  // reserved, IPv4 0.0.0.0:0
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"only user/password offered", "\x05\x01\x02"s, "\x05\xff"s},
      {"BIND", "\x05\x01\x00"s "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, kChoseNone + "\x05\x07"s + kZeroBind},
      {"UDP ASSOCIATE", "\x05\x01\x00"s "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, kChoseNone + "\x05\x07"s + kZeroBind},
      {"address type 5", "\x05\x01\x00"s "\x05\x01\x00\x05"s, kChoseNone + "\x05\x08"s + kZeroBind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOCtl ctl = IOCtl::For(nullptr, 20s);
    auto s = DialTCP("127.0.0.1", mixed_.port(), ctl);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(WriteAll(*s, c.sent, ctl));
    std::string got;
    char buf[64];
    for (;;) {
      auto n = ReadSome(*s, buf, sizeof buf, ctl);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(table_.Count(), 0u);
  }
}

}  // namespace
}  // namespace velquora::standin
