/*
 * Tests the rules that hold on every platform: which payloads count as transient, and how
 * operation, path and system text are joined.
 */
#include "platform/sys_error.h"

#include <gtest/gtest.h>

namespace velquora::platform {
namespace {

// Builds the payload directly, so Windows codes can be tested on POSIX and the other way round.
base::Error WithCode(int code, bool windows) {
  return base::Error("x").WithPayload(base::SysError{code, windows});
}

TEST(IsTransientFileErrorTest, OnlyWindowsAccessSharingAndLockRefusals) {
  struct Case {
    base::Error err;
    bool transient;
  } cases[] = {
      {WithCode(5, true), true},    // access denied (also a pending delete)
      {WithCode(32, true), true},   // sharing violation
      {WithCode(33, true), true},   // lock violation
      {WithCode(2, true), false},   // file not found
      {WithCode(112, true), false}, // disk full
      {WithCode(5, false), false},  // errno EIO is not a Windows code
      {WithCode(32, false), false},
      {base::Error("no payload"), false},
      {base::Errorf("outer: {}", base::Errorf("mid: {}", WithCode(32, true))), true},
  };
  // The last row wraps code 32 twice, which shows that the payload is found through nested errors.
  for (const auto& c : cases) {
    EXPECT_EQ(IsTransientFileError(c.err), c.transient) << c.err.text();
  }
}

TEST(SysErrorFromCodeTest, FormatsOperationPathAndSystemText) {
  // Code 5 has a message on both systems (EIO, access denied). The expected text is built from
  // SysErrorText because the wording differs by system and language.
  base::Error err = SysErrorFromCode(5, "rename", "a b");
  EXPECT_EQ(err.text(), "rename a b: " + SysErrorText(5));
  EXPECT_FALSE(SysErrorText(5).empty());
  EXPECT_NE(SysErrorText(5).back(), '\n');
  ASSERT_NE(err.As<base::SysError>(), nullptr);
  EXPECT_EQ(err.As<base::SysError>()->code, 5);
  EXPECT_EQ(SysErrorFromCode(5, "sync").text(), "sync: " + SysErrorText(5));
}

}  // namespace
}  // namespace velquora::platform
