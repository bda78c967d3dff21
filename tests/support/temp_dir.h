// A fresh directory per test, removed with everything in it at scope exit.
#pragma once

#include <filesystem>
#include <string>

namespace velquora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes; empty when missing.
std::string ReadFileOrEmpty(const std::filesystem::path& p);
// Writes bytes to a file directly (not atomically): for preparing fixtures.
void WriteFileRaw(const std::filesystem::path& p, const std::string& data);

}  // namespace velquora::testing
