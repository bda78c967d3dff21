/*
 * Checks how errno values become errors on POSIX: the full text, the not-exist identity, the
 * payload and the absence of any transient verdict.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

TEST(SysErrorPosixTest, ClassifiesErrnoValues) {
  // ENOTDIR also means the path cannot be reached, yet only ENOENT carries the NotExist()
  // identity.
  struct Case {
    int code;
    const char* text;
    bool not_exist;
  } cases[] = {
      {ENOENT, "open /x/y: No such file or directory", true},
      {EACCES, "open /x/y: Permission denied", false},
      {ENOTDIR, "open /x/y: Not a directory", false},
      {EEXIST, "open /x/y: File exists", false},
  };
  for (const auto& c : cases) {
    base::Error err = SysErrorFromCode(c.code, "open", "/x/y");
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(base::Is(err, base::NotExist()), c.not_exist) << c.text;
    ASSERT_NE(err.As<base::SysError>(), nullptr);
    EXPECT_FALSE(err.As<base::SysError>()->windows);
    EXPECT_FALSE(IsTransientFileError(err));
  }
}

TEST(SysErrorPosixTest, LastSysErrorReadsErrno) {
  // Set by hand, so the test needs no failing system call; nothing may run between this and
  // LastSysError.
  errno = ENOENT;
  base::Error err = LastSysError("stat", "/nowhere");
  EXPECT_TRUE(base::Is(err, base::NotExist()));
  EXPECT_EQ(err.As<base::SysError>()->code, ENOENT);
}

}  // namespace
}  // namespace velquora::platform
