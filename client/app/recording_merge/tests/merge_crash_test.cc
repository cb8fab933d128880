// A merging child killed with SIGKILL at each named step: the next open leaves no staging folder,
// no unclaimed recording folder, a published recording whole and the sources as they were.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <cstdlib>

#include "merge_fixture.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_staging.h"
#include "testing/child_environment.h"
#include "workspace/open_steps.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;
namespace fs = std::filesystem;

// Both variables must be set for the child test to do anything; in an ordinary run of the suite
// they are absent and it skips.
constexpr const char* kDirVar = "VESPERLYN_MERGE_CRASH_DIR";
constexpr const char* kStepVar = "VESPERLYN_MERGE_CRASH_STEP";

// Run only as the child of the test below: merges a and b and dies at the named step.
TEST(MergeCrashChild, MergesUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  const char* step = std::getenv(kStepVar);
  if (!dir || !step) GTEST_SKIP() << "runs as the crash test's child only";
  auto ws = workspace::Workspace::open(dir);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  const std::string at = step;
  // SIGKILL cannot be caught, so no destructor or cleanup code runs and the disk stays exactly as
  // it was at that step.
  rm::set_merge_step_hook([at](std::string_view s) {
    if (s == at) ::raise(SIGKILL);
  });
  auto merged = rm::execute_merge(*ws, Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "crash"}});
  // Reached only if the step never fired. The child then exits normally with a code, which the
  // parent treats as a failure.
  FAIL() << "the merge ended without reaching " << at << ": "
         << (merged ? std::string("published") : merged.error().message);
}

// This process's environment (the child finds its data folders the same way) and the step.
std::vector<std::string> child_env(const std::filesystem::path& dir, std::string_view step) {
  return vtest::environment_with({{kDirVar, dir.string()}, {kStepVar, std::string(step)}});
}

class MergeCrash : public merge_test::MergeFixture {
 protected:
  // Open steps are shared by the whole process, so the saved ones are put back for the tests that
  // follow.
  void TearDown() override { workspace::set_open_steps(saved_steps_); }
  // Captured when the fixture is constructed, before the test body installs its own steps.
  workspace::OpenSteps saved_steps_ = *workspace::open_steps();

  // A folder that does not exist counts as empty, so the checks accept a staging root that was
  // removed as well as one that was emptied.
  size_t entries(const fs::path& d) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  // Counts claim records straight from the database. The writer lock is held until the function
  // returns, which covers the whole life of the statement.
  size_t claims() {
    auto guard = workspace_database::lock_writer(ws().writer());
    auto stmt = guard.guard.connection().prepare("SELECT COUNT(*) FROM records WHERE kind='merge_claim'");
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row);
    return static_cast<size_t>(stmt->int64(0));
  }
};

TEST_F(MergeCrash, AKilledMergeLeavesNothingHalfMade) {
  // Starts from the saved steps and replaces only the staging recovery. The child is a new process
  // and does not inherit this, so the recovery being checked is the one at the parent's reopen.
  workspace::OpenSteps steps = saved_steps_;
  steps.recover_merge_staging = [](const fs::path& d, storage::Connection& writer) {
    rm::recover_merge_staging(d, writer);
  };
  workspace::set_open_steps(std::move(steps));
  const fs::path root = fs::canonical(dir());
  save(source_memo("a", "Alpha", make_audio("a.flac", 1.0), 1.0));
  save(source_memo("b", "Beta", make_audio("b.mp3", 0.5, 48000, 2), 0.5));
  save(source_memo("c", "Gamma", make_audio("c.wav", 0.5), 0.5));
  // A finished merge made beforehand gives recovery something it must not touch: one recording
  // folder and one claim, the baseline for the counts in the loop.
  auto earlier = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "c"}}, {"request_id", "earlier"}});
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message;
  const std::string earlier_id = (*earlier)["id"].get<std::string>();
  const Value published = load(earlier_id);
  const auto published_audio = rm::hash_audio_file(published["source_path"].get<std::string>(), nullptr);
  ASSERT_TRUE(published_audio.has_value());

  // The steps run from the first trace on disk up to the commit itself; at none of them may the
  // merge count as published.
  for (const char* step : {"receipt_written", "decoding", "audio_moved", "publication", "publication_commit"}) {
    SCOPED_TRACE(step);
    // Taken before the child runs, so any link or other change that a dead merge left on a source
    // shows up in the comparison afterwards.
    const Value a = load("a"), b = load("b");
    const auto a_audio = rm::hash_audio_file(a["source_path"].get<std::string>(), nullptr);
    // Closes the parent's workspace first, because the child opens the same folder.
    ws_.reset();
    // Starts this same test binary again, filtered to the child test.
    auto child = vtest::run("/proc/self/exe", {"--gtest_filter=MergeCrashChild.*"},
                            {.timeout = std::chrono::seconds(60), .env = child_env(dir(), step)});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_FALSE(child->timed_out);
    // No exit code means that the child was ended by a signal. A code would mean it never reached
    // the step, and the checks below would prove nothing.
    EXPECT_FALSE(child->exit_code.has_value()) << child->out << child->err;
    auto reopened = workspace::Workspace::open(dir());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    ws_.emplace(std::move(*reopened));

    EXPECT_EQ(entries(root / "merge-staging"), 0u);
    // Only the earlier recording's folder may remain. A kill after the audio was moved can leave a
    // second folder that no committed record claims, and reopening must remove it.
    EXPECT_EQ(entries(root / "uploads"), 1u);
    EXPECT_TRUE(fs::is_directory(root / "uploads" / earlier_id));
    // The single claim belongs to the earlier merge, so the killed one left none behind.
    EXPECT_EQ(claims(), 1u);
    EXPECT_EQ(load(earlier_id), published);
    auto audio = rm::hash_audio_file(published["source_path"].get<std::string>(), nullptr);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->sha256, published_audio->sha256);
    EXPECT_EQ(load("a"), a);
    EXPECT_EQ(load("b"), b);
    auto a_now = rm::hash_audio_file(a["source_path"].get<std::string>(), nullptr);
    ASSERT_TRUE(a_now.has_value() && a_audio.has_value());
    EXPECT_EQ(a_now->sha256, a_audio->sha256);
  }

  // Killed after the commit: the recording it published stays, whole, with its audio.
  ws_.reset();
  // The child sends the same request id as in the loop. No claim from the killed attempts is left,
  // so this run merges from the start and dies only after committing.
  auto child = vtest::run("/proc/self/exe", {"--gtest_filter=MergeCrashChild.*"},
                          {.timeout = std::chrono::seconds(60), .env = child_env(dir(), "published")});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_FALSE(child->exit_code.has_value()) << child->out << child->err;
  auto reopened = workspace::Workspace::open(dir());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  ws_.emplace(std::move(*reopened));
  EXPECT_EQ(entries(root / "merge-staging"), 0u);
  // One folder for the earlier merge and one for this recording; the claims match them one to one.
  EXPECT_EQ(entries(root / "uploads"), 2u);
  EXPECT_EQ(claims(), 2u);
  const Value b = load("b");
  // Source b took no part in the earlier merge, so it must link to exactly one recording, the one
  // the child published.
  ASSERT_TRUE(b.contains("merged_into") && b["merged_into"].size() == 1u) << b.dump();
  const Value made = load(b["merged_into"][0].get<std::string>());
  EXPECT_EQ(made["merged"], true);
  EXPECT_TRUE(rm::audio_file_present(made["source_path"]));
}

}  // namespace
