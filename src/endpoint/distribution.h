// The endpoint distribution file: an outer JSON envelope {"v":1,"t":stamp,
// "d":Base64(nonce | AES-256-GCM ciphertext | tag)} whose plaintext lists the
// panel and subscription hosts. Successful authentication of the ciphertext
// is the only proof that a file is genuine.
//
// Parsing (used by the resolver and the fuzz targets) and sealing (used by
// the publishing tool and the sandbox) live together so that both sides use
// one key derivation. The key text is a build-time secret: nothing here logs
// it or puts it into an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "endpoint/endpoints.h"
#include "logging/logging.h"

namespace velquora::endpoint {

struct DerivedKey {
  std::string key;  // 32 bytes
  // Set when the fingerprint's digits did not decode (an odd count); then no
  // fingerprint was bound.
  std::optional<base::Error> fingerprint_error;
};

// SHA-256 over the key text's bytes (as text, not decoded), followed by the
// fingerprint's bytes: the hex digits of `fingerprint` (other characters
// dropped) decoded, when any are present and they decode.
DerivedKey DeriveKey(std::string_view key_text, std::string_view fingerprint);

// Why a file was rejected: the log message and its attributes.
struct Rejection {
  std::string message;
  std::vector<logging::Attr> attrs;
};

struct OuterEnvelope {
  std::optional<int64_t> V;  // absent when missing or null
  int64_t T = 0;
  std::string D;
};

base::Result<OuterEnvelope> ParseOuter(std::string_view body);
// Base64, length and authentication check, then AES-256-GCM open.
base::Result<std::string> DecryptPayload(std::string_view key, std::string_view d);
// The plaintext payload into Endpoints (IssuedAt left 0); rejects a payload
// without any panel host.
std::expected<Endpoints, Rejection> ParsePayload(std::string_view plaintext);

// The whole check: envelope, version, decryption, payload.
std::expected<Endpoints, Rejection> ParseDistribution(std::string_view body, std::string_view key);

// Encrypts a payload JSON (which must itself parse and list a panel host)
// into a distribution file with a fresh random nonce.
base::Result<std::string> SealDistribution(std::string_view payload_json, std::string_view key,
                                           int64_t issued_at);

}  // namespace velquora::endpoint
