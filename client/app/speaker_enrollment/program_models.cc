/*
 * Supplies the two model functions that the speaker actions call through SpeakerWorkspace. Both
 * look up the model storage root at each call, so nothing is read when they are created and a
 * failed lookup becomes the call's error.
 */
#include "speaker_enrollment/program_models.h"

#include "local_ai_models/storage.h"
#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_speaker_diarization/speaker_engine.h"
#include "local_vad/local_vad.h"
#include "speaker_models/model_files.h"

namespace speaker_enrollment {

namespace lsd = local_speaker_diarization;

std::function<core::Result<bool>()> program_embedding_model_usable() {
  return []() -> core::Result<bool> {
    const auto root = TRY(local_ai_models::model_storage_root());
    return speaker_models::embedding_model_usable(root);
  };
}

// The models are loaded anew for each call and released when it ends.
EmbedSamples program_embed_samples() {
  return [](const std::filesystem::path& wav, const std::string& speaker,
            const std::vector<SampleRange>& ranges) -> core::Result<SampleEmbedding> {
    const auto root = TRY(local_ai_models::model_storage_root());
    const auto& set = speaker_models::builtin_model_set();
    const auto dir = speaker_models::speaker_model_dir(root);
    const auto models = TRY(lsd::SpeakerModels::load(dir / set.segmentation.name, dir / set.embedding.name));
    auto extractor = lsd::model_extractor(models);
    std::vector<lsd::SampleRange> chosen;
    chosen.reserve(ranges.size());
    // The two SampleRange types are separate, so ranges are copied field by field; their order is
    // kept.
    for (const auto& r : ranges) chosen.push_back({r.start, r.end});
    // Speech detection is passed in as a callback, which keeps the embedding code independent of
    // local_vad.
    auto embedded = TRY(lsd::embed_voice_samples(wav, speaker, chosen, *extractor, [](std::span<const float> samples) {
      return local_vad::detect_speech_segments(samples);
    }));
    return SampleEmbedding{std::move(embedded.speaker), std::move(embedded.embedding), embedded.speech_seconds};
  };
}

}  // namespace speaker_enrollment
