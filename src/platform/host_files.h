// Files that the elevated core host reads or writes on behalf of the
// unprivileged user, handled so that nothing the user could change after the
// host looked at it is executed, read as configuration or written through.
//
// Used by the elevated core host (and by the supervisor to create core.log
// before it launches the host). Every open refuses a link in the last path
// element (O_NOFOLLOW; on Windows a reparse point) and anything but a regular
// file. Nothing here logs.
//
// Guarantees by platform:
//   Linux: an ExecImage is a sealed memfd (no write, grow or shrink ever
//   again) started with fexecve, so the bytes that were checked are the bytes
//   that run. A PrivateDir is made by mkdtemp under /tmp (sticky, so nobody
//   else can rename or remove it) with mode 0700 for the host's user. The
//   host log must be owned by the invoking user: PKEXEC_UID when pkexec made
//   us root, the real user otherwise.
//   Windows: a PrivateDir gets a protected DACL for Administrators and SYSTEM
//   only; an ExecImage is a file in it held open without write or delete
//   sharing until the image is released (after the process has started, the
//   system holds the mapped image against writes). File ownership is not
//   compared on Windows; the reparse-point and file-type checks still apply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::platform {

// The user whose files the host acts on: see the header comment. -1 on
// Windows (not compared).
int InvokingUser();

// The whole content of a regular file, opened without following a link at
// its last element; a link, a directory, a device or a file above `limit`
// bytes is refused.
base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// Creates `path` for the current user (mode 0600 from the start) or empties
// it when it is already there, never following a link at its last element.
base::Status CreatePrivateFile(const std::string& path);

// The log file of the elevated host: an existing regular file owned by
// `owner` (see InvokingUser), not a link, opened for appending.
class HostLog {
 public:
  virtual ~HostLog() = default;
  // Empties the file.
  virtual base::Status Truncate() = 0;
  virtual base::Status Append(std::string_view text) = 0;
  // The descriptor / handle a child's output can be pointed at
  // (ProcessOptions::Output::Handle).
  virtual intptr_t native() const = 0;
};
base::Result<std::unique_ptr<HostLog>> OpenHostLog(const std::string& path, int owner);

// A fresh directory only this process's user can write; it is removed with
// everything in it when the object is destroyed.
class PrivateDir {
 public:
  virtual ~PrivateDir() = default;
  virtual const std::string& path() const = 0;
  // Writes a new file in the directory (it must not exist yet), mode 0600.
  virtual base::Status WriteFile(const std::string& name, std::string_view data) = 0;
};
base::Result<std::unique_ptr<PrivateDir>> NewPrivateDir();

// An executable's bytes, fixed so they can no longer change (see above).
class ExecImage {
 public:
  virtual ~ExecImage() = default;
  // The bytes that will run, read back from the sealed image.
  virtual base::Result<std::string> Read() const = 0;
  // What StartProcess runs: a descriptor (Linux) or a path (Windows).
  virtual intptr_t native() const = 0;
  virtual const std::string& path() const = 0;
};
// Seals `bytes` as an executable named `name` (on Windows in `dir`, which
// should be a PrivateDir).
base::Result<std::unique_ptr<ExecImage>> SealExecutable(std::string_view bytes,
                                                        const std::string& name,
                                                        const std::string& dir);

}  // namespace velquora::platform
