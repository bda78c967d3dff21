// Windows backend placeholder: the one-request interface, failing clearly
// until the WinHTTP backend lands. Every exchange fails with a transport
// error of kind kOther before anything is sent.
#include "net/http_backend.h"

namespace velquora::net {
namespace {

class UnbuiltBackend final : public Backend {
 public:
  base::Status Run(const base::Context&, const Exchange&, ExchangeObserver&) override {
    return base::Fail(base::Error("the WinHTTP backend is not built yet")
                          .WithPayload(TransportError{ErrorKind::kOther}));
  }
};

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend(const ClientOptions&) {
  return std::make_unique<UnbuiltBackend>();
}

}  // namespace velquora::net
