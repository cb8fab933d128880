/*
 * Produces the worker's result from the helper's turns and embeddings computed in this process.
 * diarize_with_helper first checks that the helper's model files are in place, then lets
 * run_helper do the diarization, and calls embed only when there are turns. Each step must succeed
 * before the next starts, and a failure at any of them becomes a ResultEvent holding just the
 * error text. Stage events written here go through emit, which does not return if the line cannot
 * be written.
 */
#include "speaker_process/helper_engine.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_vad/local_vad.h"
#include "speaker_process/helper_client.h"

namespace speaker_process {

namespace {

namespace lsd = local_speaker_diarization;
using core::json::Value;

// A line that cannot be written ends the worker and its group: the parent can no longer follow.
void emit(const Event& event, const EngineRun& run) {
  if (write_event_line(event, run.out_fd)) return;
  // Process id 0 addresses the caller's whole process group, this process included. The exit below
  // serves the runs where the group must be left alone.
  if (run.kill_group) ::kill(0, SIGKILL);
  ::_exit(1);
}

void stage(const EngineRun& run, StagePhase phase, std::string_view name, Value fields = Value::object()) {
  emit(StageEvent{phase, std::string(name), std::move(fields)}, run);
}

// An empty `failure` means success. The text only selects the outcome and is not put in the event;
// the caller sends it in the ResultEvent.
void end_stage(const EngineRun& run, std::string_view name, std::string_view failure = {}) {
  stage(run, StagePhase::End, name,
        failure.empty() ? Value{{"outcome", "success"}, {"reason_code", "success"}}
                        : Value{{"outcome", "failed"}, {"reason_code", "other"}});
}

// The helper reads its two model files from its own folder, under the names the models are
// published with; a folder or file that is a symbolic link, wherever it points, does not count.
bool bundle_present(const std::filesystem::path& root) {
  const auto& set = speaker_models::builtin_model_set();
  const std::filesystem::path folder = root / std::string(kHelperBundleFolder);
  // lstat refuses to follow a link only in the last part of a path, so each level below the root
  // is tested by itself; testing the files alone would miss a linked folder.
  for (const auto& p : {root / "models", folder, folder / set.segmentation.name, folder / set.embedding.name}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  struct stat st {};
  // The loop has to let directories through for the first two paths, so the two model files are
  // tested again here for being regular files.
  return ::lstat((folder / set.embedding.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::lstat((folder / set.segmentation.name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Result<std::vector<SpeakerEmbedding>> embed(const EngineRun& run, const speaker_models::ModelSet& set,
                                                  const std::vector<SpeakerTurn>& turns) {
  // These models come from the speaker model directory and are loaded by this process, so the
  // earlier check of the helper's folder does not cover them.
  if (!speaker_models::verify_speaker_models(run.model_root, set)) return core::fail(std::string(kEmbeddingModelInvalid));
  const auto dir = speaker_models::speaker_model_dir(run.model_root);
  const auto samples = TRY(lsd::read_normalized_wav(run.wav));
  const auto speech = TRY(local_vad::detect_speech_segments(samples));
  auto models = lsd::SpeakerModels::load(dir / set.segmentation.name, dir / set.embedding.name);
  if (!models) return core::fail(std::string(kEmbedderFailed));
  auto extractor = lsd::model_extractor(*models);
  if (!extractor) return core::fail(std::string(kEmbedderFailed));
  const lsd::MaskedAudio masked(samples, speech);
  auto list = lsd::embed_speakers(*extractor, masked, turns, 5.0, 30.0);
  // One NaN or infinite component discards the whole embedding, so the list can be shorter than
  // the number of speakers; its turns stay in the result.
  std::erase_if(list, [](const SpeakerEmbedding& e) {
    return std::any_of(e.values.begin(), e.values.end(), [](float v) { return !std::isfinite(v); });
  });
  return list;
}

}  // namespace

Event diarize_with_helper(const EngineRun& run, const speaker_models::ModelSet& set, const std::filesystem::path& helper) {
  stage(run, StagePhase::Begin, "model-validation");
  if (!bundle_present(run.model_root)) {
    end_stage(run, "model-validation", kHelperModelsInvalid);
    return ResultEvent{std::string(kHelperModelsInvalid)};
  }
  end_stage(run, "model-validation");

  // run_helper writes the Begin and End of its own stage, so a failure here needs only the result.
  auto turns = run_helper({run.wav, run.request.speaker_count, run.model_root, helper, run.out_fd});
  if (!turns) return ResultEvent{turns.error().message};
  // Speakers are counted by distinct label: turns of SPEAKER_00, SPEAKER_01 and SPEAKER_00 make
  // two speakers and three turns.
  std::set<std::string> labels;
  for (const auto& t : *turns) labels.insert(t.speaker);

  std::vector<SpeakerEmbedding> embeddings;
  // No turns is still a success: the embedding stage is left out and the result carries zero
  // speakers.
  if (!turns->empty()) {
    stage(run, StagePhase::Begin, "embedding-inference");
    auto list = embed(run, set, *turns);
    if (!list) {
      end_stage(run, "embedding-inference", list.error().message);
      return ResultEvent{list.error().message};
    }
    end_stage(run, "embedding-inference");
    embeddings = std::move(*list);
  }
  // This has to come before the turns and embeddings are moved into the output, or the counts
  // would be taken from moved-from vectors.
  stage(run, StagePhase::Detail, "speakers",
        Value{{"speaker_count", labels.size()}, {"turn_count", turns->size()}, {"embedding_count", embeddings.size()}});

  DiarizationOutput out;
  out.result.backend = std::string(kHelperBackend);
  out.result.model = std::string(kHelperModelId);
  out.result.descriptor = Value{{"backend", kHelperBackend},
                                {"num_threads", run.request.threads},
                                {"speaker_count", run.request.speaker_count ? Value(*run.request.speaker_count) : Value()},
                                {"embedding_sha256", set.embedding.sha256},
                                {"model_revision", nullptr},
                                {"full_redundancy", false}};
  out.result.speaker_count = static_cast<uint32_t>(labels.size());
  out.result.raw_speaker_count = static_cast<int32_t>(labels.size());
  out.result.speech_prefilter = "none";
  out.result.turns = std::move(*turns);
  out.embeddings = std::move(embeddings);
  return ResultEvent{std::move(out)};
}

}  // namespace speaker_process
