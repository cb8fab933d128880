#pragma once
// Hands the speaker subsystem to the workspace: its tables, voiceprint key and clean-up at every
// open, the recording speaker actions and the listening previews of the voice_api routes, with the
// program's speaker embedding model.
#include <functional>

#include "app_runtime/app.h"
#include "core/error.h"
#include "speaker_enrollment/speaker_actions.h"

namespace app_setup {

void install_speakers(app::App& app);

// Whether the speaker embedding model is installed and verified below the model storage root.
std::function<core::Result<bool>()> program_embedding_model_usable();
// The embedding of chosen voice excerpts with that model.
speaker_enrollment::EmbedSamples program_embed_samples();

}  // namespace app_setup
