// Requests the service turns away, before admission or at the start of the job: each leaves the
// memo as it was (or settled as failed, for a job already queued) and gives its version access back.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "pipeline/json_lookup.h"
#include "processing/tests/service_fixture.h"
#include "version_access/version_access.h"
#include "workspace_database/record_store.h"

namespace refusals_test {

using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kMemo = "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b";
constexpr const char* kOther = "1b2c3d4e-5f60-4718-9bac-1d2e3f4a5b6c";

class RefusalsTest : public processing_test::ServiceTest {
 protected:
  // A task that fails while it holds the writer leaves it poisoned for good.
  void poison_writer() {
    try {
      auto held = workspace_database::lock_writer(ws->writer());
      throw std::runtime_error("a task failed while it held the writer");
    } catch (const std::runtime_error&) {
    }
  }
};

// An update waiting for the application to drain turns a request away before admission reads
// anything: no attempt, no queue entry, no access held.
TEST_F(RefusalsTest, ARequestWhileAnUpdateDrainsIsRefusedBeforeAdmission) {
  start();
  Value memo = recorded_memo(kMemo);
  // A retry record that a user's request would otherwise clear before admission.
  memo["auto_retry"] = {{"count", 1}};
  save(memo);
  const Value before = load(kMemo);
  const uint64_t accesses = version_access::gate().active_accesses();
  version_access::set_update_draining(true);
  auto r = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  version_access::set_update_draining(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "version_access_update_draining");
  EXPECT_EQ(load(kMemo), before);
  EXPECT_EQ(version_access::gate().active_accesses(), accesses);
  EXPECT_FALSE(ai->has_active_job());
  EXPECT_TRUE(records("queued", kMemo).empty());
  EXPECT_TRUE(journal.sink().events_named("worker_start").empty());
}

// An install that waits for its turn (a required update) does not turn processing away: only the
// update's own drain does.
TEST_F(RefusalsTest, ARequestWhileAnInstallWaitsIsAdmitted) {
  start();
  save(recorded_memo(kMemo));
  version_access::set_install_draining(true);
  auto r = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  version_access::set_install_draining(false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(idle());
}

// A job queued before the drain began is taken but not run: it fails with the drain's text, the
// stored transcript stays and the job's access is given back.
TEST_F(RefusalsTest, AJobTakenWhileAnUpdateDrainsFailsWithoutRunning) {
  start();
  save(recorded_memo(kMemo));
  const uint64_t accesses = version_access::gate().active_accesses();
  {
    auto hold = inference_queue::acquire(ai->inference());
    auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    EXPECT_EQ(version_access::gate().active_accesses(), accesses + 1) << "the queued job holds its access";
    version_access::set_update_draining(true);
  }
  ASSERT_TRUE(idle());
  version_access::set_update_draining(false);

  const Value after = load(kMemo);
  EXPECT_EQ(at(after, "/status"), "failed") << after.dump();
  EXPECT_EQ(at(after, "/segments/0/text"), "old words");
  EXPECT_TRUE(requests("base").empty()) << "nothing reached the speech server";
  EXPECT_EQ(detector->calls, 0);
  const auto ends = records("job_terminal", kMemo);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0], "/outcome"), "failed");
  EXPECT_EQ(version_access::gate().active_accesses(), accesses);
  EXPECT_FALSE(ai->has_active_job());
}

// A writer poisoned by a task that failed inside it refuses admission with the lock's text; the
// memo is untouched and the access is given back.
TEST_F(RefusalsTest, APoisonedWriterRefusesAdmission) {
  start();
  save(recorded_memo(kMemo));
  const Value before = load(kMemo);
  const uint64_t accesses = version_access::gate().active_accesses();
  poison_writer();
  ASSERT_TRUE(ws->writer().poisoned());

  auto r = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
  EXPECT_EQ(version_access::gate().active_accesses(), accesses);
  EXPECT_FALSE(ai->has_active_job());
  EXPECT_TRUE(records("queued", kMemo).empty());
  // The plain lock still reads the memo: nothing was written.
  auto locked = workspace_database::lock_writer(ws->writer());
  auto stored = workspace_database::load_record(locked.guard.connection(), "memo", kMemo);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, before);
}

// A job taken after the writer was poisoned fails without running, and its end is still told from
// the recording as it stands: the terminal read takes a pooled connection, not the writer.
TEST_F(RefusalsTest, AJobTakenAfterTheWriterIsPoisonedEndsWithTheRecordingsState) {
  processing::ServiceParts parts;
  std::atomic<int> preference_reads{0};
  parts.default_ai_model = [&]() -> std::optional<std::string> {
    ++preference_reads;
    return "gemma-4-e4b";
  };
  start(std::move(parts));
  save(recorded_memo(kMemo));
  Value queued;
  {
    auto hold = inference_queue::acquire(ai->inference());
    auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    queued = load(kMemo);
    poison_writer();
    ASSERT_TRUE(ws->writer().poisoned());
  }
  ASSERT_TRUE(idle());
  EXPECT_TRUE(requests("base").empty()) << "nothing reached the speech server";
  const auto ends = records("job_terminal", kMemo);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0], "/outcome"), "failed");
  EXPECT_FALSE(ends[0].contains("error_class"));  // the record names no error
  ASSERT_TRUE(at(queued, "/revision").is_number());
  EXPECT_EQ(at(ends[0], "/revision"), at(queued, "/revision"));
  EXPECT_EQ(at(ends[0], "/asr_outcome"), "failed");
  EXPECT_EQ(at(ends[0], "/notify_transcript"), false);
  EXPECT_FALSE(ai->has_active_job());
  // The preferences are not read under a poisoned writer, and the lineage that could not be
  // stored is journaled as such.
  EXPECT_EQ(preference_reads.load(), 0);
  std::vector<Value> lineage;
  for (const Value& e : records("stage_detail", kMemo))
    if (at(e, "/reason_code") == "lineage_persistence_failed") lineage.push_back(e);
  ASSERT_EQ(lineage.size(), 1u);
  EXPECT_EQ(at(lineage[0], "/stage"), "worker");
  EXPECT_EQ(at(lineage[0], "/outcome"), "partial");
}

// Speaker identification alone needs a transcript to attribute: without one the request is
// refused and nothing is written.
TEST_F(RefusalsTest, SpeakersAloneNeedAFinishedTranscriptWithSegments) {
  start();
  struct Case {
    const char* name;
    Value memo_extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"never transcribed", Value::object(), "Transcribe this recording before identifying speakers"},
      {"transcription not finished", {{"asr_complete", false}, {"status", "failed"}},
       "Transcribe this recording before identifying speakers"},
      {"empty transcript", {{"asr_complete", true}, {"status", "ready"}, {"segments", Value::array()}},
       "This recording has no transcript to attribute to speakers"},
      {"no segments at all", {{"asr_complete", true}, {"status", "ready"}, {"segments", nullptr}},
       "This recording has no transcript to attribute to speakers"},
  };
  const uint64_t accesses = version_access::gate().active_accesses();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value memo = recorded_memo(kMemo);
    memo.update(c.memo_extra, true);
    save(memo);
    const Value before = load(kMemo);
    auto r = service->submit(kMemo, "diarize", Value::object(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(processing_test::without_update_stamp(load(kMemo)), processing_test::without_update_stamp(before));
    EXPECT_EQ(version_access::gate().active_accesses(), accesses);
    EXPECT_FALSE(ai->has_active_job());
  }
  EXPECT_TRUE(records("queued", kMemo).empty());
}

// A request that names no window strategy is recognised with the legacy voice-island windows.
TEST_F(RefusalsTest, WithoutAStrategyTheLegacyWindowsAreUsed) {
  start();
  save(recorded_memo(kMemo));
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(at(*admitted, "/processing_request/snapshot/whisper_window_strategy"), "legacy-vad-islands-v1");
  // A local attempt without a cloud summary still says it has no manual summary to follow.
  EXPECT_EQ(at(*admitted, "/processing_request/snapshot/manual_summary_after_transcript"), false);
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/segments/0/text"), "hello there");
  EXPECT_EQ(at(memo, "/provenance/asr/segmentation/strategy"), "legacy-vad-islands-v1") << memo.dump();
}

// The window strategy belongs to local recognition: an attempt that does not transcribe here (a
// summary of a finished transcript, a transcript made by a cloud service) is not refused for it.
TEST_F(RefusalsTest, OnlyALocalTranscriptionChecksTheWindowStrategy) {
  processing::ServiceParts parts;
  parts.authorize_cloud_audio = [](std::string_view memo_id, const Value&) -> core::Result<Value> {
    if (memo_id != kOther) return Value();
    return Value{{"model_id", "c1"}, {"language", "en"}, {"submission", "automatic"}};
  };
  start(std::move(parts));
  save(transcribed_memo(kMemo));
  save(recorded_memo(kOther));
  auto hold = inference_queue::acquire(ai->inference());
  auto summary = service->submit(kMemo, "generate", Value{{"whisper_window_strategy", "fancy"}}, true);
  EXPECT_TRUE(summary) << summary.error().message;
  auto cloud = service->submit(kOther, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "fancy"}}, true);
  EXPECT_TRUE(cloud) << cloud.error().message;
}

}  // namespace refusals_test
