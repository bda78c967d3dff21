// OpenSSL libcrypto backend.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/gcm_args.h"

namespace velquora::crypto {
namespace {

// Seals and opens AES-256-GCM messages, hashes with SHA-256 and draws random bytes through
// libcrypto. Seal and Open first check their arguments, then share GcmUpdate for everything up to
// the tag: Seal reads the tag after finalising, while Open must supply it before. A fresh cipher
// context per call, released through this deleter on every return path, keeps calls from sharing
// cipher state. Library failures become error results through OpenSslError.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure is
// not reported with a leftover cause. An empty queue gives code 0 and keeps the text "unknown
// error".
base::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("crypto: {}: {}", what, buf);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's update calls take int lengths; feed larger inputs in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// Starts AES-256-GCM in `ctx`, encrypting or decrypting, feeds it the
// additional data and runs `in` through into `dst`; returns the bytes
// written. The tag is the caller's.
base::Result<size_t> GcmUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view key,
                               std::string_view nonce, std::string_view aad, std::string_view in,
                               unsigned char* dst) {
  const int enc = encrypt ? 1 : 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because loading reads as many nonce bytes as the length set before.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, Bytes(key), Bytes(nonce), enc) != 1) {
    return base::Fail(OpenSslError("初始化 AES-GCM 失败"));
  }
  int n = 0;
  // A null output pointer marks the input as additional data, which is authenticated but not
  // encrypted. GCM needs all of it before the first byte of text; empty data skips the loop.
  for (size_t off = 0; off < aad.size(); off += kChunk) {
    auto piece = aad.substr(off, kChunk);
    if (EVP_CipherUpdate(ctx, nullptr, &n, Bytes(piece), static_cast<int>(piece.size())) != 1) {
      return base::Fail(OpenSslError("AES-GCM 附加数据"));
    }
  }
  size_t written = 0;
  // Each piece fits an int: 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB, with `written`
  // moving the output along.
  for (size_t off = 0; off < in.size(); off += kChunk) {
    auto piece = in.substr(off, kChunk);
    if (EVP_CipherUpdate(ctx, dst + written, &n, Bytes(piece), static_cast<int>(piece.size())) != 1) {
      return base::Fail(OpenSslError(encrypt ? "AES-GCM 加密" : "AES-GCM 解密"));
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

}  // namespace

std::string SHA256(std::string_view data) {
  std::string out(kSHA256Size, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  return out;
}

base::Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  if (auto st = internal::CheckGCMArgs(key, nonce); !st) return base::Fail(st.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSslError("EVP_CIPHER_CTX_new"));
  // Room for the tag behind the ciphertext: 5 bytes of plaintext give a 21-byte result.
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto updated = GcmUpdate(ctx.get(), true, key, nonce, aad, plaintext, dst);
  if (!updated) return base::Fail(updated.error());
  size_t written = *updated;
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &n) != 1) {
    return base::Fail(OpenSslError("AES-GCM 加密"));
  }
  written += static_cast<size_t>(n);
  // The tag exists only once EVP_EncryptFinal_ex has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, dst + written) != 1) {
    return base::Fail(OpenSslError("AES-GCM 认证标签"));
  }
  out.resize(written + kGCMTagSize);
  return out;
}

base::Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad) {
  if (auto st = internal::CheckGCMArgs(key, nonce); !st) return base::Fail(st.error());
  // Must precede the subtraction below, which would wrap around for input shorter than the tag.
  if (auto st = internal::CheckSealedSize(sealed); !st) return base::Fail(st.error());
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGCMTagSize);
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSslError("EVP_CIPHER_CTX_new"));
  std::string out(ciphertext.size() + kGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto updated = GcmUpdate(ctx.get(), false, key, nonce, aad, ciphertext, dst);
  if (!updated) return base::Fail(updated.error());
  size_t written = *updated;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1) {
    return base::Fail(OpenSslError("AES-GCM 认证标签"));
  }
  int n = 0;
  // This is where the tag is compared. Until it succeeds, `out` holds unverified plaintext, so
  // failure returns only the error.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &n) != 1) {
    ERR_clear_error();
    return base::Fail(internal::AuthFailed());
  }
  written += static_cast<size_t>(n);
  out.resize(written);
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // RAND_bytes takes an int length, hence the pieces; n = 0 returns an empty string without
  // calling it.
  for (size_t off = 0; off < n; off += kChunk) {
    size_t piece = std::min(kChunk, n - off);
    if (RAND_bytes(dst + off, static_cast<int>(piece)) != 1) {
      return base::Fail(OpenSslError("读取系统随机数失败"));
    }
  }
  return out;
}

}  // namespace velquora::crypto
