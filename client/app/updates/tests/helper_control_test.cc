/*
 * Checks the parts that watch and control the update helper: lock test, state reader, start-up
 * gate, program search, and starting, probing and stopping the process. In the lock and state
 * cases the test plays the helper itself, holding the flock and writing the JSON. The process
 * cases run the scripted helper through start_fake, which needs its scenario written first. The
 * gate joins lock and state: it reports busy only for a held lock together with an "installing"
 * state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "helper_fixture.h"
#include "updates/helper_files.h"
#include "updates/helper_process.h"

namespace updates {
namespace {

using test::HelperFixture;
namespace fs = std::filesystem;

class HelperControl : public ::testing::Test, public HelperFixture {};

TEST_F(HelperControl, LockTestSeesAnotherHolderAndLeavesAFreeLockFree) {
  EXPECT_FALSE(update_lock_held(dir));
  EXPECT_FALSE(update_lock_held(dir)) << "the test's own lock was released";
  // Opened without O_CREAT: the fixture makes no lock file, so this relies on the two calls above
  // having left one behind.
  core::fs::UniqueFd holder(::open((dir / kHelperLockName).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(update_lock_held(dir));
  holder.reset();
  EXPECT_FALSE(update_lock_held(dir));
  EXPECT_FALSE(update_lock_held(root / "missing")) << "an unopenable lock file counts as free";
}

TEST_F(HelperControl, StateFileReaderTakesOnlyFollowedStatesWithinTheCap) {
  const fs::path state = dir / kHelperStateName;
  write(state, state_json("downloading"));
  ASSERT_TRUE(read_helper_state(dir));
  EXPECT_EQ(read_helper_state(dir)->state, "downloading");

  std::string exact = state_json("verifying");
  // Spaces after the JSON change its size but not its meaning, so the cap alone decides: 65,536
  // bytes pass and 65,537 fail.
  exact += std::string(65536 - exact.size(), ' ');
  write(state, exact);
  EXPECT_TRUE(read_helper_state(dir)) << "65,536 bytes are accepted";
  write(state, exact + " ");
  EXPECT_FALSE(read_helper_state(dir)) << "one byte more is refused";

  // Two well-formed states that are not followed, an object without its other members, and text
  // after the end of the JSON. Trailing spaces were accepted above; a trailing "x" is not.
  for (const std::string& bad : {state_json("idle"), state_json("unknown"), std::string("{\"state\":\"ready\"}"),
                                state_json("ready") + "x"}) {
    write(state, bad);
    auto r = read_helper_state(dir);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "update_state_unavailable");
  }
  fs::remove(state);
  // The link's target holds a valid state, so the link itself is the only reason left for the
  // refusal.
  write(root / "elsewhere.json", state_json("ready"));
  fs::create_symlink(root / "elsewhere.json", state);
  EXPECT_FALSE(read_helper_state(dir)) << "a linked state file is not read";
}

// The gate keeps a second instance out only while the helper replaces the program's files; in
// every other phase the program starts (a helper may wait an hour for the approval).
TEST_F(HelperControl, StartUpGateBlocksOnlyWhileTheHelperInstalls) {
  EXPECT_FALSE(update_helper_busy(root / "nothing-here"));
  EXPECT_FALSE(update_helper_busy(data_dir)) << "no lock holder";
  write(dir / kHelperStateName, state_json("installing"));
  EXPECT_FALSE(update_helper_busy(data_dir)) << "a state left behind without its helper";

  core::fs::UniqueFd holder(::open((dir / kHelperLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  struct Case {
    std::string state;
    bool busy;
  };
  // The lock stays held through the whole loop, so only the state varies from case to case.
  for (const Case& c : {Case{"installing", true}, Case{"downloading", false}, Case{"verifying", false},
                        Case{"ready", false}, Case{"waiting_for_main_exit", false}, Case{"helper_ready", false},
                        Case{"relaunching", false}, Case{"succeeded", false}, Case{"failed", false},
                        Case{"rollback", false}}) {
    write(dir / kHelperStateName, state_json(c.state));
    EXPECT_EQ(update_helper_busy(data_dir), c.busy) << c.state;
  }
  write(dir / kHelperStateName, "not json");
  EXPECT_FALSE(update_helper_busy(data_dir)) << "an unreadable state is not an installation";
}

TEST_F(HelperControl, HelperIsFoundAsARegularFileOnlyInItsThreePlaces) {
  EXPECT_FALSE(locate_update_helper(executable));
  EXPECT_FALSE(locate_update_helper(""));
  fs::create_directories(root / "Helpers");
  write(root / "Helpers" / kHelperProgramName, "x");
  EXPECT_EQ(locate_update_helper(executable), root / "Helpers" / kHelperProgramName);
  // An entry of the right name but the wrong kind does not end the search: it goes on to the
  // Helpers folder next to the program's folder.
  fs::create_symlink(root / "Helpers" / kHelperProgramName, program_dir / kHelperProgramName);
  EXPECT_EQ(locate_update_helper(executable), root / "Helpers" / kHelperProgramName) << "a link is skipped";
  fs::remove(program_dir / kHelperProgramName);
  fs::create_directory(program_dir / kHelperProgramName);
  EXPECT_EQ(locate_update_helper(executable), root / "Helpers" / kHelperProgramName) << "a folder is skipped";
  fs::remove(root / "Helpers" / kHelperProgramName);
  fs::create_directories(root / "Resources");
  write(root / "Resources" / kHelperProgramName, "x");
  EXPECT_EQ(locate_update_helper(executable), root / "Resources" / kHelperProgramName);
}

TEST_F(HelperControl, HelperRunsAsItsOwnGroupLeaderWithoutStandardStreams) {
  scenario("exit 0\n");
  HelperProcess h = start_fake();
  // A true probe means the helper has exited. The fallback in value_or is the answer the test does
  // not want, here false and true in the tests of running helpers, so a failed probe cannot pass
  // for a good one.
  ASSERT_TRUE(eventually([&] { return probe_update_helper(h).value_or(false); }));
  EXPECT_FALSE(h.reaped) << "the probe does not reap";
  const std::string args = read(dir / "fake-args");
  EXPECT_EQ(args, (dir / kPolicyName).native() + "\n" + (dir / kRequestName).native() +
                      "\n/dev/null\n/dev/null\n/dev/null\nleader\n");
  // Stopping a helper that has already exited succeeds and reaps it. The handle goes on answering
  // "exited" afterwards, though the process can no longer be waited for.
  EXPECT_TRUE(stop_update_helper(h));
  EXPECT_TRUE(h.reaped);
  EXPECT_TRUE(probe_update_helper(h).value_or(false));
}

TEST_F(HelperControl, StopKillsTheWholeGroupAndReapsTheHelper) {
  scenario("spawn-sleeper\nhang\n");
  HelperProcess h = start_fake();
  // Kept for the check after the stop: the helper leads its group, so its pid is also the group's
  // number.
  const pid_t pid = h.pid();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "fake-args"); }));
  EXPECT_FALSE(probe_update_helper(h).value_or(true));
  EXPECT_FALSE(process_group_gone(pid));
  ASSERT_TRUE(stop_update_helper(h));
  EXPECT_TRUE(h.kill_sent);
  EXPECT_TRUE(h.reaped);
  EXPECT_TRUE(process_group_gone(pid)) << "the grandchild went with its group";
  // As targets of a signal, 0 means the caller's own group and -1 nearly every process, so neither
  // number may be looked up like an ordinary group or reported as gone.
  EXPECT_FALSE(process_group_gone(1));
  EXPECT_FALSE(process_group_gone(0));
}

TEST_F(HelperControl, HelperThatLeftItsGroupIsNeverSignalled) {
  scenario("leave-group\nhang\n");
  HelperProcess h = start_fake();
  // The helper changes its group only some time after its start. Stopping it sooner would find it
  // still leading its own group and kill it.
  ASSERT_TRUE(eventually([&] { return ::getpgid(h.pid()) != h.pid(); }));
  auto stopped = stop_update_helper(h);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "update_install_failed");
  EXPECT_FALSE(h.kill_sent);
  EXPECT_FALSE(probe_update_helper(h).value_or(true)) << "it still runs: nothing was sent to the group it joined";
  ::kill(h.pid(), SIGKILL);
  // The refused stop left the helper running and unreaped, so the test kills it by pid alone and
  // collects it here.
  ASSERT_TRUE(h.child.wait(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace updates
