// The task-diagnostics writer thread is detached and may still take entries while the process
// runs its static destructors; a real child process shows whether it then crashes.
#include <gtest/gtest.h>

#include "testing/child.h"

namespace {

TEST(WriterExit, AnEntryTakenDuringStaticDestructionStillReachesItsBody) {
  auto ran = vtest::run(vtest::test_binary_path("writer_exit_probe"), {});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_EQ(ran->out, "second written\n") << ran->err;
}

}  // namespace
