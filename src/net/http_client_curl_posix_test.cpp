// libcurl's result codes as the client's error kinds.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <vector>

#include "net/curl_status_posix.h"

namespace velquora::net {
namespace {

// Only the two lookup failures and the time-out have kinds of their own. The other three rows, a
// refused connection, a failed certificate check and a broken read, fall to the mapping's default
// branch and must come out as Other.
TEST(CurlBackendTest, MapsResultCodesToErrorKinds) {
  struct Code {
    CURLcode code;
    ErrorKind kind;
  };
  for (auto [code, kind] : std::vector<Code>{
           {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::NameResolution},
           {CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::NameResolution},
           {CURLE_OPERATION_TIMEDOUT, ErrorKind::Timeout},
           {CURLE_COULDNT_CONNECT, ErrorKind::Other},
           {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::Other},
           {CURLE_RECV_ERROR, ErrorKind::Other},
       }) {
    EXPECT_EQ(detail::KindOfCurlCode(code), kind) << code;
  }
}

}  // namespace
}  // namespace velquora::net
