/*
 * Runs real programs through run() and checks the captured output, the exit code and the timeout
 * result.
 */
#include "testing/child.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vtest {
namespace {

TEST(Run, CapturesOutputAndExitCode) {
  auto r = run("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_FALSE(r->timed_out);
}

TEST(Run, FeedsStdin) {
  // cat exits only at the end of its input, so this also shows that run closes stdin after the
  // data.
  auto r = run("/bin/cat", {}, {.stdin_data = "piped"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "piped");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Run, TerminatesAtTheTimeout) {
  // exec turns the shell itself into sleep, so no separate child is left holding the output pipe.
  // Output from before the timeout is kept, but there is no exit code.
  auto r = run("/bin/sh", {"-c", "echo started; exec sleep 60"}, {.timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->exit_code, std::nullopt);
}

TEST(TestBinaryPath, FindsASiblingOfTheTestBinary) {
  const auto self = test_binary_path("testing_tests");
  EXPECT_TRUE(std::filesystem::exists(self));
  // Listing runs no tests, so the binary can start itself here without recursing.
  auto r = run(self, {"--gtest_list_tests", "--gtest_filter=TestBinaryPath.*"});
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("FindsASiblingOfTheTestBinary"), std::string::npos);
}

}  // namespace
}  // namespace vtest
