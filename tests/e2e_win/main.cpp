// The Windows end-to-end test's main: the private network comes first, while
// the process has a single thread (a user namespace requires it).
#include <gtest/gtest.h>

#include "e2e/rig.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velquora::e2e::EnterPrivateNetwork();
  return RUN_ALL_TESTS();
}
