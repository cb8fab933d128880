// The recovery walk passes over memos by their status before parsing them: that must never pass
// over a memo that the recovery plan would have acted on.
#include <gtest/gtest.h>

#include <vector>

#include "core/json.h"
#include "workspace/recovery.h"

namespace {

using core::json::Value;

TEST(RecoveryFilter, NoMemoPassedOverByItsStatusWouldHaveHadAPlan) {
  const std::vector<Value> statuses = {"queued",  "checking", "diarizing", "summarizing",      "transcribing",
                                       "cancelled", "ready",  "draft",     "waiting_speakers", "failed",
                                       "",        "Queued",   nullptr,     5,                  Value::array()};
  const std::vector<Value> extras = {
      Value::object(),
      {{"processing_stopped", true}, {"recorder_transcription_state", "pending"}},
      {{"processing_stopped", true}, {"auto_processing", {{"summary", "waiting-model"}}}},
      {{"asr_complete", true}, {"speaker_diarization", {{"resume_when_ready", true}, {"state", "running"}}}},
      {{"merged", true}, {"recorder_reconstruction_intent", {{"enabled", true}}}},
      {{"deleted_at", "2025-01-01T00:00:00+00:00"}, {"processing_stopped", true}},
  };
  int planned = 0;
  for (const Value& status : statuses)
    for (const Value& extra : extras)
      for (bool with_status : {true, false}) {
        Value meta = extra;
        meta["id"] = "m";
        if (with_status) meta["status"] = status;
        const bool plan = workspace::plan_recovery(meta).has_value();
        planned += plan;
        if (plan) {
          EXPECT_TRUE(workspace::may_need_recovery(core::json::member(meta, "status"))) << meta.dump();
        }
      }
  EXPECT_GT(planned, 20);  // the table does reach every kind of decision
}

}  // namespace
