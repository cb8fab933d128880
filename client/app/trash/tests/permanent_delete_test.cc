// Deleting a recording for good: identity checks, storage checks and the fault sweep that shows an
// interrupted deletion is completed by the next sweep.
#include "trash/permanent_delete.h"

#include <unistd.h>

#include <algorithm>

#include "testing/json.h"
#include "trash/memo_purge.h"
#include "trash/purge_services.h"
#include "trash/sweep.h"
#include "trash/tests/trash_fixture.h"

namespace trash_test {
namespace {

// The purge services are set for the whole process, and the tests' lambdas capture locals by
// reference. TearDown clears them so that none is called after its test has ended.
class PermanentDelete : public TrashFixture {
 protected:
  void TearDown() override {
    trash::set_purge_services({});
    TrashFixture::TearDown();
  }
  // The folder's name is the memo's id itself, which is why the identity check has to come before
  // any path is built.
  std::filesystem::path folder(const std::string& id) { return dir_.path() / "uploads" / id; }
};

TEST_F(PermanentDelete, RemovesFolderAndRowsAndJournalsOnce) {
  std::string id = trashed_memo(at(-1h));
  auto done = trash::delete_permanently(ws(), id, clock_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  EXPECT_FALSE(std::filesystem::exists(folder(id)));
  EXPECT_FALSE(stored_memo(id));
  EXPECT_EQ(journal_.sink().events_named("trash_purge_started").size(), 1u);
  auto finished = journal_.sink().events_named("trash_purge_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["outcome"], "completed");
}

// An id becomes a path below uploads: "../x" would lead out of it and an empty id would name
// uploads itself. Upper case and the simple form are other spellings of a real id, and they are
// refused too rather than normalized.
TEST_F(PermanentDelete, RefusesNonCanonicalIdentitiesBeforeTouchingAnything) {
  std::string id = trashed_memo(at(-1h));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad :
       {upper, core::Uuid::parse(id)->to_simple_string(), std::string("../x"), std::string()}) {
    auto r = trash::remove_recording_storage(ws(), bad, false, clock_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, workspace::kInvalidRecordingIdentity);
  }
  EXPECT_TRUE(std::filesystem::exists(folder(id)));
  // The refusal comes before begin_memo_purge too, so the memo carries no mark for a later sweep
  // to act on.
  EXPECT_FALSE((*stored_memo(id)).contains("purging"));
}

TEST_F(PermanentDelete, RouteTaskAnswersOkOrAsksToTrashFirst) {
  std::string live = core::new_uuid_v4();
  save_memo({{"id", live}, {"title", "live"}, {"deleted_at", nullptr}});
  // The shared hold is handed over to the task, which must let it go on the refusal path as well;
  // the holder count of 0 below shows that.
  auto refused = trash::delete_permanently_task(ws(), live, ws().deletion_lock().lock_shared());
  EXPECT_EQ(refused.error().message, trash::kMoveToTrashFirst);
  EXPECT_EQ(ws().deletion_lock().shared_holders(), 0);
  std::string id = trashed_memo(at(-1h));
  std::filesystem::remove_all(folder(id));  // already gone is fine
  auto ok = trash::delete_permanently_task(ws(), id, ws().deletion_lock().lock_shared());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, vtest::json(R"({"ok":true})"));
}

// Covers two kinds of foreign storage: a plain file where the memo's folder should be, and an
// uploads directory that is really a link to another place.
TEST_F(PermanentDelete, StorageThatIsNotOursIsRefused) {
  std::string id = trashed_memo(at(-1h));
  std::filesystem::remove_all(folder(id));
  std::ofstream(folder(id)) << "not a folder";
  auto r = trash::delete_permanently(ws(), id, clock_);
  EXPECT_EQ(r.error().message, trash::kUnexpectedOwnedEntry);
  EXPECT_EQ(journal_.sink().events_named("trash_delete_failed").size(), 1u);

  std::string other = trashed_memo(at(-1h));
  vtest::TempDir elsewhere;
  std::filesystem::rename(dir_.path() / "uploads", elsewhere.path() / "uploads");
  std::filesystem::create_directory_symlink(elsewhere.path() / "uploads", dir_.path() / "uploads");
  auto linked = trash::delete_permanently(ws(), other, clock_);
  EXPECT_EQ(linked.error().message, trash::kInvalidStorageDirectory);
  // The removal must not follow the link, so the folder behind it has to survive.
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "uploads" / other));
  // The memo was marked before the storage was looked at, so the next sweep retries it.
  EXPECT_EQ((*stored_memo(other))["purging"], true);
}

// Each round breaks one step of a fresh memo's deletion, then lets a sweep finish the job. The
// steps cover both the file removal and the database's finishing phase.
TEST_F(PermanentDelete, AFaultAtAnyStepLeavesTheMemoPurgingAndTheNextSweepCompletesIt) {
  int clip_calls = 0;
  trash::PurgeServices services;
  services.remove_audio_clip_files = [&](const std::filesystem::path&) -> core::Status {
    ++clip_calls;
    return {};
  };
  trash::set_purge_services(services);
  workspace::RecordingEventEmitter events;
  for (const char* step :
       {"trash.remove_memo_folder", "trash.sync_uploads", "trash.remove_clips", "trash.sweep_traces",
        "trash.sync_workspace", "memo_purge.finish_find", "memo_purge.embeddings", "memo_purge.merged_into",
        "memo_purge.memo_rows", "memo_purge.commit"}) {
    SCOPED_TRACE(step);
    // The device id makes this a recorder memo, so its deletion moves the clock and the generation
    // check below has something to compare.
    std::string id = trashed_memo(at(-1h), {{"recorder_device_id", "dev"}});
    {
      // The fault lasts only for this block; the sweep after it runs without one.
      core::fault::Scoped fault(step, EIO);
      auto r = trash::delete_permanently(ws(), id, clock_);
      ASSERT_FALSE(r);
      // One hit proves that the deletion really reached this step and did not fail earlier for
      // another reason.
      EXPECT_EQ(core::fault::hits(step), 1);
    }
    auto memo = stored_memo(id);
    ASSERT_TRUE(memo);
    EXPECT_EQ((*memo)["purging"], true);
    // Read after the failed attempt, when begin has already advanced the clock, so any second
    // advance by the sweep would show.
    int64_t generation = query(
        "SELECT json_extract(payload,'$.generation') FROM records WHERE kind='recorder_deletion_clock'");
    // No retention cutoff in force: only the purging memo is listed.
    set_days(0);
    auto access = version_access::acquire_version_access(false);
    ASSERT_TRUE(access);
    // Called directly, so the sweep runs on this thread and its result can be checked at once.
    auto result = trash::sweep_task(ws(), events, "op", "opened", std::move(*access), clock_);
    EXPECT_EQ(result.deleted, 1);
    EXPECT_EQ(result.outcome, "completed");
    EXPECT_FALSE(stored_memo(id));
    EXPECT_FALSE(std::filesystem::exists(folder(id)));
    // Completing did not advance the clock a second time.
    EXPECT_EQ(
        query(
            "SELECT json_extract(payload,'$.generation') FROM records WHERE kind='recorder_deletion_clock'"),
        generation);
  }
  // Shows that the deletions used the installed service, and so that the clip step was not passed
  // over.
  EXPECT_GT(clip_calls, 0);
}

// Each memo must cost exactly one generation, wherever its first attempt breaks. A fault at
// "memo_purge.clock" leaves the advance to the second attempt; one at "trash.sync_uploads" comes
// after it, and the second attempt must not repeat it. Five rounds therefore end at 5.
TEST_F(PermanentDelete, DeletionClockGenerationsOnlyGrowAcrossFaults) {
  int64_t last = 0;
  for (const char* step :
       {"memo_purge.clock", "memo_purge.tombstone", "trash.sync_uploads", "memo_purge.commit", ""}) {
    SCOPED_TRACE(step);
    std::string id = trashed_memo(at(-1h), {{"recorder_source_identity", std::string("src-") + step}});
    {
      std::optional<core::fault::Scoped> fault;
      // The empty step stands for a round without a fault: the first call completes the deletion
      // and the second must change nothing.
      if (*step) fault.emplace(step, EIO);
      (void)trash::delete_permanently(ws(), id, clock_);
    }
    (void)trash::delete_permanently(ws(), id, clock_);
    // Before any recorder deletion there is no clock row, which counts as generation 0.
    int64_t now = query(
        "SELECT coalesce((SELECT json_extract(payload,'$.generation') FROM records WHERE "
        "kind='recorder_deletion_clock'),0)");
    EXPECT_EQ(now, last + 1);
    last = now;
    EXPECT_FALSE(stored_memo(id));
  }
}

// `outer` was merged from `merged`, and `merged` from `source`, so the lineage has to be followed
// through more than one level. Only the source is deleted; the others just have their traces
// swept.
TEST_F(PermanentDelete, DeletingAMergeSourceSweepsTracesOfTheMergedRecordingToo) {
  std::vector<std::string> swept;
  trash::PurgeServices services;
  services.sweep_traces = [&](const std::filesystem::path&, const trash::MemoIds& ids) -> core::Status {
    swept = ids;
    return {};
  };
  trash::set_purge_services(services);
  std::string source = trashed_memo(at(-1h));
  std::string merged = core::new_uuid_v4();
  std::string outer = core::new_uuid_v4();
  save_memo({{"id", merged}, {"title", "m"}, {"merge_sources", Value::array({Value{{"memo_id", source}}})}});
  save_memo({{"id", outer}, {"title", "o"}, {"merge_sources", Value::array({Value{{"memo_id", merged}}})}});
  ASSERT_TRUE(trash::delete_permanently(ws(), source, clock_));
  // Sorted on both sides because the order of the ids is not part of what is checked.
  std::sort(swept.begin(), swept.end());
  std::vector<std::string> expected = {source, merged, outer};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(swept, expected);
  EXPECT_TRUE(stored_memo(merged));
}

// A missing path counts as done, so that a repeated deletion can pass over what an earlier attempt
// removed. The flag says whether a folder is expected: "f" is refused with true and removed with
// false.
TEST(RemoveOwnedPath, MissingIsDoneAndLinksAreRefused) {
  vtest::TempDir dir;
  EXPECT_TRUE(trash::remove_owned_path(dir.file("missing"), true));
  std::filesystem::create_directory(dir.file("d"));
  std::filesystem::create_directory_symlink(dir.file("d"), dir.file("link"));
  EXPECT_EQ(trash::remove_owned_path(dir.file("link"), true).error().message, trash::kUnexpectedOwnedEntry);
  // Refusing the link must also leave the folder it points to.
  EXPECT_TRUE(std::filesystem::exists(dir.file("d")));
  std::ofstream(dir.file("f")) << "x";
  EXPECT_EQ(trash::remove_owned_path(dir.file("f"), true).error().message, trash::kUnexpectedOwnedEntry);
  EXPECT_TRUE(trash::remove_owned_path(dir.file("f"), false));
  EXPECT_TRUE(trash::remove_owned_path(dir.file("d"), true));
  EXPECT_FALSE(std::filesystem::exists(dir.file("d")));
}

}  // namespace
}  // namespace trash_test
