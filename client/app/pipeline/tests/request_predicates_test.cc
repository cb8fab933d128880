/*
 * Pins down the small decisions made from a memo and a request: whether a summary was asked for,
 * whether the speaker stage can resume, and which language, locale or snapshot id applies. Most
 * tests pass JSON literals straight to a function and need no set-up; only the stored language
 * preference uses a real workspace. A pattern runs through the accessors: a value given by the
 * caller wins over the stored one, and a stored value of the wrong type or form counts as absent.
 */
#include "pipeline/request_predicates.h"

#include <gtest/gtest.h>

#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace pipeline {
namespace request_predicates_test {

using core::json::Value;

Value J(std::string_view text) { return vtest::json(text); }

TEST(SummaryRequestedExplicitly, FirstMatchingRuleWins) {
  struct Case {
    const char* memo;
    const char* request;
    bool explicit_summary;
  };
  // In the first row the manual flag is present and false, which settles the answer although
  // summary_requested is true. For a merged memo with a diarize request, summary_requested alone
  // is not enough; explicit_summary must be true as well. The string "yes" in the last row does
  // not count as true.
  const Case cases[] = {
      {"{}", R"({"summary_requested_manually":false,"summary_requested":true})", false},
      {"{}", R"({"summary_requested_manually":true})", true},
      {"{}", R"({"manual_summary_after_transcript":true})", true},
      {"{}", R"({"summary_requested":true})", true},
      {R"({"merged":true,"processing_request":{"mode":"diarize"}})", R"({"summary_requested":true})", false},
      {R"({"merged":true,"processing_request":{"mode":"diarize"},"auto_processing":{"explicit_summary":true}})",
       R"({"summary_requested":true})", true},
      {R"({"auto_processing":{"explicit_summary":"yes"}})", "{}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary_requested_explicitly(J(c.memo), J(c.request)), c.explicit_summary) << c.memo << c.request;
}

// An explicit true or false decides alone, whatever the memo says. Without one, both the waiting
// state in the memo and the last argument must hold.
TEST(SummaryWaitsForTranscript, AbsentRequestCountsOnlyWhileWaiting) {
  const Value waiting = J(R"({"auto_processing":{"summary":"waiting-transcript"}})");
  EXPECT_TRUE(summary_waits_for_transcript(waiting, std::nullopt, true));
  EXPECT_FALSE(summary_waits_for_transcript(waiting, std::nullopt, false));
  EXPECT_FALSE(summary_waits_for_transcript(waiting, false, true));
  EXPECT_FALSE(summary_waits_for_transcript(J("{}"), std::nullopt, true));
  EXPECT_TRUE(summary_waits_for_transcript(J("{}"), true, false));
}

TEST(SpeakerStageResumable, WaitingModelAndMergedRecorderConversations) {
  const Value merged = J(R"({"deleted_at":null,"status":"waiting_speakers","asr_complete":true,"merged":true,
    "recorder_reconstruction_intent":{"enabled":true},"recorder_reconstruction":{"speaker_stage":"running"},
    "speaker_diarization":{"state":"pending"}})");
  EXPECT_TRUE(speaker_stage_resumable(merged));
  // Changes one field in a fresh copy, so each check below shows that this single condition is
  // enough to stop the resume.
  auto edited = [&](const char* pointer, Value v) {
    Value m = merged;
    // Indexing by pointer creates a field that is absent, which is how processing_stopped gets
    // into the memo.
    m[Value::json_pointer(pointer)] = std::move(v);
    return speaker_stage_resumable(m);
  };
  EXPECT_FALSE(edited("/processing_stopped", true));
  EXPECT_FALSE(edited("/deleted_at", "2026-01-01T00:00:00+00:00"));
  EXPECT_FALSE(edited("/asr_complete", false));
  EXPECT_FALSE(edited("/recorder_reconstruction/speaker_stage", "done"));
  EXPECT_FALSE(edited("/status", "ready"));

  // The second way to resume: a memo that is not merged and waits for a model. Here the status
  // "ready" is accepted, though it stops the merged memo above.
  const Value waiting = J(R"({"status":"ready","asr_complete":true,
    "speaker_diarization":{"state":"waiting-model","resume_when_ready":true}})");
  EXPECT_TRUE(speaker_stage_resumable(waiting));
  Value stopped = waiting;
  stopped["speaker_diarization"]["resume_when_ready"] = false;
  EXPECT_FALSE(speaker_stage_resumable(stopped));
  Value busy = waiting;
  busy["status"] = "transcribing";
  EXPECT_FALSE(speaker_stage_resumable(busy));
}

TEST(SpeakerPredicates, UnsettledFailedAndAttribution) {
  EXPECT_TRUE(view_speaker_stage_unsettled(J(R"({"speaker_diarization":{"state":"cancelled"}})")));
  // With a cloud transcript, a pending speaker stage is not counted as unsettled.
  EXPECT_FALSE(view_speaker_stage_unsettled(
      J(R"({"speaker_diarization":{"state":"pending"},"provenance":{"asr":{"profile":"cloud"}}})")));
  EXPECT_FALSE(view_speaker_stage_unsettled(J(R"({"speaker_diarization":{"state":"complete"}})")));

  EXPECT_TRUE(failed_speaker_stage(J(R"({"speaker_diarization":{"state":"failed"}})")));
  // The state is compared with its case, so "Failed" is not a failure.
  EXPECT_FALSE(failed_speaker_stage(J(R"({"speaker_diarization":{"state":"Failed"}})")));
  EXPECT_FALSE(failed_speaker_stage(std::nullopt));

  const Value a = J(R"([{"text":"hi","speaker_attribution":{"speaker":"S1","score":1}}])");
  EXPECT_FALSE(speaker_attribution_changed(a, a));
  EXPECT_FALSE(speaker_attribution_changed(J("[]"), J("[]")));
  // 1 and 1.0 count as different attributions, so numeric equality is not enough here.
  EXPECT_TRUE(speaker_attribution_changed(a, J(R"([{"text":"hi","speaker_attribution":{"speaker":"S1","score":1.0}}])")));
  EXPECT_TRUE(speaker_attribution_changed(a, J(R"([{"text":"hi"}])")));
  EXPECT_TRUE(speaker_attribution_changed(a, J("[]")));
  // Only the attribution is compared; new text with the same speaker and score is no change.
  EXPECT_FALSE(speaker_attribution_changed(a, J(R"([{"text":"changed","speaker_attribution":{"speaker":"S1","score":1}}])")));
}

TEST(RequestAccessors, LocalesLanguagesAndSnapshotIds) {
  for (const char* ok : {"zh-CN", "en", "ru"}) EXPECT_EQ(supported_speaker_label_locale(ok), ok);
  // Matching is exact: zh-TW does not fall back to zh-CN, nor ru-RU to ru.
  for (const char* no : {"zh-TW", "EN", "ru-RU", ""}) EXPECT_FALSE(supported_speaker_label_locale(no)) << no;
  EXPECT_FALSE(supported_speaker_label_locale(std::nullopt));

  EXPECT_EQ(requested_summary_language("English", J(R"({"summary_language":"Русский"})")), "English");
  // The no-break space and the ideographic space are trimmed along with ordinary ones. A value
  // that is blank after trimming, or is not a string, gives no language.
  EXPECT_EQ(requested_summary_language(std::nullopt, J(R"({"summary_language":"\u00a0 Русский \u3000"})")), "Русский");
  EXPECT_FALSE(requested_summary_language(std::nullopt, J(R"({"summary_language":"   "})")));
  EXPECT_FALSE(requested_summary_language(std::nullopt, J(R"({"summary_language":3})")));

  const Value stored = J(R"({"snapshot":{"attempt_id":"a9","task_id":7}})");
  EXPECT_EQ(snapshot_attempt_id(std::nullopt, stored), "a9");
  EXPECT_EQ(snapshot_attempt_id("a1", stored), "a1");
  // The stored task_id is the number 7, not a string, so it is ignored rather than converted.
  EXPECT_FALSE(snapshot_task_id(std::nullopt, stored));
  EXPECT_FALSE(snapshot_attempt_id(std::nullopt, std::nullopt));
}

TEST(DefaultSummaryLanguage, OnlyAcceptedValuesOfTheStoredPreference) {
  vtest::TempDir dir;
  auto ws = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_FALSE(default_summary_language(std::nullopt, ws->writer()));  // no preferences yet
  struct Case {
    const char* stored;
    std::optional<std::string> read;
  };
  // Values are taken as stored, with no trimming or change of case: " auto" and "english" are both
  // refused.
  const Case cases[] = {{"日本語", "日本語"}, {"follow-interface", "follow-interface"}, {"english", std::nullopt},
                        {" auto", std::nullopt}};
  for (const auto& c : cases) {
    {
      // The inner block releases the writer's lock before the same writer is passed to
      // default_summary_language() below.
      auto g = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(g);
      ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                  Value{{"id", "preferences"}, {"default_summary_language", c.stored}}));
    }
    EXPECT_EQ(default_summary_language(std::nullopt, ws->writer()), c.read) << c.stored;
  }
  // The stored value is still the refused " auto", so this answer can only come from the argument.
  EXPECT_EQ(default_summary_language("Русский", ws->writer()), "Русский");
}

}  // namespace request_predicates_test
}  // namespace pipeline
