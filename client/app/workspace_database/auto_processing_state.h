#pragma once
// Whether automatic processing is still owed for a memo, judged from its meta part alone.
#include "core/json.h"

namespace workspace {

// True when a recorder transcription or summary state is still open ("pending", "running",
// "waiting_for_model", "held_for_reconstruction", "suppressed_by_conversation"), when automatic
// transcription waits for a model, or when the automatic summary waits for a model, speakers, the
// transcript or cloud authorization. Pure; never fails.
bool auto_processing_state_text(const core::json::Value& meta);

}  // namespace workspace
