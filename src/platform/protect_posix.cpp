#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "platform/protect.h"
#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

// Blob layout: version byte, 12-byte nonce, ciphertext with the 16-byte tag.
constexpr char kBlobVersion = 1;
constexpr size_t kBlobOverhead = 1 + crypto::kGCMNonceSize + crypto::kGCMTagSize;

base::Result<std::string> KeyDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::Fail(base::Error("找不到用户配置目录（HOME 未设置）"));
    base = std::filesystem::path(home) / ".config";
  }
  return (base / "velquora").string();
}

base::Status MakeKeyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (ec) return base::Fail(base::Error(fmt::format("创建目录 {}: {}", dir, ec.message())));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(SysErrorFromCode(errno, "创建目录", dir));
  }
  return base::Ok();
}

// Reads the key file. nullopt when it does not exist; an error when it cannot
// be read. The content is returned whatever its length.
base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(SysErrorFromCode(errno, "读取密钥文件"));
  }
  std::string data;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(SysErrorFromCode(e, "读取密钥文件"));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > 4096) break;  // far larger than any key: damaged
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysErrorFromCode(errno, "写入密钥文件"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Publishes a fresh random key under `path` unless one appears first. The key
// is written completely to a private temporary file and then hard-linked to
// the final name, which fails if the name exists: a reader never sees a
// partial key, and of several racing creators exactly one link succeeds.
base::Status CreateKeyFile(const std::string& dir, const std::string& path) {
  auto key = crypto::RandomBytes(crypto::kAESKeySize);
  if (!key) return base::Fail(key.error());
  auto suffix = crypto::RandomBytes(8);
  if (!suffix) return base::Fail(suffix.error());
  std::string tmp = dir + "/protect.key.tmp-" + crypto::HexEncode(*suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(SysErrorFromCode(errno, "创建密钥文件"));
  auto written = WriteAll(fd, *key);
  if (written && ::fsync(fd) != 0) written = base::Fail(SysErrorFromCode(errno, "写入密钥文件"));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && link_errno != EEXIST) return base::Fail(SysErrorFromCode(link_errno, "创建密钥文件"));
  return base::Ok();
}

// The user's key. Sealing creates it on first use; opening never does, since
// without a key there is nothing it could open.
base::Result<std::string> UserKey(bool create) {
  auto dir = KeyDir();
  if (!dir) return base::Fail(dir.error());
  if (auto s = MakeKeyDir(*dir); !s) return base::Fail(s.error());
  std::string path = *dir + "/protect.key";
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto existing = ReadKeyFile(path);
    if (!existing) return base::Fail(existing.error());
    if (*existing) {
      if ((*existing)->size() == crypto::kAESKeySize) return std::move(**existing);
      // A key of the wrong length opens nothing that was ever sealed; replace
      // it so that new secrets can be kept again.
      if (!create) return base::Fail(base::Error("密钥文件已损坏"));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(SysErrorFromCode(errno, "删除损坏的密钥文件"));
      }
    } else if (!create) {
      return base::Fail(base::Error("本机没有这个用户的密钥"));
    }
    if (auto s = CreateKeyFile(*dir, path); !s) return base::Fail(s.error());
  }
  return base::Fail(base::Error("密钥文件无法建立"));
}

}  // namespace

base::Result<std::string> ProtectForUser(std::string_view plain, std::string_view entropy) {
  auto key = UserKey(true);
  if (!key) return base::Fail(key.error());
  auto nonce = crypto::RandomBytes(crypto::kGCMNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  auto sealed = crypto::AESGCMSeal(*key, *nonce, plain, entropy);
  if (!sealed) return base::Fail(sealed.error());
  std::string blob;
  blob.reserve(1 + nonce->size() + sealed->size());
  blob.push_back(kBlobVersion);
  blob += *nonce;
  blob += *sealed;
  return blob;
}

base::Result<std::string> UnprotectForUser(std::string_view blob, std::string_view entropy) {
  if (blob.size() < kBlobOverhead || blob[0] != kBlobVersion) {
    return base::Fail(base::Error("数据格式不对"));
  }
  auto key = UserKey(false);
  if (!key) return base::Fail(key.error());
  auto nonce = blob.substr(1, crypto::kGCMNonceSize);
  auto sealed = blob.substr(1 + crypto::kGCMNonceSize);
  auto plain = crypto::AESGCMOpen(*key, nonce, sealed, entropy);
  if (!plain) return base::Fail(base::Errorf("数据无法解密（不是当前用户的数据或已损坏）: {}", plain.error()));
  return plain;
}

}  // namespace velquora::platform
