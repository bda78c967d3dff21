// The sandbox's own certificate authority: on first start it makes a CA and a
// server certificate for 127.0.0.1 and localhost signed by it, and keeps both
// in the state directory (the keys readable by the owner only); later starts
// reuse them while the server certificate has more than a day left, so a
// client that trusts the CA file keeps trusting the sandbox across restarts.
// Every ECDSA signature it makes or keeps has r and s at the key's full width:
// a narrower one is valid, but Wine's certificate chain check refuses it.
//
// The client trusts the CA through a build setting of sandbox builds only;
// nothing here turns certificate checks off anywhere.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace velquora::sandbox {

struct TLSFiles {
  std::filesystem::path ca_file;    // ca.pem: what clients trust
  std::filesystem::path cert_file;  // server.pem: the server certificate, then the CA
  std::filesystem::path key_file;   // server.key
};

base::Result<TLSFiles> EnsureCertificates(const std::filesystem::path& dir);

}  // namespace velquora::sandbox
