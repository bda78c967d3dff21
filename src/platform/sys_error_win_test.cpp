/*
 * Checks the Windows classification against real system codes: each gets its not-exist and
 * transient verdicts, a payload marked as Windows, and a message from the system. It also covers
 * the last-error path and the fallback text.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

TEST(SysErrorWinTest, ClassifiesWin32Codes) {
  struct Case {
    int code;
    bool not_exist, transient;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, true, false},  {ERROR_PATH_NOT_FOUND, true, false},
      {ERROR_ACCESS_DENIED, false, true},   {ERROR_SHARING_VIOLATION, false, true},
      {ERROR_LOCK_VIOLATION, false, true},  {ERROR_DISK_FULL, false, false},
      {ERROR_FILE_EXISTS, false, false},
  };
  for (const auto& c : cases) {
    base::Error err = SysErrorFromCode(c.code, "open", "C:\\x");
    // Names the failing row in the output, since all rows share the same expectations.
    SCOPED_TRACE(err.text());
    EXPECT_EQ(base::Is(err, base::NotExist()), c.not_exist);
    EXPECT_EQ(IsTransientFileError(err), c.transient);
    ASSERT_NE(err.As<base::SysError>(), nullptr);
    EXPECT_TRUE(err.As<base::SysError>()->windows);
    // The system's own message, without the line break FormatMessageW ends with.
    const std::string text = SysErrorText(c.code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // The fallback text would mean that FormatMessageW found no message for a code that has one.
    EXPECT_EQ(text.find("Windows 错误"), std::string::npos);
  }
}

TEST(SysErrorWinTest, LastSysErrorReadsGetLastError) {
  SetLastError(ERROR_SHARING_VIOLATION);
  base::Error err = LastSysError("rename", "a b");
  EXPECT_EQ(err.As<base::SysError>()->code, ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(IsTransientFileError(err));
  // 0x7FFFFFF0 is 2147483632 in decimal; the system has no message for it, so the fallback with
  // the number appears.
  EXPECT_EQ(SysErrorText(0x7FFFFFF0), "Windows 错误 2147483632");
}

}  // namespace
}  // namespace velquora::platform
