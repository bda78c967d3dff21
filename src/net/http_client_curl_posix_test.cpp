// libcurl's result codes as the client's error kinds.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <vector>

#include "net/curl_status_posix.h"

namespace velquora::net {
namespace {

TEST(CurlBackendTest, MapsResultCodesToErrorKinds) {
  struct Code {
    CURLcode code;
    ErrorKind kind;
  };
  // Among these rows, failed lookups share one kind whether host or proxy, and a time-out has its
  // own. A refused connection, a bad certificate and a broken read all end as kOther.
  for (auto [code, kind] : std::vector<Code>{
           {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::kNameResolution},
           {CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::kNameResolution},
           {CURLE_OPERATION_TIMEDOUT, ErrorKind::kTimeout},
           {CURLE_COULDNT_CONNECT, ErrorKind::kOther},
           {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::kOther},
           {CURLE_RECV_ERROR, ErrorKind::kOther},
       }) {
    // The streamed code prints as a number and tells which row failed.
    EXPECT_EQ(detail::KindOfCurlCode(code), kind) << code;
  }
}

}  // namespace
}  // namespace velquora::net
