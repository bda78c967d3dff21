#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace velquora::platform {

std::string SysErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s != nullptr ? std::string(s) : fmt::format("errno {}", code);
}

base::Error LastSysError(std::string_view op, std::string_view path) {
  return SysErrorFromCode(errno, op, path);
}

bool IsNotExistCode(int code) { return code == ENOENT; }

}  // namespace velquora::platform
