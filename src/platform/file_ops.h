// Low-level file operations with UTF-8 paths, for atomicfile and other code
// that must control exactly which system calls happen (exclusive creation,
// fsync, rename over an existing file).
//
// Owns nothing beyond the handle in File. Called by atomicfile; portable code
// that only needs to read or write a file normally should use atomicfile or
// std::filesystem instead. Never retries and never logs: every failure comes
// back as the system error (see sys_error.h), so callers can classify it.
// Windows paths go through the wide-character APIs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::platform {

// An open file handle, closed (ignoring errors) on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates `path` for reading and writing; fails when it already exists
  // (the error then carries EEXIST / ERROR_FILE_EXISTS). The new file has
  // permission 0600 on POSIX.
  static base::Result<File> CreateExclusive(const std::string& path);

  bool is_open() const;
  const std::string& path() const { return path_; }

  // Writes all of data.
  base::Status Write(std::string_view data);
  // Flushes the file's data to the disk.
  base::Status Sync();
  // Closes the handle; the File is closed afterwards even when this fails.
  base::Status Close();

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
#else
  int fd_ = -1;
#endif
};

// True when the error says the file was there already (exclusive creation).
bool IsExistCode(int code);

// Sets the permission bits. Windows knows only the read-only attribute: it is
// set when the owner-write bit (0200) is clear and cleared otherwise.
base::Status Chmod(const std::string& path, int perm);

// Renames `from` to `to`, replacing an existing `to` atomically (rename(2);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
base::Status RenameReplace(const std::string& from, const std::string& to);

// The whole content of a file; a missing file is an error for which
// Is(err, base::NotExist()).
base::Result<std::string> ReadWholeFile(const std::string& path);

// Deletes a file; a missing file is an error for which Is(err, NotExist()).
base::Status RemoveFile(const std::string& path);

// Creates the directory and every missing parent with the given permission
// bits (before the umask). An existing directory is success; an existing
// non-directory on the way is an error.
base::Status MkdirAll(const std::string& path, int perm = 0755);

}  // namespace velquora::platform
