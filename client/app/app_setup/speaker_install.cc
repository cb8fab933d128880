/*
 * Connects enrolment and listening previews to the open workspace and to the speaker embedding
 * model. Both actions first fetch the managed workspace state, end with its error when that fails,
 * and then pack the writer, the uploads folder and the callbacks into a struct for the subsystem.
 * The callbacks look up the model storage root each time they are called, so a root changed later
 * is used without building them again.
 */
#include "app_setup/speaker_install.h"

#include "core/json.h"

#include "local_ai_models/storage.h"
#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_speaker_diarization/speaker_engine.h"
#include "local_vad/local_vad.h"
#include "pipeline/audio_measure.h"
#include "speaker_enrollment/install.h"
#include "speaker_models/model_files.h"
#include "speaker_previews/speaker_previews.h"
#include "workspace/owners.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace lsd = local_speaker_diarization;

std::function<core::Result<bool>()> program_embedding_model_usable() {
  return []() -> core::Result<bool> {
    const auto root = TRY(local_ai_models::model_storage_root());
    return speaker_models::embedding_model_usable(root);
  };
}

speaker_enrollment::EmbedSamples program_embed_samples() {
  return [](const std::filesystem::path& wav, const std::string& speaker,
            const std::vector<speaker_enrollment::SampleRange>& ranges) -> core::Result<speaker_enrollment::SampleEmbedding> {
    const auto root = TRY(local_ai_models::model_storage_root());
    const auto embedding = speaker_models::speaker_model_dir(root) / speaker_models::builtin_model_set().embedding.name;
    // The model is loaded when this factory is called, not here, and a load error comes back
    // through it. It captures the local path by reference, so it must not be kept after this call
    // returns.
    const lsd::ExtractorFactory extractor = [&]() -> core::Result<std::unique_ptr<lsd::EmbeddingExtractor>> {
      return lsd::model_extractor(TRY(lsd::SpeakerModels::load_embedding(embedding)));
    };
    // The two range types are distinct, so start and end are copied across one by one in the
    // caller's order; no ranges give an empty list.
    std::vector<lsd::SampleRange> chosen;
    chosen.reserve(ranges.size());
    for (const auto& r : ranges) chosen.push_back({r.start, r.end});
    // Enrolment counts speech under the benchmark's stricter hysteresis rule.
    auto embedded = TRY(lsd::embed_voice_samples(wav, speaker, chosen, extractor, [](std::span<const float> samples) {
      return local_vad::detect_benchmark_speech_segments(samples);
    }));
    return speaker_enrollment::SampleEmbedding{std::move(embedded.speaker), std::move(embedded.embedding), embedded.speech_seconds};
  };
}

core::Result<app::Json> enroll_speaker(app::App& app, std::string_view memo_id, std::string_view speaker,
                                       std::string_view action, std::string_view method, const app::Json& body) {
  auto state = TRY(workspace::router::managed_state(app));
  speaker_enrollment::SpeakerWorkspace ws{state->writer(), state->data_dir() / workspace::kUploadsFolderName,
                                          state->voiceprint_key(), program_embedding_model_usable(),
                                          program_embed_samples()};
  return speaker_enrollment::enroll_speaker(ws, memo_id, speaker, action, method, body);
}

core::Result<app::Json> speaker_listening_previews(app::App& app, std::string_view memo_id, std::string_view operation_id) {
  auto state = TRY(workspace::router::managed_state(app));
  speaker_previews::PreviewWorkspace ws{
      state->writer(), state->data_dir() / workspace::kUploadsFolderName,
      [](const std::filesystem::path& source, const std::filesystem::path& wav) -> core::Status {
        // The normalizer needs somewhere to put its media details, but a preview only needs the
        // converted file, so they are dropped and only success or the error goes back.
        pipeline::MaltorinMedia media;
        TRY(pipeline::normalize_audio_16k(source, wav, media));
        return {};
      }};
  return speaker_previews::build_speaker_previews(ws, memo_id, operation_id);
}

void install_speakers() {
  speaker_enrollment::install_services();
}

}  // namespace app_setup
