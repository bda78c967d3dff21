/*
 * Turns DNS queries into replies with one stateless function, AnswerDNS, shared by a TCP and a UDP
 * front. Start opens the TCP listener first and then binds UDP to the port it got, so port 0 still
 * gives both the same number. TCP connections run on the listener's threads and UDP on a thread of
 * its own. Both watch the listener's stop descriptor, so stopping the listener ends both.
 */
#include "sandbox/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/sys_error.h"

namespace velquora::sandbox {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint8_t kFormErr = 1;

// Big-endian; the caller checks that at + 1 is inside. The uint8_t casts keep a byte such as 0x81
// from being sign-extended where char is signed.
uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The end of the question's name, or 0 when it is malformed (compression is
// not allowed in a question we answer).
size_t NameEnd(std::string_view q, size_t at) {
  size_t total = 0;
  while (at < q.size()) {
    uint8_t len = static_cast<uint8_t>(q[at]);
    if (len == 0) return at + 1;
    // The limit of 63 also rejects compression pointers: their first byte is 0xC0 (192) or more.
    if (len > 63 || (total += len + 1) > 255) return 0;
    at += 1 + len;
  }
  // A label claimed more bytes than there are, or the closing zero byte is missing.
  return 0;
}

}  // namespace

std::optional<std::string> AnswerDNS(std::string_view q) {
  if (q.size() < 2) return std::nullopt;
  std::string out(q.substr(0, 2));  // the ID
  uint8_t rd = q.size() > 2 ? static_cast<uint8_t>(q[2]) & 0x01 : 0;
  auto header = [&](uint8_t rcode, uint16_t qd, uint16_t an) {
    out.push_back(static_cast<char>(0x80 | rd));  // QR, opcode 0, RD copied
    out.push_back(static_cast<char>(0x80 | rcode));  // RA
    Put16(out, qd);
    Put16(out, an);
    Put16(out, 0);
    Put16(out, 0);
  };
  size_t end = q.size() >= 12 ? NameEnd(q, 12) : 0;
  bool is_query = q.size() >= 12 && (static_cast<uint8_t>(q[2]) & 0xF8) == 0;  // QR 0, opcode 0
  // Exactly one question, with room after its name for two bytes of type and two of class. The
  // error reply is a bare 12-byte header.
  if (!is_query || Get16(q, 4) != 1 || end == 0 || end + 4 > q.size()) {
    header(kFormErr, 0, 0);
    return out;
  }
  uint16_t type = Get16(q, end);
  bool answer = type == kTypeA && Get16(q, end + 2) == 1;
  header(0, 1, answer ? 1 : 0);
  out.append(q.substr(12, end + 4 - 12));
  if (answer) {
    // A pointer to offset 12, where the copied question starts in the reply too.
    Put16(out, 0xC00C);  // the name of the question
    Put16(out, kTypeA);
    Put16(out, 1);
    out.append("\0\0\0\x3c", 4);  // TTL 60
    Put16(out, 4);
    out.append("\x7f\0\0\x01", 4);
  }
  return out;
}

base::Result<std::unique_ptr<DNSResponder>> DNSResponder::Start(const std::string& address,
                                                                uint16_t port) {
  std::unique_ptr<DNSResponder> d(new DNSResponder());
  DNSResponder* self = d.get();
  auto l = Listener::Start(address, port, [self](Fd c, const std::string&) { self->ServeTCP(std::move(c)); });
  if (!l) return base::Fail(l.error());
  d->listener_ = std::move(*l);
  d->stored_.Notify();
  d->udp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(d->listener_->port());
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (!d->udp_.valid() || ::bind(d->udp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(
        platform::LastSysError(fmt::format("sandbox: DNS UDP 端口 {} 无法使用", d->listener_->port())));
  }
  // Started last, because ServeUDP uses udp_ and listener_ without a lock.
  d->udp_thread_ = std::thread([self] { self->ServeUDP(); });
  return d;
}

DNSResponder::~DNSResponder() { Stop(); }

void DNSResponder::Stop() {
  if (listener_) listener_->Stop();  // also wakes the UDP thread
  if (udp_thread_.joinable()) udp_thread_.join();
}

void DNSResponder::ServeTCP(Fd conn) {
  stored_.Wait();
  int stop = listener_->stop_fd();
  for (;;) {
    uint8_t len[2];
    if (!ReadFull(conn.get(), stop, len, 2)) return;
    // The length is big-endian, so {1, 2} means 258 bytes; two bytes cap it at 65535.
    std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    if (!ReadFull(conn.get(), stop, q.data(), q.size())) return;
    auto a = AnswerDNS(q);
    if (!a) return;
    std::string framed;
    Put16(framed, static_cast<uint16_t>(a->size()));
    framed += *a;
    ++answered_;  // before the answer leaves, so a client that has it sees the count
    if (!WriteAll(conn.get(), framed.data(), framed.size())) return;
  }
}

void DNSResponder::ServeUDP() {
  char buf[1500];
  while (WaitReadable(udp_.get(), listener_->stop_fd())) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto a = AnswerDNS(std::string_view(buf, static_cast<size_t>(n)));
    if (!a) continue;
    ++answered_;
    ::sendto(udp_.get(), a->data(), a->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace velquora::sandbox
