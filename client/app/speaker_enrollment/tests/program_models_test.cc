// The program's embedding path for enrolment: generated speaker
// models (the real architectures) below a model storage root, two espeak-ng voices.
#include "app_setup/speaker_install.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "local_ai_models/storage.h"
#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_vad/local_vad.h"
#include "speaker_audio_support.h"
#include "speaker_models/model_files.h"
#include "testing/temp_dir.h"

namespace speaker_enrollment {
namespace {

namespace fs = std::filesystem;

class ProgramModels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (speaker_test::two_voice_conversation().empty()) GTEST_SKIP() << "espeak-ng or ffmpeg could not make the audio";
    models_ = speaker_test::generated_models(11);
    const auto& set = speaker_models::builtin_model_set();
    const fs::path dir = speaker_models::speaker_model_dir(root_.path());
    fs::create_directories(dir);
    fs::copy_file(models_->files.segmentation, dir / set.segmentation.name);
    fs::copy_file(models_->files.embedding, dir / set.embedding.name);
    local_ai_models::set_model_storage_root(root_.path());
    speaker_test::write_pcm16_wav(wav(), speaker_test::two_voice_conversation());
  }
  fs::path wav() const { return audio_.file("normalized.wav"); }
  // The lines of one voice, in order, until at least `seconds` of them.
  std::vector<SampleRange> lines_of(int voice, double seconds) {
    std::vector<SampleRange> out;
    double total = 0;
    for (const auto& line : speaker_test::conversation_lines()) {
      if (line.voice != voice || total >= seconds) continue;
      out.push_back({line.start, line.end});
      total += line.end - line.start;
    }
    return out;
  }

  vtest::TempDir root_, audio_;
  std::unique_ptr<speaker_test::GeneratedModels> models_;
};

TEST_F(ProgramModels, ChosenExcerptsBecomeOneRepeatableUnitEmbedding) {
  const auto ranges = lines_of(0, 5);
  ASSERT_FALSE(ranges.empty());
  auto embedded = app_setup::program_embed_samples()(wav(), "SPEAKER_00", ranges);
  if (!embedded && embedded.error().message.find("too short") != std::string::npos)
    GTEST_SKIP() << embedded.error().message;
  ASSERT_TRUE(embedded) << embedded.error().message;
  EXPECT_EQ(embedded->speaker, "SPEAKER_00");
  ASSERT_FALSE(embedded->values.empty());
  double norm = 0;
  for (float v : embedded->values) {
    ASSERT_TRUE(std::isfinite(v));
    norm += double(v) * double(v);
  }
  EXPECT_NEAR(norm, 1.0, 1e-3);
  EXPECT_GT(embedded->speech_seconds, 0);
  auto again = app_setup::program_embed_samples()(wav(), "SPEAKER_00", ranges);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->values, embedded->values) << "the same excerpts give the same voiceprint";

  // The excerpts' speech is counted under the benchmark's stricter hysteresis rule: of a quiet
  // recording it hears less than the clear-silence rule would. (The storage root is set once per
  // process, so this stays in the test that has the models.)
  std::vector<float> quiet = speaker_test::two_voice_conversation();
  for (float& v : quiet) v *= 0.01F;
  const fs::path path = audio_.file("quiet.wav");
  speaker_test::write_pcm16_wav(path, quiet);
  auto quiet_embedded = app_setup::program_embed_samples()(path, "SPEAKER_00", ranges);
  ASSERT_TRUE(quiet_embedded) << quiet_embedded.error().message;

  auto samples = local_speaker_diarization::read_normalized_wav(path);
  ASSERT_TRUE(samples) << samples.error().message;
  std::vector<float> excerpts;
  for (const auto& r : ranges)
    excerpts.insert(excerpts.end(),
                    samples->begin() + static_cast<std::ptrdiff_t>(local_speaker_diarization::sample_index(r.start)),
                    samples->begin() + static_cast<std::ptrdiff_t>(local_speaker_diarization::sample_index(r.end)));
  const auto strict_ranges = local_vad::detect_benchmark_speech_segments(excerpts);
  const auto loose_ranges = local_vad::detect_speech_segments(excerpts);
  ASSERT_TRUE(strict_ranges && loose_ranges);
  double strict = 0, loose = 0;
  for (const auto& found : *strict_ranges) strict += found.duration;
  for (const auto& found : *loose_ranges) loose += found.duration;
  ASSERT_LT(strict, loose) << "the recording no longer tells the two rules apart";
  EXPECT_DOUBLE_EQ(quiet_embedded->speech_seconds, strict);
}

TEST_F(ProgramModels, ModelsMissingFromTheRootAreReported) {
  // The storage root is set once per process: the models leave it instead.
  fs::remove_all(speaker_models::speaker_model_dir(root_.path()));
  auto embedded = app_setup::program_embed_samples()(wav(), "SPEAKER_00", lines_of(0, 5));
  EXPECT_FALSE(embedded);
  auto usable = app_setup::program_embedding_model_usable()();
  ASSERT_TRUE(usable);
  EXPECT_FALSE(*usable);
}

// Enrolment reads the selection and checks it before it loads anything, and then only the
// embedding model; a model that cannot be loaded is told in the enrolment's own words.
TEST_F(ProgramModels, TheSelectionIsCheckedFirstAndOnlyTheEmbeddingModelIsLoaded) {
  const auto root = local_ai_models::model_storage_root();
  ASSERT_TRUE(root) << root.error().message;
  const auto& set = speaker_models::builtin_model_set();
  const fs::path dir = speaker_models::speaker_model_dir(*root);
  fs::create_directories(dir);
  fs::copy_file(models_->files.embedding, dir / set.embedding.name, fs::copy_options::overwrite_existing);
  fs::remove(dir / set.segmentation.name);
  auto embedded = app_setup::program_embed_samples()(wav(), "SPEAKER_00", lines_of(0, 5));
  if (!embedded && embedded.error().message.find("too short") != std::string::npos)
    GTEST_SKIP() << embedded.error().message;
  EXPECT_TRUE(embedded) << embedded.error().message;

  std::ofstream(dir / set.embedding.name, std::ios::trunc) << "not a model";
  auto broken = app_setup::program_embed_samples()(wav(), "SPEAKER_00", lines_of(0, 5));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Could not initialize the local speaker embedding model");
  auto invalid = app_setup::program_embed_samples()(wav(), "SPEAKER_00", {{3, 2}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid voice sample range");
}

}  // namespace
}  // namespace speaker_enrollment
