// The embedded payload: the proxy core executable and its GeoIP database,
// gzip-compressed inside our own executable, extracted into the core home
// directory once per build.
//
// Called by the process entry right after logging is set up. A stamp file
// (".bundle") records which build's payload is on disk, so a normal start
// decompresses nothing. Files are replaced atomically; a damaged payload never
// replaces a good file, and a target that cannot be replaced (the core still
// running on Windows) is kept with a warning. Temporaries that an
// interrupted write left in the directory are removed once they are stale
// (atomicfile::RemoveStaleTemps), whether or not anything is extracted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/logging.h"

namespace velquora::bundle {

// "bundle: exe 内未嵌入随包资源"; wrapped by every error about an embedded
// file that cannot be found.
const base::Error& ErrPayloadMissing();

struct PayloadEntry {
  std::string embedded;  // name inside the payload folder, e.g. "mihomo.exe.gz"
  std::string target;    // file name in the core home directory
  int perm;
};

// The fixed table, in extraction order: the core executable, then the GeoIP
// database. The core's file name is the platform's ("mihomo.exe" / "mihomo").
std::vector<PayloadEntry> PayloadTable();

// A read-only set of embedded files.
class EmbeddedFiles {
 public:
  virtual ~EmbeddedFiles() = default;
  // The file's bytes, or nothing when it is not embedded.
  virtual std::optional<std::string_view> Find(std::string_view name) const = 0;
};

// The files built into this executable.
const EmbeddedFiles& BuiltIn();

// SHA-256 (lower-case hexadecimal) of the uncompressed payload files, laid
// down by the build next to the payload. The elevated core host runs and
// installs nothing else.
struct PayloadDigests {
  std::string Core;
  std::string GeoIP;
};
PayloadDigests BuiltInDigests();

// Extracts the built-in payload into dir (which exists) for this version.
base::Status Extract(const std::string& dir, const std::string& version,
                     std::optional<logging::Logger> log = std::nullopt);
// Same, from any embedded file set (tests).
base::Status ExtractFrom(const EmbeddedFiles& files, const std::string& dir,
                         const std::string& version,
                         std::optional<logging::Logger> log = std::nullopt);

// The stamp text for this file set and version, or the missing-payload error.
base::Result<std::string> ExpectedStamp(const EmbeddedFiles& files, const std::string& version);

}  // namespace velquora::bundle
