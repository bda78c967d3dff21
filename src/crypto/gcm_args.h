// Argument checks shared by the AES-256-GCM backends, so both platforms
// reject the same malformed calls with the same texts.
#pragma once

#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace velquora::crypto::internal {

base::Status CheckGCMArgs(std::string_view key, std::string_view nonce);
// For Open: the sealed form must at least hold the tag.
base::Status CheckSealedSize(std::string_view sealed);
const base::Error& AuthFailed();

}  // namespace velquora::crypto::internal
