/*
 * Builds the platform-neutral part of a system error, text plus identity plus numeric payload, and
 * later reads that payload back to decide whether a retry makes sense.
 */
#include "platform/sys_error.h"

namespace velquora::platform {

base::Error SysErrorFromCode(int code, std::string_view op, std::string_view path) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, SysErrorText(code))
                                  : fmt::format("{} {}: {}", op, path, SysErrorText(code));
  base::Error err = IsNotExistCode(code) ? base::Error::Marked(base::NotExist(), std::move(text))
                                         : base::Error(std::move(text));
#ifdef _WIN32
  return err.WithPayload(base::SysError{code, true});
#else
  return err.WithPayload(base::SysError{code, false});
#endif
}

bool IsTransientFileError(const base::Error& err) {
  const base::SysError* sys = err.As<base::SysError>();
  // The number alone is ambiguous: 32 is a sharing violation on Windows but EPIPE on Linux, so the
  // flag decides first.
  if (sys == nullptr || !sys->windows) return false;
  switch (sys->code) {
    case 5:   // ERROR_ACCESS_DENIED
    case 32:  // ERROR_SHARING_VIOLATION
    case 33:  // ERROR_LOCK_VIOLATION
      return true;
    default:
      return false;
  }
}

}  // namespace velquora::platform
