#pragma once
// What a recording imported from the recorder does next on its own, decided from its own members:
// nothing yet, held for conversation reconstruction, waiting for a local model, a speaker problem
// that needs the user, or a transcription or summary request handed to the processing service.
// Decided right after the import and again for every recorder recording every fifth heartbeat
// tick, so a recording that waits moves on once its condition clears.
//
// Stage states written here: recorder_transcription_state / recorder_summary_state
// "waiting_for_model" (rewritten on every pass while the model is missing); the summary state
// also "held_for_reconstruction", "suppressed_by_conversation" and "failed" (speaker attention).
// The processing service writes the others ("completed", "failed", "cancelled").
//
// Locks: the workspace writer lock only around each read and each read-modify-write, never while
// the models are asked, the device record is read or a request is submitted; a write re-reads the
// recording under the lock and leaves one that was stopped, deleted, started or changed alone.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::sync {

inline constexpr const char* kWaitingReconstructionStep = "Waiting for conversation reconstruction";
inline constexpr const char* kWaitingSpeakerModelsStep = "Combined · waiting for speaker models";
inline constexpr const char* kSpeakerAttentionStep = "Transcript ready · speaker identification needs attention";

// The processing service as the decision uses it.
struct ImportProcessingPorts {
  // The service's status: booleans `asr` (transcription model ready) and `model` (summary model).
  std::function<core::Result<core::json::Value>()> models_status;
  // A "transcribe" or "generate" request for the recording with its options.
  std::function<core::Status(std::string_view memo_id, std::string_view operation, const core::json::Value& options)>
      submit;
};

// The next automatic step of one recording.
core::Status advance_import_ai(batches::ManagementDocument& document, const ImportProcessingPorts& ports,
                               std::string_view memo_id);
// Every recorder recording that may still have an automatic step, newest first; one failure
// never stops the pass.
void advance_all_import_ai(batches::ManagementDocument& document, const ImportProcessingPorts& ports);

}  // namespace external_recorder::sync
