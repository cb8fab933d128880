#pragma once
// The one entry through which the front end reaches a recording speaker's actions: "samples"
// (GET, the voice sample preview), "enroll" (POST, enrolment) and "association" (POST).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace speaker_enrollment {

struct SampleRange {
  double start = 0;
  double end = 0;
};
struct SampleEmbedding {
  std::string speaker;
  std::vector<float> values;
  double speech_seconds = 0;
};
// (normalised audio, recording speaker, sorted ranges) -> one embedding of exactly those ranges.
using EmbedSamples = std::function<core::Result<SampleEmbedding>(const std::filesystem::path& wav,
                                                                 const std::string& speaker,
                                                                 const std::vector<SampleRange>& ranges)>;

// What the actions need of the open workspace and the speaker models.
struct SpeakerWorkspace {
  workspace_database::WorkspaceWriter& writer;
  std::filesystem::path uploads;  // the recordings' folders, one per memo id
  std::string voiceprint_key;     // its 32 bytes
  // Whether the speaker embedding model is installed and verified.
  std::function<core::Result<bool>()> embedding_model_usable;
  EmbedSamples embed_samples;
};

core::Result<core::json::Value> enroll_speaker(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker,
                                               std::string_view action, std::string_view method,
                                               const core::json::Value& body);

}  // namespace speaker_enrollment
