// Cryptographic primitives behind one interface: SHA-256, AES-256-GCM,
// a secure random source, standard Base64 and hexadecimal.
//
// Bytes travel as std::string (binary-safe). Backends: OpenSSL libcrypto on
// POSIX (crypto_posix.cpp), BCrypt on Windows (crypto_win.cpp); Base64 and hex
// are portable code. Nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::crypto {

inline constexpr size_t kSHA256Size = 32;
inline constexpr size_t kAESKeySize = 32;
inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// The 32-byte digest.
std::string SHA256(std::string_view data);

// AES-256-GCM. Seal returns ciphertext followed by the 16-byte tag; Open takes
// that form and fails (without output) when the tag does not verify.
base::Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad = {});
base::Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad = {});

// n bytes from the operating system's secure random source.
base::Result<std::string> RandomBytes(size_t n);

// Standard alphabet with padding; Decode is strict (rejects bad characters,
// wrong padding, and non-zero trailing bits). The stand-ins in tools/ keep
// encoders of their own on purpose: the sandbox relay checks the stand-in
// core's Proxy-Authorization with this one, and a fault here must not hide
// behind the same code on both sides; the WebView2 stand-in links none of
// the client's libraries.
std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);

// Lower-case hex; Decode accepts either case and rejects odd lengths.
std::string HexEncode(std::string_view data);
base::Result<std::string> HexDecode(std::string_view text);

}  // namespace velquora::crypto
