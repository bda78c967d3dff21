// The directory layout: where the program lives and where it keeps its data.
//
// Resolve() is called once by the process entry before anything else; the
// resulting Layout is handed to every component that touches files. It
// creates the data directories; it never creates or writes InstallDir.
// Portable: the operating system is reached only through platform/.
#pragma once

#include <string>

#include "base/error.h"

namespace velquora::paths {

// All four are absolute UTF-8 paths with the native separator.
struct Layout {
  std::string InstallDir;   // holds the running executable, links resolved
  std::string DataDir;      // <local app-data>/Velquora
  std::string CoreHomeDir;  // DataDir/core: the core, its configuration and GeoIP data
  std::string LogDir;       // DataDir/logs

  // Pure joins, no file-system access.
  std::string CoreExe() const;        // CoreHomeDir/<core executable name>
  std::string CoreConfig() const;     // CoreHomeDir/config.yaml
  std::string GeoIP() const;          // CoreHomeDir/geoip.metadb
  std::string SysProxyState() const;  // DataDir/sysproxy.json
};

// Finds the executable and the local app-data directory, builds the layout
// and creates DataDir, CoreHomeDir and LogDir (with missing parents, 0755).
// DataDir is then made private to its owner (0700 on POSIX), and when it was
// not, everything already in it loses group and other access.
base::Result<Layout> Resolve();

// Resolve with the two operating-system answers given: the executable's
// path and the local app-data directory (or why they could not be found).
base::Result<Layout> ResolveFrom(const base::Result<std::string>& executable,
                                 const base::Result<std::string>& local_app_data);

}  // namespace velquora::paths
