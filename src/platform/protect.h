// Data protection for the current user: seals small secrets (the stored
// sign-in credentials) so that the blob opens only for the same user on the
// same machine, and only with the same associated entropy.
//
// Windows: CryptProtectData / CryptUnprotectData for the current user, UI
// forbidden, the entropy passed as the optional entropy blob.
// Linux: AES-256-GCM under a random 32-byte per-user key kept in a 0600 file
// "velquora/protect.key" in the user's configuration directory
// ($XDG_CONFIG_HOME, else $HOME/.config), deliberately outside the data
// directory, so a blob copied into another user's data directory does not
// open. The key file is created on first use; racing creators agree on one
// key. The entropy is bound in as associated data.
//
// Called by the store. Nothing here logs; the secret never appears in an
// error text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::platform {

base::Result<std::string> ProtectForUser(std::string_view plain, std::string_view entropy);
base::Result<std::string> UnprotectForUser(std::string_view blob, std::string_view entropy);

}  // namespace velquora::platform
