#pragma once
// The worker's diarisation through the helper program: the helper's turns, then one embedding per
// speaker computed here with the local embedding model. Its stages go out as event lines.
#include <filesystem>

#include "speaker_models/model_files.h"
#include "speaker_process/worker_main.h"

namespace speaker_process {

inline constexpr std::string_view kHelperModelsInvalid = "Diarization helper models are missing or failed verification";
inline constexpr std::string_view kEmbeddingModelInvalid =
    "Local speaker embedding model is missing or failed verification";
inline constexpr std::string_view kEmbedderFailed = "Could not initialize the local speaker embedding model";

// `helper`: the helper program (beside the running executable in the program).
Event diarize_with_helper(const EngineRun& run, const speaker_models::ModelSet& set, const std::filesystem::path& helper);

}  // namespace speaker_process
