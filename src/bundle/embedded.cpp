#include <cstddef>

#include "bundle/bundle.h"

// Symbols laid down by payload.S with .incbin: each file's first byte and the
// byte after its last.
extern "C" {
extern const char vq_payload_core_start[];
extern const char vq_payload_core_end[];
extern const char vq_payload_geoip_start[];
extern const char vq_payload_geoip_end[];
extern const char vq_payload_core_sum[];   // 64 hexadecimal characters
extern const char vq_payload_geoip_sum[];  // 64 hexadecimal characters
}

namespace velquora::bundle {

namespace {

class LinkedFiles : public EmbeddedFiles {
 public:
  std::optional<std::string_view> Find(std::string_view name) const override {
    auto table = PayloadTable();
    if (name == table[0].embedded) return Span(vq_payload_core_start, vq_payload_core_end);
    if (name == table[1].embedded) return Span(vq_payload_geoip_start, vq_payload_geoip_end);
    return std::nullopt;
  }

 private:
  static std::optional<std::string_view> Span(const char* b, const char* e) {
    // An empty file means the build embedded nothing for it.
    if (e <= b) return std::nullopt;
    return std::string_view(b, static_cast<size_t>(e - b));
  }
};

}  // namespace

PayloadDigests BuiltInDigests() {
  return {std::string(vq_payload_core_sum, 64), std::string(vq_payload_geoip_sum, 64)};
}

const EmbeddedFiles& BuiltIn() {
  static const LinkedFiles files;
  return files;
}

}  // namespace velquora::bundle
