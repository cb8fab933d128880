#pragma once
// The program's speaker embedding model as the speaker actions use it: whether it is installed
// and verified below the model storage root, and the embedding of chosen voice excerpts.
#include <functional>

#include "core/error.h"
#include "speaker_enrollment/speaker_actions.h"

namespace speaker_enrollment {

std::function<core::Result<bool>()> program_embedding_model_usable();
EmbedSamples program_embed_samples();

}  // namespace speaker_enrollment
