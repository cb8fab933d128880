// Which interrupted recordings go back to the speaker stage at open: only a busy, live, not
// stopped memo whose transcript is complete and whose speaker stage asked to resume from a state
// that is still open.
#include <gtest/gtest.h>

#include "workspace/recovery.h"

namespace {

using core::json::Value;

Value resumable() {
  return {{"id", "m"},
          {"status", "diarizing"},
          {"asr_complete", true},
          {"deleted_at", nullptr},
          {"speaker_diarization", {{"resume_when_ready", true}, {"state", "running"}}}};
}

TEST(RecoveryPlan, OnlyAnOpenSpeakerStageOfALiveRunningMemoResumes) {
  struct Case {
    const char* name;
    const char* pointer;  // the member changed
    Value value;
    bool resumes;
  };
  const Case cases[] = {
      {"as saved", "/id", "m", true},
      {"pending", "/speaker_diarization/state", "pending", true},
      {"waiting for a model", "/speaker_diarization/state", "waiting-model", true},
      {"stopped by the user", "/processing_stopped", true, false},
      {"in the trash", "/deleted_at", "2026-01-01T00:00:00+00:00", false},
      {"speaker stage complete", "/speaker_diarization/state", "complete", false},
      {"speaker stage failed", "/speaker_diarization/state", "failed", false},
      {"state not a text", "/speaker_diarization/state", 1, false},
      {"no resume asked", "/speaker_diarization/resume_when_ready", false, false},
      {"resume as text", "/speaker_diarization/resume_when_ready", "true", false},
      {"transcript incomplete", "/asr_complete", false, false},
      {"not busy", "/status", "ready", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value meta = resumable();
    meta[Value::json_pointer(c.pointer)] = c.value;
    auto plan = workspace::plan_recovery(meta);
    EXPECT_EQ(plan && plan->decision.resume_when_ready, c.resumes);
    // A busy memo that does not resume is still restarted as interrupted.
    if (!c.resumes && plan) {
      EXPECT_TRUE(plan->decision.restart_interrupted);
    }
  }
}

}  // namespace
