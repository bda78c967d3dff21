#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <limits>
#include <memory>

#include "platform/protect.h"

namespace velquora::platform {
namespace {

struct LocalFreeDeleter {
  void operator()(BYTE* p) const {
    if (p) ::LocalFree(p);
  }
};
using LocalBytes = std::unique_ptr<BYTE, LocalFreeDeleter>;

base::Error LastError(const char* what) {
  // Read first, because formatting the message may make calls that overwrite the thread's last
  // error.
  DWORD code = ::GetLastError();
  return base::Error(fmt::format("{} 失败（Windows 错误 {}）", what, code))
      .WithPayload(base::SysError{static_cast<int>(code), true});
}

// Borrows the bytes, so the viewed data must outlive the result; the size must have passed
// TooLarge, as 4294967296 would narrow to 0.
DATA_BLOB Blob(std::string_view data) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(data.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return b;
}

bool TooLarge(std::string_view data) {
  return data.size() > std::numeric_limits<DWORD>::max();
}

}  // namespace

base::Result<std::string> ProtectForUser(std::string_view plain, std::string_view entropy) {
  if (TooLarge(plain) || TooLarge(entropy)) return base::Fail(base::Error("数据过大"));
  DATA_BLOB in = Blob(plain);
  DATA_BLOB extra = Blob(entropy);
  DATA_BLOB out{};
  BOOL ok = ::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                               &out);
  if (!ok) return base::Fail(LastError("加密 CryptProtectData"));
  LocalBytes owned(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

base::Result<std::string> UnprotectForUser(std::string_view blob, std::string_view entropy) {
  if (TooLarge(blob) || TooLarge(entropy)) return base::Fail(base::Error("数据过大"));
  DATA_BLOB in = Blob(blob);
  DATA_BLOB extra = Blob(entropy);
  DATA_BLOB out{};
  BOOL ok = ::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return base::Fail(LastError("解密 CryptUnprotectData"));
  LocalBytes owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The clear text is a secret: do not leave it in freed heap memory.
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace velquora::platform
