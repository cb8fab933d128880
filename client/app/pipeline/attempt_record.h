#pragma once
// The memo update that records a new processing attempt: its generation, its transcription-stage
// intent, the speaker state it resets, the stages it plans, its stored request and the waiting
// status that keeps other admissions out until the job settles the memo.
#include <string_view>

#include "core/json.h"

namespace pipeline {

// What admission decided about the attempt. The references must outlive the call.
struct AttemptRecord {
  bool automatic_diarize = false;       // the request's "automatic" is true and the mode is "diarize"
  bool interactive_transcribe = false;  // the user asked to transcribe again
  const core::json::Value& audio_authorization;  // the cloud audio destination, or null
  std::string_view batch_model;
  const core::json::Value& snapshot;
  const core::json::Value& request;  // the caller's request
  bool transcribes = false;
  bool speakers_pending = false;
  bool speaker_only = false;
  const core::json::Value& memo_as_read;  // the memo as admission read it
  std::string_view task_id;
  std::string_view mode;
  bool stage_required = false;
  std::string_view purpose;  // "transcription", "initial_speakers" or "speaker_attribution"
  const core::json::Value& inherited_attempt_id;
  bool initial_speakers = false;
  bool auto_summary_permission = false;
  std::string_view now;  // RFC 3339
};

// Edits `memo` in place. False, with the memo unchanged, for an automatic speaker identification
// that is no longer pending or whose retries ran out.
bool build_processing_request(const AttemptRecord& attempt, core::json::Value& memo);

}  // namespace pipeline
