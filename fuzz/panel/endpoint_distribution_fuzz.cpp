// The endpoint distribution file (outer envelope, decryption, payload) and
// the cache file. The plaintext payload parser is fuzzed directly too, since
// no mutated input gets past the authentication tag.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/distribution.h"
#include "endpoint/endpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = velquora::endpoint::DeriveKey("fuzz key", "").key;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)velquora::endpoint::ParseDistribution(in, key);
  if (auto e = velquora::endpoint::ParsePayload(in)) {
    (void)e->SubscribeURLCandidates("https://panel.example/api/v1/client/subscribe?token=t");
  }
  if (auto e = velquora::endpoint::DecodeEndpoints(in)) {
    // What is decoded from the cache must encode and decode to the same.
    auto again = velquora::endpoint::DecodeEndpoints(velquora::endpoint::EncodeEndpoints(*e));
    if (!again || !(*again == *e)) __builtin_trap();
  }
  return 0;
}
