/*
 * Runs one recording through model validation, audio reading, voice activity, diarization, cluster
 * merging and, on request, speaker embeddings, reporting to `RunEvents` along the way. Most steps
 * run inside `with_stage`, which pairs a Begin with an End, and the first one that fails ends the
 * run with its error message. Later steps feed on earlier ones: the speech ranges mask the
 * samples, the masked audio gives turns, and the merged turns decide which audio the final
 * embeddings use. Progress from the diarizer passes through `DiarizerProgressReporter`, whose
 * timestamps also supply the segmentation, embedding and clustering timings.
 */
#include "local_speaker_diarization/local_run.h"

#include <cmath>

#include "core/uuid.h"
#include "local_speaker_diarization/cluster_merge.h"
#include "local_speaker_diarization/labelled_turn.h"
#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_vad/local_vad.h"
#include "processing_progress/failure_reason.h"

namespace local_speaker_diarization {
namespace {

using nlohmann::json;

// 1.1 as a 32-bit float, written widened (1.100000023841858).
double threshold_widened() { return static_cast<double>(kClusteringThreshold); }

// The scaffold of one stage: Begin with a fresh span id, the body, End with its outcome. The body
// gets a hook that writes a Detail before the End (for failure details).
template <class Body>
auto with_stage(RunEvents& events, const core::Clock& clock, std::string_view name, Body&& body) {
  // Begin and End carry the same id, which is what pairs them; the Detail events written here have
  // none.
  const std::string span = core::new_uuid_v4();
  events.stage("Begin", name, json{{"span_id", span}});
  const auto started = clock.mono_now();
  auto result = body();
  // The reason code of a failure is derived from the message text alone, so rewording an error in
  // a body can change the code that is reported.
  auto [outcome, reason] = result ? std::pair<std::string, std::string>{"success", "complete"}
                                  : recording::classify_failure_reason(result.error().message);
  events.stage("End", name,
               json{{"elapsed_ms", core::elapsed_ms(started, clock.mono_now())},
                    {"outcome", outcome},
                    {"reason_code", reason},
                    {"span_id", span}});
  return result;
}

// Overlapping turns count in full: 0 to 4 and 3 to 5 give 6 seconds, although they span only 5.
double turn_seconds(const std::vector<SpeakerTurn>& turns) {
  double s = 0;
  for (const auto& t : turns) s += t.end - t.start;
  return s;
}

}  // namespace

// An `elapsed_ms` already in the detail is kept; otherwise the time since the start of the run is
// filled in, not the time since the stage began. A detail that is not a JSON object is dropped
// silently.
void emit_stage_detail(RunEvents& events, const core::Clock& clock, core::Clock::MonoTime run_start,
                       std::string_view stage, json detail) {
  if (!detail.is_object()) return;
  if (!detail.contains("elapsed_ms")) detail["elapsed_ms"] = core::elapsed_ms(run_start, clock.mono_now());
  events.stage("Detail", stage, std::move(detail));
}

// Describes the settings of a run. Several entries are literals that repeat values used elsewhere,
// such as the 5.0 and 30.0 passed to `embed_speakers` for the final embeddings, so the two places
// have to change together. `num_threads` is the number requested; the diarizer clamps its own to
// between 1 and 8.
json diarization_descriptor(std::optional<int32_t> speaker_count, int32_t threads, const std::string& segmentation_sha256,
                            const std::string& embedding_sha256) {
  return json{
      {"algorithm", "waveform-mask-pyannote-fast-cluster-v2"},
      {"cluster_merge", "voiceprint-then-adjacency-v1"},
      {"clustering_threshold", threshold_widened()},
      {"embedding_sample_max_seconds", 30.0},
      {"embedding_sample_min_seconds", 5.0},
      {"embedding_sampling", "clean-long-turns-v1"},
      {"embedding_sha256", embedding_sha256},
      {"embedding_turn_min_seconds", 1.0},
      {"embedding_turn_trim_seconds", 0.2},
      {"min_duration_off", 0.5},
      {"min_duration_on", 0.3},
      {"num_clusters", speaker_count.value_or(-1)},
      {"num_threads", threads},
      {"provider", "cpu"},
      {"runtime", "sherpa-onnx"},
      {"runtime_version", "1.13.7"},
      {"sample_rate", 16000},
      {"segmentation_sha256", segmentation_sha256},
      {"small_cluster_seconds", kSmallClusterSeconds},
      {"turn_bounds", "actual-waveform-clamp-v1"},
      {"vad", local_vad::benchmark_contract_descriptor()},
      {"window_shift_ratio", 0.1},
  };
}

DiarizerProgressReporter::DiarizerProgressReporter(RunEvents& events, const core::Clock& clock,
                                                   core::Clock::MonoTime run_start, core::Clock::MonoTime inference_start)
    : events_(events), clock_(clock), run_start_(run_start), inference_start_(inference_start) {}

// Takes no lock itself: `run_diarizer_with` calls it from its worker threads, one call at a time
// under its progress mutex, with `processed` rising by one.
void DiarizerProgressReporter::report(int32_t processed, int32_t total) {
  const auto now = clock_.mono_now();
  // The first report means that segmentation is over, so its time is taken here, once per
  // reporter; it includes the work up to the first finished embedding. With a single embedding in
  // total, `first` stays unset.
  if (total >= 2 && !first) {
    emit_stage_detail(events_, clock_, run_start_, "speaker-segmentation",
                      json{{"elapsed_ms", core::elapsed_ms(inference_start_, now)}});
    first = now;
  }
  // Updated before the throttle below, so the timings computed after inference see the last report
  // even when no event was sent for it.
  latest = now;
  latest_processed = processed;
  latest_total = total;
  // At most one event a second, except that the first and the final report pass. Reports at 0, 0.4
  // and 1.1 seconds send the first and the third.
  if (processed != total && last_progress_ && now - *last_progress_ < std::chrono::seconds(1)) return;
  events_.progress(processed, total);
  last_progress_ = now;
}

core::Result<LocalDiarization> run_local_diarization(const SpeakerModelFiles& files, const RunAudio& audio,
                                                     const LocalRunRequest& request, const RunPorts& ports) {
  RunEvents& ev = *ports.events;
  const core::Clock& clock = *ports.clock;
  const auto run_start = clock.mono_now();
  auto detail = [&](std::string_view stage, json fields) { emit_stage_detail(ev, clock, run_start, stage, std::move(fields)); };

  LocalDiarization result;
  // Filled in before any stage so that the early return for a recording without speech carries it
  // too.
  result.descriptor =
      diarization_descriptor(request.speaker_count, request.threads, files.segmentation_sha256, files.embedding_sha256);

  // Model validation: the files are checked here, and loaded when the diarizer is created.
  auto verified = with_stage(ev, clock, "model-validation", [&]() -> core::Status {
    // Without a `verify_models` port the stage succeeds unchecked. The failure detail is written
    // inside the body to come before the End event; the success detail follows after it.
    if (ports.verify_models) {
      if (auto ok = ports.verify_models(); !ok) {
        detail("model-validation", json{{"error_class", "model-validation-failed"}, {"models_ready", false}});
        return core::fail(ok.error().message);
      }
    }
    return {};
  });
  if (!verified) return core::fail(verified.error().message);
  detail("model-validation", json{{"embedding_sha256", files.embedding_sha256},
                                  {"models_ready", true},
                                  {"segmentation_sha256", files.segmentation_sha256},
                                  {"vad_model_id", std::string(kSpeechPrefilter)}});

  // Audio.
  std::vector<float> owned;
  // A file read here is kept in `owned`, which is declared outside the body because the returned
  // span points into it for the rest of the run. Samples handed in directly must already be at 16
  // kHz, since durations are counts over 16000: 48000 samples are 3 seconds.
  auto samples = with_stage(ev, clock, "audio-validation", [&]() -> core::Result<std::span<const float>> {
    if (!audio.wav) return audio.samples;
    auto read = read_normalized_wav(*audio.wav);
    if (!read) {
      detail("audio-validation", json{{"error_class", "audio-invalid"}});
      return core::fail(read.error().message);
    }
    owned = std::move(*read);
    return std::span<const float>(owned);
  });
  if (!samples) return core::fail(samples.error().message);
  const size_t n = samples->size();
  detail("audio-validation", json{{"duration_seconds", static_cast<double>(n) / 16000.0}, {"sample_count", n}, {"sample_rate", 16000}});

  // Voice activity.
  auto ranges = with_stage(ev, clock, "vad", [&]() -> core::Result<std::vector<local_vad::SpeechRange>> {
    // A `detect_speech` port replaces the built-in detector entirely; its error message is passed
    // on unchanged.
    auto found = ports.detect_speech ? ports.detect_speech(*samples) : local_vad::detect_speech_segments(*samples);
    if (!found) detail("vad", json{{"error_class", "vad-inference-failed"}});
    return found;
  });
  if (!ranges) return core::fail(ranges.error().message);
  double speech_seconds = 0;
  for (const auto& r : *ranges) speech_seconds += r.duration;
  detail("vad", json{{"error_class", ranges->empty() ? "no-vad-speech" : "none"},
                     {"speech_range_count", ranges->size()},
                     {"speech_seconds", speech_seconds}});
  // No speech is a success with no turns, and it returns before either model is loaded.
  if (ranges->empty()) return result;

  const MaskedAudio masked(*samples, *ranges);
  // The paths pass to the engine as the bytes they are; one holding a NUL byte names no file.
  for (const auto* path : {&files.segmentation, &files.embedding}) {
    if (path->native().find('\0') != std::string::npos) return core::fail("Speaker diarization model path is not valid");
  }
  DiarizerConfig config;
  // With -1, `cluster_embeddings` merges up to the threshold. A positive count overrides the
  // threshold: 3 speakers from 10 embeddings apply the 7 lowest merges, whatever their height.
  config.num_clusters = request.speaker_count.value_or(-1);
  config.clustering_threshold = kClusteringThreshold;
  config.threads = request.threads;

  // Creating the diarizer loads both models: a verified file the engine cannot load fails here.
  auto models = with_stage(ev, clock, "diarizer-initialize", [&]() -> core::Result<SpeakerModels> {
    auto loaded = SpeakerModels::load(files.segmentation, files.embedding);
    // Either model missing counts as a failed load, and the engine's own message gives way to a
    // fixed one.
    if (!loaded || !loaded->segmentation || !loaded->embedding) {
      detail("diarizer-initialize", json{{"error_class", "diarizer-initialization-failed"}});
      return core::fail("Could not initialize the local speaker diarization model");
    }
    return loaded;
  });
  if (!models) return core::fail(models.error().message);

  std::optional<DiarizerProgressReporter> reporter;
  auto diarized = with_stage(ev, clock, "diarizer-inference", [&]() -> core::Result<DiarizerResult> {
    const auto inference_start = clock.mono_now();
    // 2^31 samples are about 37 hours at 16 kHz.
    if (n >= (size_t{1} << 31)) return core::fail("Recording exceeds local speaker inference size limit");
    reporter.emplace(ev, clock, run_start, inference_start);
    auto out = run_diarizer(*models, masked, config, ports.cancel,
                            [&](int32_t processed, int32_t total) { reporter->report(processed, total); });
    const auto returned = clock.mono_now();
    if (!out) {
      detail("diarizer-inference", json{{"error_class", "diarizer-inference-failed"}});
      // Cancellation is recognised by its exact text, which must stay equal to `kCancelled` in
      // diarizer.cc; other diarizer errors are replaced by a general message.
      return core::fail(out.error().message == "Speaker diarization was cancelled" ? out.error().message
                                                                                   : "Local speaker diarization failed");
    }
    if (reporter->first && reporter->latest_total > 1) {
      const auto span = *reporter->latest - *reporter->first;
      const double ms = std::chrono::duration<double, std::milli>(span).count();
      // From the first report to the latest lie `latest_processed - 1` embeddings: 5 processed
      // with 800 ms between them give 200 ms each. The max keeps the divisor at 1 or more.
      const double per = ms / static_cast<double>(std::max(reporter->latest_processed - 1, 1));
      detail("speaker-embeddings", json{{"duration_ms", static_cast<int64_t>(std::round(per))},
                                        {"elapsed_ms", core::elapsed_ms(*reporter->first, *reporter->latest)},
                                        {"embedding_count", reporter->latest_processed},
                                        {"progress_total", reporter->latest_total}});
      // Covers everything after the last embedding report, so building the turns is included along
      // with the clustering.
      detail("speaker-clustering", json{{"elapsed_ms", core::elapsed_ms(*reporter->latest, returned)}});
    }
    return out;
  });
  if (!diarized) return core::fail(diarized.error().message);

  result.raw_speaker_count = diarized->num_speakers;
  const double duration = static_cast<double>(n) / 16000.0;
  std::vector<SpeakerTurn> turns;
  for (const auto& s : diarized->segments) {
    // Segments left without length after clamping are dropped, so the turns may name fewer
    // speakers than `raw_speaker_count`.
    if (auto t = labelled_turn(s.start, s.end, s.speaker, duration)) turns.push_back({t->start, t->end, t->speaker});
  }
  detail("diarizer-inference", json{{"clustering_threshold", threshold_widened()},
                                    {"error_class", turns.empty() ? "no-diarizer-turns" : "none"},
                                    {"raw_speaker_count", result.raw_speaker_count},
                                    {"turn_count", turns.size()},
                                    {"turn_seconds", turn_seconds(turns)}});

  const uint32_t c0 = count_distinct_speakers(turns);
  uint32_t clusters = c0;
  std::unique_ptr<EmbeddingExtractor> extractor;
  // Fewer than two speakers leave nothing to merge, so the extractor is then made only if
  // embeddings were requested, as the later stage needs it.
  if (request.embeddings_requested || c0 >= 2) {
    extractor = model_extractor(*models);
    const auto evidence = embed_speakers(*extractor, masked, turns, 1.0, 10.0);
    auto merged = merge_small_clusters(turns, evidence);
    turns = std::move(merged.turns);
    clusters = merged.cluster_count;
    // The counts are unsigned, so the comparison prevents a wrap below zero: 5 clusters merged to
    // 3 report 2, and an unchanged count reports 0.
    const uint32_t merged_count = merged.raw_cluster_count > merged.cluster_count ? merged.raw_cluster_count - merged.cluster_count : 0;
    detail("cluster-merge", json{{"cluster_count", merged.cluster_count},
                                 {"error_class", "none"},
                                 {"merge_evidence_count", evidence.size()},
                                 {"merged_cluster_count", merged_count},
                                 {"raw_cluster_count", merged.raw_cluster_count},
                                 {"small_cluster_seconds", kSmallClusterSeconds}});
  }

  if (request.embeddings_requested) {
    auto embedded = with_stage(ev, clock, "embedding-inference", [&]() -> core::Result<std::vector<SpeakerEmbedding>> {
      if (!extractor) return core::fail("Could not initialize the local speaker embedding model");
      // Computed afresh from the merged turns, as the merge evidence was taken from the turns
      // before relabelling.
      auto list = embed_speakers(*extractor, masked, turns, 5.0, 30.0);
      // One NaN or infinity discards the whole embedding, so a speaker can have turns but no
      // embedding.
      std::erase_if(list, [](const SpeakerEmbedding& e) {
        return std::any_of(e.values.begin(), e.values.end(), [](float v) { return !std::isfinite(v); });
      });
      return list;
    });
    if (!embedded) {
      detail("embedding-inference", json{{"error_class", "embedding-inference-failed"}});
      return core::fail(embedded.error().message);
    }
    result.embeddings = std::move(*embedded);
  }
  // Written even when no embeddings were requested, then with a count of 0 and class "none".
  // Requested but none usable is reported here without failing the run.
  detail("embedding-inference",
         json{{"assigned_segments", 0},
              {"embedding_count", result.embeddings.size()},
              {"error_class", request.embeddings_requested && result.embeddings.empty() ? "no-usable-embeddings" : "none"}});
  // Counted from the final turns, and, like the detail below, before they are moved into the
  // result.
  result.speaker_count = count_distinct_speakers(turns);
  detail("speakers", json{{"cluster_count", clusters},
                          {"cluster_count_before_merge", c0},
                          {"clustering_threshold", threshold_widened()},
                          {"embedding_count", result.embeddings.size()},
                          {"error_class", turns.empty() ? "no-diarizer-turns" : "none"},
                          {"raw_speaker_count", result.raw_speaker_count},
                          {"speaker_count", result.speaker_count},
                          {"turn_count", turns.size()},
                          {"turn_seconds", turn_seconds(turns)}});
  result.turns = std::move(turns);
  return result;
}

}  // namespace local_speaker_diarization
