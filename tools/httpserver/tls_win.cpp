// The Windows build of the test server speaks plain HTTP only: Debian ships
// no OpenSSL for mingw-w64, and the tests that need an HTTPS peer say so and
// skip (TLSAvailable()).
#include "httpserver/http_server.h"
#include "httpserver/stream.h"

namespace velquora::httpserver {

bool TLSAvailable() { return false; }

base::Result<TestCertificate> GenerateTestCertificate(const std::filesystem::path&,
                                                      const std::vector<std::string>&) {
  return base::Fail(base::Error("httpserver: no TLS in the Windows build"));
}

namespace detail {

base::Result<std::unique_ptr<TLSContext>> NewTLSContext(const std::string& cert_file,
                                                        const std::string&) {
  return base::Fail(
      base::Errorf("httpserver: load certificate {}: no TLS in the Windows build", cert_file));
}

}  // namespace detail
}  // namespace velquora::httpserver
