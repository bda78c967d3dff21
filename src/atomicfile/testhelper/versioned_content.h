// Large, distinct file contents for the crash test: each version is fully
// determined by its number, so a reader can tell a complete version from a
// torn or mixed one by regenerating it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velquora::atomicfile::testing {

// Sizes differ between versions (64 KiB to ~1 MiB) so a file cut short or
// extended by another version's tail is caught by length as well as bytes.
inline size_t VersionedSize(uint64_t version) {
  return 64 * 1024 + static_cast<size_t>((version * 7919) % (960 * 1024));
}

inline std::string VersionedContent(uint64_t version) {
  const size_t size = VersionedSize(version);
  std::string out = "version " + std::to_string(version) + "\n";
  uint64_t x = version * 0x9E3779B97F4A7C15ULL + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += static_cast<char>('a' + x % 26);
  }
  return out;
}

// The version number when `content` is exactly one complete version.
inline std::optional<uint64_t> ParseVersion(const std::string& content) {
  if (content.rfind("version ", 0) != 0) return std::nullopt;
  size_t nl = content.find('\n');
  if (nl == std::string::npos || nl == 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 8; i < nl; ++i) {
    if (content[i] < '0' || content[i] > '9' || i - 8 > 18) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(content[i] - '0');
  }
  if (content != VersionedContent(v)) return std::nullopt;
  return v;
}

}  // namespace velquora::atomicfile::testing
