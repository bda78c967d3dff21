// System error codes turned into base::Error values.
//
// Owns the mapping from errno (POSIX) or GetLastError (Windows) to an Error
// with a readable text, a base::SysError payload and, for "no such file or
// directory", the base::NotExist() identity. Called by every platform backend
// that reports a failed system call, and by the retry rule of atomicfile
// through IsTransientFileError. Never logs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::platform {

// The operating system's own text for a code ("No such file or directory";
// on Windows whatever FormatMessageW gives in the system's language, without
// the trailing line break).
std::string SysErrorText(int code);

// "<op> <path>: <text>" (or "<op>: <text>" without a path), carrying
// SysError{code} and, when the code means the file or a directory on its way
// is missing, the NotExist() identity.
base::Error SysErrorFromCode(int code, std::string_view op, std::string_view path = {});

// Same for the calling thread's last error (errno or GetLastError). Read it
// immediately after the failing call.
base::Error LastSysError(std::string_view op, std::string_view path = {});

// True when the code means "does not exist" on this platform.
bool IsNotExistCode(int code);

// A refusal that goes away by itself: a Windows error carrying code 5
// (access denied, also what a pending delete gives), 32 (sharing violation)
// or 33 (lock violation), found through any wrapping. No POSIX error is
// transient.
bool IsTransientFileError(const base::Error& err);

}  // namespace velquora::platform
