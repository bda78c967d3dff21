// Rewrites one file forever with ever newer versions, until it is killed.
// Usage: kill_writer <path> <first version>
//
// After each version is in place it prints the version number on a line of
// its own, so the test can time its kill relative to the writer's progress.
//
// The content is produced in small pieces with short pauses, like a producer
// that renders as it goes, so a kill often lands while a version is only
// partly written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "atomicfile/testhelper/versioned_content.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kill_writer <path> <first version>\n");
    return 2;
  }
  const std::string path = argv[1];
  constexpr size_t kPiece = 16 * 1024;
  for (uint64_t v = std::strtoull(argv[2], nullptr, 10);; ++v) {
    const std::string content = velquora::atomicfile::testing::VersionedContent(v);
    auto st = velquora::atomicfile::WriteFrom(
        path,
        [&](velquora::atomicfile::Writer& w) -> velquora::base::Status {
          for (size_t off = 0; off < content.size(); off += kPiece) {
            if (auto s = w.Write(std::string_view(content).substr(off, kPiece)); !s) return s;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          return velquora::base::Ok();
        },
        0600);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(v));
    std::fflush(stdout);
  }
}
