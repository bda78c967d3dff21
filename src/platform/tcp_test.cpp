/*
 * Runs the TCP layer against real loopback sockets: data in both directions, short streams, waits
 * ended by a context, and failed dials. Connect supplies a connected pair for the tests that need
 * one, and std::async puts one side on a second thread where a call has to block while the other
 * side acts. The deadline case uses a manual clock, so it needs no real wait.
 */
#include "platform/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <cerrno>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "support/cannot_run.h"
#include "support/refused_port.h"

namespace velquora::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifdef _WIN32
// The Windows backend reports Winsock codes, so the expected number differs by platform.
constexpr int kConnectionRefused = WSAECONNREFUSED;
#else
constexpr int kConnectionRefused = ECONNREFUSED;
#endif

struct Pair {
  std::unique_ptr<TCPConn> client;
  std::unique_ptr<TCPConn> server;
};

// Accept runs on its own thread while this one dials. A failure yields null pointers for the
// caller's ASSERT_TRUE to catch, since ASSERT macros cannot be used in a function that returns a
// value. The listener closes on return; the accepted pair lives on.
Pair Connect(const std::string& listen_on) {
  auto ctx = base::Context::Background();
  auto l = ListenTCP(listen_on);
  EXPECT_TRUE(l.has_value()) << l.error().text();
  if (!l) return {};
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(*ctx); });
  auto c = DialTCP(*ctx, (*l)->Address());
  auto s = accepted.get();
  EXPECT_TRUE(c.has_value()) << c.error().text();
  EXPECT_TRUE(s.has_value()) << s.error().text();
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

TEST(TCP, CarriesBytesBothWaysOverIPv4AndIPv6) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    if (std::string(addr)[0] == '[' && !ListenTCP(addr)) VQ_CANNOT_RUN() << "no IPv6 loopback";
    auto ctx = base::Context::Background();
    auto [c, s] = Connect(addr);
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->LocalAddress(), s->RemoteAddress());
    EXPECT_EQ(c->RemoteAddress(), s->LocalAddress());

    std::string big(1 << 20, 'x');  // more than the socket buffers hold
    // On its own thread, because Write blocks once the buffers fill and nobody would be reading
    // yet.
    auto writer = std::async(std::launch::async, [&] { return c->Write(*ctx, big); });
    auto got = ReadFull(*ctx, *s, big.size());
    ASSERT_TRUE(writer.get().has_value());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, big);

    ASSERT_TRUE(s->Write(*ctx, "pong").has_value());
    EXPECT_EQ(ReadFull(*ctx, *c, 4).value(), "pong");
  }
}

TEST(TCP, ShortStreamsEndWithEofOrUnexpectedEof) {
  auto ctx = base::Context::Background();
  auto [c, s] = Connect("127.0.0.1:0");
  ASSERT_TRUE(c && s);
  ASSERT_TRUE(s->Write(*ctx, "ab").has_value());
  s->CloseWrite();
  // Two of four bytes arrive before the end, so the stream broke off midway; the next call gets
  // none and sees a plain end.
  auto partial = ReadFull(*ctx, *c, 4);
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(base::Is(partial.error(), ErrUnexpectedEOF()));
  auto none = ReadFull(*ctx, *c, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrEOF()));
}

TEST(TCP, BlockedReadEndsWithTheContext) {
  auto [c, s] = Connect("127.0.0.1:0");
  ASSERT_TRUE(c && s);

  base::ManualClock clock;
  auto deadline = base::Context::WithTimeout(base::Context::Background(), base::seconds(5), clock);
  auto reader = std::async(std::launch::async, [&] { return ReadFull(*deadline, *c, 1); });
  // Works whether or not the reader is already blocked: it either finds the deadline passed or is
  // woken by it.
  clock.Advance(base::seconds(5));
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));

  auto cancel = base::Context::WithCancel(base::Context::Background());
  auto accept_ctx = base::Context::WithCancel(base::Context::Background());
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto acceptor = std::async(std::launch::async, [&] { return (*l)->Accept(*accept_ctx); });
  auto blocked = std::async(std::launch::async, [&] { return ReadFull(*cancel, *s, 1); });
  cancel->Cancel();
  accept_ctx->Cancel();
  auto b = blocked.get();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), base::Canceled()));
  auto a = acceptor.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), base::Canceled()));

  // The connection still works for a later, live context.
  auto ctx = base::Context::Background();
  // Both ends have had a read cut short by now, so this shows that no leftover wake-up spoils
  // later calls.
  ASSERT_TRUE(s->Write(*ctx, "z").has_value());
  EXPECT_EQ(ReadFull(*ctx, *c, 1).value(), "z");
}

TEST(TCP, DialFailures) {
  auto ctx = base::Context::Background();
  testing::RefusedPort dead;
  std::string addr = dead.Address();
  auto refused = DialTCP(*ctx, addr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), StartsWith("连接 tcp " + addr + ": "));
  auto* sys = refused.error().As<base::SysError>();
  ASSERT_NE(sys, nullptr) << refused.error().text();
  EXPECT_EQ(sys->code, kConnectionRefused) << refused.error().text();
  // Nobody can take the number while the test holds it, not even a listener
  // that asks to reuse addresses.
  EXPECT_FALSE(ListenTCP(addr).has_value());

  // In turn: a name instead of a literal, no port, a port above 65535, and a port that is not a
  // number.
  for (const char* bad : {"localhost:53", "127.0.0.1", "127.0.0.1:70000", "[::1]:x"}) {
    SCOPED_TRACE(bad);
    auto r = DialTCP(*ctx, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr(bad));
  }

  // The address refuses connections, so getting Canceled rather than a refusal shows that the
  // context is checked before connecting.
  auto canceled = base::Context::WithCancel(base::Context::Background());
  canceled->Cancel();
  auto c = DialTCP(*canceled, addr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), base::Canceled()));
}

}  // namespace
}  // namespace velquora::platform
