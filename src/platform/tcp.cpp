/*
 * Holds the end-of-stream errors and the exact-length read built on TCPConn::Read.
 */
#include "platform/tcp.h"

namespace velquora::platform {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::Sentinel("连接已结束");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::Sentinel("连接意外结束");
  return e;
}

base::Result<std::string> ReadFull(const base::Context& ctx, TCPConn& conn, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // Read may return less than asked: for n = 4, pieces of 3 and 1 bytes take two rounds. With n =
  // 0 nothing is read.
  while (got < n) {
    auto r = conn.Read(ctx, out.data() + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += *r;
  }
  return out;
}

}  // namespace velquora::platform
