// Windows backend placeholder: links the interface until the WinHTTP backend
// lands. Every request fails with a transport error of kind kOther.
#include "net/http_client.h"

namespace velquora::net {
namespace {

class UnbuiltClient : public HttpClient {
 public:
  base::Result<Response> Do(const base::Context&, const Request&) override {
    return base::Fail(base::Error("net: WinHTTP backend not built yet")
                          .WithPayload(TransportError{ErrorKind::kOther}));
  }
};

}  // namespace

std::unique_ptr<HttpClient> NewClient(const ClientOptions&) {
  return std::make_unique<UnbuiltClient>();
}

}  // namespace velquora::net
