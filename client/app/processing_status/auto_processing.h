#pragma once
// The automatic-processing intents of a new recording.
#include "core/json.h"

namespace pipeline {

// Replaces the memo's "auto_processing" by what the preferences ask of a new recording: a
// transcript unless "auto_transcribe" is false, a summary only when "auto_summarize" is true.
void initial_processing_status(core::json::Value& memo, const core::json::Value& preferences);

}  // namespace pipeline
