// Atomic file operations: every file the program writes for itself goes
// through WriteFrom/Write so a reader sees the old or the new content, never a
// torn file. Read and Remove retry short-lived refusals (Windows sharing and
// lock violations) under the same retry rule as the final rename.
//
// Paths are absolute UTF-8 strings. Nothing here logs; errors are returned
// with the texts the callers expect, wrapping the system error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::atomicfile {

// What a producer writes into: the temporary file.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

using Producer = std::function<base::Status(Writer&)>;

base::Status WriteFrom(const std::string& path, const Producer& produce, int perm);
base::Status Write(const std::string& path, std::string_view data, int perm);
// A missing file is returned as an error for which Is(err, base::NotExist()).
base::Result<std::string> Read(const std::string& path);
// A missing file is success.
base::Status Remove(const std::string& path);
std::string_view StripBOM(std::string_view data);

}  // namespace velquora::atomicfile
