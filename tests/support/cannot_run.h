// A test whose machine lacks what it needs (an X server, a real peer, a
// browser) skips with the reason on a developer's machine, and fails with it
// under CI=true: a green CI run that skipped its window or peer tests would
// prove nothing. Use as a statement that returns from the test body or
// SetUp:
//
//   if (!Xvfb::Get().ok()) VQ_CANNOT_RUN() << "no X server: " << Xvfb::Get().why();
//
// Skips a test only meant to run in another role (a helper child) must stay
// GTEST_SKIP: those are by design, not a missing part of the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velquora::testing {

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace velquora::testing

#define VQ_CANNOT_RUN()                                                                          \
  return ::testing::internal::AssertHelper(                                                      \
             ::velquora::testing::UnderCI() ? ::testing::TestPartResult::kFatalFailure           \
                                            : ::testing::TestPartResult::kSkip,                  \
             __FILE__, __LINE__,                                                                 \
             ::velquora::testing::UnderCI() ? "cannot run, and under CI=true that is a failure" \
                                            : "") = ::testing::Message()
