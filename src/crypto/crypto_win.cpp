// BCrypt backend (Windows CNG).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "crypto/crypto.h"
#include "crypto/gcm_args.h"

namespace velquora::crypto {
namespace {

// The status BCryptDecrypt gives for a tag that doesn't match. The cast makes it a negative
// NTSTATUS, so it compares equal to the returned value and Ok() is false for it.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS is signed: success and informational codes have the top bit clear, warnings and errors
// are negative.
bool Ok(NTSTATUS s) { return s >= 0; }

// The cast to unsigned keeps the usual hex form: 0xC000A002 would otherwise print as a negative
// number, -3FFF5FFE.
base::Error CngError(std::string_view what, NTSTATUS status) {
  return base::Errorf("crypto: {}: NTSTATUS 0x{:08X}", what, static_cast<uint32_t>(status));
}

// CNG declares its input buffers as non-const, hence the const_cast. Use this for buffers that CNG
// only reads, and keep the viewed data alive during the call.
PUCHAR Bytes(std::string_view s) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

// Algorithm providers are opened once and shared; CNG handles are safe to use
// from several threads.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  // Result of opening and setting up the provider; handle may be used only when Ok(status) holds.
  NTSTATUS status = 0;
};

// The static is initialised once, even with several threads calling. A failure is stored as well,
// so later calls see the same status and don't retry.
const Provider& SHA256Provider() {
  static const Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return r;
  }();
  return p;
}

const Provider& AESGCMProvider() {
  static const Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    // Keys take their chaining mode from the provider when they are generated, so GCM is set
    // before any key exists. A failure here overwrites status, so a provider that opened but
    // didn't accept GCM is refused too.
    if (Ok(r.status)) {
      r.status = BCryptSetProperty(r.handle, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                   sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    }
    return r;
  }();
  return p;
}

// Owns one CNG key handle and destroys it on every return path of the caller. Call Generate once
// per object, since another call would overwrite the handle.
class Key {
 public:
  ~Key() {
    if (handle_ != nullptr) BCryptDestroyKey(handle_);
  }
  NTSTATUS Generate(std::string_view secret) {
    return BCryptGenerateSymmetricKey(AESGCMProvider().handle, &handle_, nullptr, 0, Bytes(secret),
                                      static_cast<ULONG>(secret.size()), 0);
  }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// CNG takes ULONG lengths; inputs of 4 GiB or more are refused rather than
// cut short.
base::Status CheckLength(std::string_view what, size_t n) {
  // 4294967295 bytes still pass and 4294967296 are refused.
  if (n > ULONG_MAX) return base::Fail(base::Errorf("crypto: {}过长（{} 字节）", what, n));
  return base::Ok();
}

// The returned struct holds pointers into nonce, aad and tag, so all three must outlive the BCrypt
// call and tag must not be resized before it. tag is a mutable reference because BCryptEncrypt
// writes the computed tag through it, while BCryptDecrypt reads the expected one.
base::Result<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO> ModeInfo(std::string_view nonce,
                                                            std::string_view aad, std::string& tag) {
  if (auto st = CheckLength("附加数据", aad.size()); !st) return base::Fail(st.error());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : Bytes(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = reinterpret_cast<PUCHAR>(tag.data());
  info.cbTag = static_cast<ULONG>(tag.size());
  return info;
}

}  // namespace

// Some CNG implementations (Wine's among them) skip the tag check when there
// is no ciphertext, which would accept any tag for an empty message. For that
// case the expected tag is computed by sealing the empty message and compared
// in constant time.
static base::Result<std::string> OpenEmpty(std::string_view key, std::string_view nonce,
                                           std::string_view tag, std::string_view aad) {
  // With no plaintext the sealed result is the tag alone, so it can be compared with tag index by
  // index.
  auto expected = AESGCMSeal(key, nonce, {}, aad);
  if (!expected) return base::Fail(expected.error());
  unsigned char diff = 0;
  // ORs the differences of all bytes instead of stopping at the first one, so the time taken
  // doesn't show where the tags differ.
  for (size_t i = 0; i < kGCMTagSize; ++i) diff |= static_cast<unsigned char>((*expected)[i] ^ tag[i]);
  if (diff != 0) return base::Fail(internal::AuthFailed());
  return std::string();
}

std::string SHA256(std::string_view data) {
  std::string out(kSHA256Size, '\0');
  const Provider& p = SHA256Provider();
  if (!Ok(p.status)) return {};
  // One hash object so inputs beyond ULONG_MAX are fed in pieces.
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!Ok(BCryptCreateHash(p.handle, &h, nullptr, 0, nullptr, 0, 0))) return {};
  bool ok = true;
  // Feeds 1 GiB at a time, with substr shortening the last piece: 2.5 GiB goes in as 1, 1 and 0.5.
  // Empty data skips the loop and the digest is that of no input.
  for (size_t off = 0; ok && off < data.size(); off += 1u << 30) {
    std::string_view piece = data.substr(off, 1u << 30);
    ok = Ok(BCryptHashData(h, Bytes(piece), static_cast<ULONG>(piece.size()), 0));
  }
  ok = ok && Ok(BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), kSHA256Size, 0));
  BCryptDestroyHash(h);
  // An unusable provider yields an empty digest, which no caller accepts as
  // a key (AES-256 insists on 32 bytes).
  return ok ? out : std::string();
}

base::Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  if (auto st = internal::CheckGCMArgs(key, nonce); !st) return base::Fail(st.error());
  // Counting the tag here keeps the sealed message within the limit that AESGCMOpen applies to its
  // whole input.
  if (auto st = CheckLength("明文", plaintext.size() + kGCMTagSize); !st) return base::Fail(st.error());
  const Provider& p = AESGCMProvider();
  if (!Ok(p.status)) return base::Fail(CngError("打开 AES-GCM 算法失败", p.status));
  Key k;
  if (NTSTATUS s = k.Generate(key); !Ok(s)) return base::Fail(CngError("导入 AES 密钥失败", s));

  std::string tag(kGCMTagSize, '\0');
  auto info = ModeInfo(nonce, aad, tag);
  if (!info) return base::Fail(info.error());
  std::string out(plaintext.size(), '\0');
  ULONG written = 0;
  // One call handles the whole message. The nonce travels in info, so the separate IV argument is
  // null, and the tag is written into the local string that info points to.
  NTSTATUS s = BCryptEncrypt(k.get(), plaintext.empty() ? nullptr : Bytes(plaintext),
                             static_cast<ULONG>(plaintext.size()), &*info, nullptr, 0,
                             out.empty() ? nullptr : reinterpret_cast<PUCHAR>(out.data()),
                             static_cast<ULONG>(out.size()), &written, 0);
  if (!Ok(s)) return base::Fail(CngError("AES-GCM 加密失败", s));
  out.resize(written);
  out += tag;
  return out;
}

base::Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad) {
  if (auto st = internal::CheckGCMArgs(key, nonce); !st) return base::Fail(st.error());
  // Must run before the tag is split off: with 15 bytes, the subtraction below would wrap around.
  if (auto st = internal::CheckSealedSize(sealed); !st) return base::Fail(st.error());
  if (auto st = CheckLength("密文", sealed.size()); !st) return base::Fail(st.error());
  const Provider& p = AESGCMProvider();
  if (!Ok(p.status)) return base::Fail(CngError("打开 AES-GCM 算法失败", p.status));
  Key k;
  if (NTSTATUS s = k.Generate(key); !Ok(s)) return base::Fail(CngError("导入 AES 密钥失败", s));

  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGCMTagSize);
  // A copy, because ModeInfo needs a mutable string. For 20 sealed bytes, the first 4 are
  // ciphertext and the last 16 the tag.
  std::string tag(sealed.substr(ciphertext.size()));
  if (ciphertext.empty()) return OpenEmpty(key, nonce, tag, aad);
  auto info = ModeInfo(nonce, aad, tag);
  if (!info) return base::Fail(info.error());
  std::string out(ciphertext.size(), '\0');
  ULONG written = 0;
  NTSTATUS s = BCryptDecrypt(k.get(), ciphertext.empty() ? nullptr : Bytes(ciphertext),
                             static_cast<ULONG>(ciphertext.size()), &*info, nullptr, 0,
                             out.empty() ? nullptr : reinterpret_cast<PUCHAR>(out.data()),
                             static_cast<ULONG>(out.size()), &written, 0);
  // Tested before the general failure so that a mismatch gives the shared authentication error. On
  // either failure out is dropped, and the caller gets no unauthenticated plaintext.
  if (s == kAuthTagMismatch) return base::Fail(internal::AuthFailed());
  if (!Ok(s)) return base::Fail(CngError("AES-GCM 解密失败", s));
  out.resize(written);
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Requests are split because the length is a ULONG. If one piece fails, the whole result is an
  // error, never a partly filled string; n == 0 succeeds with an empty one.
  for (size_t off = 0; off < n; off += 1u << 30) {
    ULONG piece = static_cast<ULONG>(std::min<size_t>(n - off, 1u << 30));
    NTSTATUS s = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + off), piece,
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Ok(s)) return base::Fail(CngError("读取系统随机数失败", s));
  }
  return out;
}

}  // namespace velquora::crypto
