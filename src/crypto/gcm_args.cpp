/*
 * Checks key, nonce and sealed-message sizes before any cipher work, and supplies the single error
 * used for failed authentication.
 */
#include "crypto/gcm_args.h"

namespace velquora::crypto::internal {

base::Status CheckGCMArgs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAESKeySize) {
    return base::Fail(base::Errorf("crypto: AES-256 密钥必须是 {} 字节，实际 {} 字节", kAESKeySize, key.size()));
  }
  if (nonce.size() != kGCMNonceSize) {
    return base::Fail(base::Errorf("crypto: GCM 随机数必须是 {} 字节，实际 {} 字节", kGCMNonceSize, nonce.size()));
  }
  return base::Ok();
}

// Exactly the tag size passes: that is a sealed empty message.
base::Status CheckSealedSize(std::string_view sealed) {
  if (sealed.size() < kGCMTagSize) {
    return base::Fail(base::Errorf("crypto: 密文长度 {} 不足以包含认证标签", sealed.size()));
  }
  return base::Ok();
}

// Built on first use and static, so the returned reference stays valid.
const base::Error& AuthFailed() {
  static const base::Error e = base::Error::Sentinel("crypto: 消息认证失败");
  return e;
}

}  // namespace velquora::crypto::internal
