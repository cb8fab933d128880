#pragma once
// Hands the speaker subsystem to the workspace: its tables, voiceprint key and clean-up at every
// open, the recording speaker actions and the listening previews of the voice_api routes, with the
// program's speaker embedding model.
#include <functional>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"
#include "speaker_enrollment/speaker_actions.h"

namespace app_setup {

void install_speakers();

// The recording speaker actions of the voice_api routes (enrolment, association) over the open
// workspace with the program's embedding model; "The workspace is not open" without one.
core::Result<app::Json> enroll_speaker(app::App& app, std::string_view memo_id, std::string_view speaker,
                                       std::string_view action, std::string_view method, const app::Json& body);
// The listening previews of a recording's speakers.
core::Result<app::Json> speaker_listening_previews(app::App& app, std::string_view memo_id, std::string_view operation_id);

// Whether the speaker embedding model is installed and verified below the model storage root.
std::function<core::Result<bool>()> program_embedding_model_usable();
// The embedding of chosen voice excerpts with that model.
speaker_enrollment::EmbedSamples program_embed_samples();

}  // namespace app_setup
