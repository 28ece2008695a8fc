// KORVAL_ASSERT as the sanitizer and fuzz builds compile it: a false condition stops the
// process and names itself, a true one does nothing.
#define KORVAL_DEBUG_ASSERTS 1
#include <gtest/gtest.h>

#include "common/assertions.h"

namespace {

TEST(DebugAssertDeathTest, AFalseConditionAbortsNamingItsTextAndPlace) {
  int n = 3;
  KORVAL_ASSERT(n == 3);
  EXPECT_DEATH(KORVAL_ASSERT(n + 1 == 3),
               "korval: .*test_assertions.cpp:[0-9]+: assertion failed: n \\+ 1 == 3");
}

}  // namespace
