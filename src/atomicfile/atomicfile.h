// Atomic file operations: every file the program writes for itself goes
// through WriteFrom/Write so a reader sees the old or the new content, never a
// torn file. Read and Remove retry short-lived refusals (Windows sharing and
// lock violations) under the same retry rule as the final rename.
//
// Paths are absolute UTF-8 strings. Nothing here logs; errors are returned
// with the texts the callers expect, wrapping the system error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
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

// A write killed between creating its temporary file and the rename leaves
// the temporary behind, named "<file>.tmp-<decimal number>" beside the file.
// RemoveStaleTemps deletes such files in `dir` (not below it) that were last
// changed at least `min_age` ago; younger ones may belong to a write still
// running in another process and stay, as does every other name. Returns the
// number removed; failures to list or remove are skipped.
inline constexpr std::chrono::minutes kStaleTempAge{10};
int RemoveStaleTemps(const std::string& dir, std::chrono::seconds min_age = kStaleTempAge);
// Whether a file name has the form of our temporary files.
bool IsTempName(std::string_view name);

namespace internal {
// WriteFrom, Read and Remove with the clock their retry pauses run on (the
// operations above use base::SystemClock()), so a test that holds a file
// open moves time itself.
base::Status WriteFrom(base::Clock& clock, const std::string& path, const Producer& produce, int perm);
base::Result<std::string> Read(base::Clock& clock, const std::string& path);
base::Status Remove(base::Clock& clock, const std::string& path);
}  // namespace internal

}  // namespace velquora::atomicfile
