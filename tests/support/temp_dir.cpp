/*
 * Makes a uniquely named directory under the system's temp path, deletes it again, and offers
 * helpers that read and write whole files in binary mode.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>

namespace velquora::testing {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("vqtest-" + std::to_string(rng()));
    std::error_code ec;
    // create_directory returns false for a directory that already exists, so one left by another
    // run is not adopted; the loop draws another name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrEmpty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileRaw(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace velquora::testing
