// Where things are on this machine: the running executable, the user's
// local application-data and home directories, and the file name of the
// proxy core executable.
//
// Called by paths (the directory layout) and by whoever needs the core's
// file name. Nothing here creates or writes anything; every path is UTF-8.
#pragma once

#include <string>

#include "base/error.h"

namespace velquora::platform {

// Absolute path of the running executable as the OS reports it (Windows:
// GetModuleFileNameW, any length; Linux: /proc/self/exe).
base::Result<std::string> ExecutablePath();

// The path with every symbolic link (and, on Windows, junction) resolved.
// Fails when the path does not exist or cannot be resolved.
base::Result<std::string> ResolveSymlinks(const std::string& path);

// The user's local application-data directory: %LocalAppData% on Windows;
// $XDG_DATA_HOME on Linux, else $HOME/.local/share. A relative
// $XDG_DATA_HOME is ignored, as the XDG base directory rules ask. Unset or empty
// variables are an error.
base::Result<std::string> LocalAppDataDir();

// The user's home directory: %USERPROFILE% on Windows, $HOME on Linux.
base::Result<std::string> HomeDir();

// "mihomo.exe" on Windows, "mihomo" on Linux.
std::string CoreExeName();

}  // namespace velquora::platform
