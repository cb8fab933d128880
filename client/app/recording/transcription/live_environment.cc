/*
 * Supplies live transcription with the program's real services by wrapping each one in the
 * interface or callback that the live session expects. default_live_environment fills the table
 * for a session; start_live_translation later turns that table into a second set of ports for the
 * translation session. The adapters mostly forward calls, but several also decide lifetimes: a
 * returned pointer can stand for a live session or for a turn on the inference queue, and
 * releasing it ends that. Callbacks copied out of the environment keep the values they had when
 * translation started.
 */
#include "recording/transcription/live_environment.h"

#include <cmath>

#include "recording/transcription/cloud_live.h"

#include "ask_ai_runtime/child_registry.h"
#include "batch_asr/window_answers.h"
#include "core/journal.h"
#include "core/error.h"
#include "local_vad/local_vad.h"
#include "live_translation/session.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_speaker_diarization/speaker_engine.h"
#include "model_catalog/speech_models.h"
#include "processing_progress/stage_span.h"
#include "recording/state_documents.h"
#include "speaker_models/model_files.h"
#include "translation/service.h"

namespace recording::transcription {
namespace {

class ProgramLiveRuntime final : public LiveSpeechRuntime {
 public:
  // Keeps only a reference, so the runtime has to outlive this adapter.
  explicit ProgramLiveRuntime(local_ai_runtime::WhisperRuntime& runtime) : runtime_(runtime) {}
  core::Result<std::string> ensure_whisper_server(std::string_view model_id, const Json& fields,
                                                  const std::atomic<bool>& stop, bool live) override {
    return runtime_.ensure_whisper_server(
        model_id, fields,
        [&stop]() -> core::Status {
          if (stop.load(std::memory_order_acquire)) return core::fail(std::string(kLiveTranscriptionCancelled));
          return {};
        },
        live);
  }
  bool is_current_endpoint(std::string_view endpoint) const override { return runtime_.is_current_endpoint(endpoint); }

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
};

// The live translation of the recording, as the live session holds it.
class ProgramLiveTranslation final : public LiveTranslationSession {
 public:
  explicit ProgramLiveTranslation(std::shared_ptr<live_translation::LiveTranslationSession> session)
      : session_(std::move(session)) {}
  void push_audio(std::span<const float> samples_48k) override { session_->push_audio(samples_48k); }
  void signal_worker() override { session_->signal_worker(); }
  // Submits one recognised segment to the translation session; the segment's id becomes the
  // utterance index. Unfinished segments are submitted too, with `final` false, so the same index
  // may carry text that is not settled yet.
  void run_worker(const live_transcription::Segment& segment) override {
    live_translation::AsrUtterance utterance;
    utterance.text = segment.text;
    utterance.index = segment.id;
    utterance.start = segment.start;
    utterance.end = segment.end;
    utterance.final = segment.finalized;
    session_->submit_utterance(utterance);
  }
  Json current_state_value() const override { return session_->current_state_value(); }
  std::optional<Json> try_current_state_value() const override { return session_->try_current_state_value(); }

 private:
  std::shared_ptr<live_translation::LiveTranslationSession> session_;
};

// Session-only speaker letters from the verified speaker-embedding model; the session's extractor
// keeps the model loaded.
class ProgramSpeakerLabeler final : public live_translation::SpeakerLabeler {
 public:
  explicit ProgramSpeakerLabeler(local_speaker_diarization::LiveSpeakerSession session) : session_(std::move(session)) {}
  std::optional<std::string> label(std::span<const float> window) override {
    return local_speaker_diarization::compute_live_embedding(session_, window);
  }

 private:
  local_speaker_diarization::LiveSpeakerSession session_;
};

// Every failure on the way (no storage root, a check that fails, a model that does not load) is
// returned to the caller, and no labeler is created.
core::Result<std::unique_ptr<live_translation::SpeakerLabeler>> open_program_speaker_labeler() {
  namespace lsd = local_speaker_diarization;
  const auto root = TRY(local_ai_models::model_storage_root());
  // TRY passes on an error of the check itself, while a completed check that answers false gets
  // the unverified-model message. Both happen before the model is loaded.
  if (!TRY(speaker_models::embedding_model_usable(root)))
    return core::fail(std::string(live_translation::kSpeakerModelUnverified));
  const auto embedding = speaker_models::speaker_model_dir(root) / speaker_models::builtin_model_set().embedding.name;
  // The loader refers to the local `embedding` path, so it has to be run before this function
  // returns.
  auto session = TRY(lsd::create_live_embedder([&]() -> core::Result<std::unique_ptr<lsd::EmbeddingExtractor>> {
    return lsd::model_extractor(TRY(lsd::SpeakerModels::load_embedding(embedding)));
  }));
  return std::unique_ptr<live_translation::SpeakerLabeler>(std::make_unique<ProgramSpeakerLabeler>(std::move(session)));
}

// The callbacks copy what they need from `env` and do not refer to it, so the ports outlive the
// environment object. The clock is the exception: only its pointer is copied.
live_translation::LivePorts live_translation_ports(const LiveEnvironment& env) {
  live_translation::LivePorts ports;
  ports.translate = [](const translation::TranslationRequest& request)
      -> core::Result<translation::TranslationOutput> {
    // The engine is looked up for each request, so one that becomes available after the session
    // started is still used. Without an engine, that request alone fails.
    translation::TranslationEngine* engine = translation::translation_service().engine();
    if (!engine) return core::fail(std::string(translation::kRuntimeCouldNotStart));
    return engine->translate(request);
  };
  ports.emit = [emit = env.emit](std::string_view event, const Json& payload) {
    // Calling an empty std::function throws, so a missing emitter makes events vanish quietly.
    if (emit) emit(std::string(event), payload);
  };
  // Opens a live session on the queue and returns a guard whose last release closes it, which
  // keeps begin and end paired on early exits too.
  ports.enter_live_session = [queue = env.queue, pause = env.pause_active_job]() -> std::shared_ptr<void> {
    inference_queue::begin_live_session(queue, false);
    if (pause) pause();
    // The guard holds a null pointer, yet its deleter still runs on the last release. It therefore
    // tests as false even when the session was entered, and callers must not take that for a
    // failure.
    return std::shared_ptr<void>(nullptr, [queue](void*) { inference_queue::end_live_session(queue, false); });
  };
  ports.live_session_count = [] { return inference_queue::LIVE_SESSIONS.load(); };
  ports.live_session_generation = [] { return inference_queue::LIVE_EPOCH.load(); };
  // Queues up as background work and waits. Null means that no turn was granted; otherwise the
  // turn lives in the returned pointer and lasts until its last holder lets go.
  ports.wait_background_turn = [queue = env.queue, down = env.is_shutting_down]() -> std::shared_ptr<void> {
    auto ticket = inference_queue::enqueue(queue, inference_queue::LocalInference{});
    // An empty shutdown callback counts as not shutting down.
    auto turn = ticket.wait_turn([down] { return down && down(); }, true, nullptr);
    if (!turn) return nullptr;
    return std::make_shared<inference_queue::Turn>(std::move(*turn));
  };
  ports.open_speaker_labeler = open_program_speaker_labeler;
  ports.begin_stage = [](std::string_view stage, Json context) -> live_translation::LivePorts::StageEnd {
    // Shared ownership lets the returned closure be copied although it holds the span. Ending the
    // span consumes it, so the closure is for a single call.
    auto span = std::make_shared<pipeline::StageSpan>(pipeline::StageSpan::begin(stage, std::move(context)));
    return [span](std::string_view outcome, Json fields) {
      std::move(*span).end_with_outcome(outcome, std::move(fields));
    };
  };
  ports.preferred_model = [] { return translation::translation_service().preferred_model(); };
  ports.clock = env.clock;
  return ports;
}

}  // namespace

core::Result<std::shared_ptr<LiveTranslationSession>> start_live_translation(const TranslationStart& start) {
  // The environment is dereferenced below to build the ports, so a missing one is refused first.
  if (!start.env) return core::fail(std::string(translation::kRuntimeCouldNotStart));
  live_translation::SessionStart s;
  s.session_id = start.session_id;
  // Empty option text leaves `pair` at its default instead of passing an empty choice.
  if (!start.option_text.empty()) s.pair = start.option_text;
  s.recording_path = start.state_path;
  s.restored = start.previous_state;
  s.offset = start.start_offset;
  auto session = TRY(live_translation::LiveTranslationSession::start(live_translation_ports(*start.env), s));
  return std::shared_ptr<LiveTranslationSession>(std::make_shared<ProgramLiveTranslation>(std::move(session)));
}

namespace {

// Copies field by field, so a member added to LiveWindowRequest reaches the batch mapping only
// when it is copied here as well.
batch_asr::WindowRequest window_request(const LiveWindowRequest& live) {
  batch_asr::WindowRequest request;
  request.speech_ranges.reserve(live.speech_ranges.size());
  for (const auto& [start, end] : live.speech_ranges) request.speech_ranges.push_back({start, end});
  request.call_id = live.call_id;
  request.request_role = live.request_role;
  request.input_start = live.input_start;
  request.input_end = live.input_end;
  request.window_index = live.window_index;
  return request;
}

// The live recogniser's frames through the Silero detector of the VAD module.
class SileroFrameDetector final : public FrameDetector {
 public:
  // Takes over the detector, whose state carries on from frame to frame until reset() is called.
  explicit SileroFrameDetector(local_vad::SileroVad vad) : vad_(std::move(vad)) {}
  core::Result<float> process_frame(std::span<const float> frame) override { return vad_.process_frame(frame); }
  void reset() override { vad_.reset(); }

 private:
  local_vad::SileroVad vad_;
};

}  // namespace

core::Status write_transcript_checkpoint(const std::filesystem::path& recording, const LiveTranscriptState& state) {
  // The record itself is the checkpoint; the journal tells a final one and a failed write.
  const double seconds = std::isfinite(state.processed_seconds) && state.processed_seconds > 0 ? state.processed_seconds : 0;
  // Progress is summarised as 48 kHz samples: 2.5 seconds become 120000.
  const CheckpointSummary summary{state.segments.size(), static_cast<uint64_t>(std::llround(seconds * 48000.0))};
  // The leading qualification picks the function of the outer namespace; the bare name would find
  // this one first.
  return ::recording::write_transcript_checkpoint(recording.parent_path() / live_transcription::kLiveTranscriptFileName,
                                                  state, summary);
}

std::shared_ptr<LiveSpeechRuntime> live_speech_runtime(local_ai_runtime::WhisperRuntime& runtime) {
  return std::make_shared<ProgramLiveRuntime>(runtime);
}

LiveEnvironment default_live_environment(inference_queue::QueueHandle queue) {
  // The emitter, the cloud writer and the thread starter stay empty here and are for the caller to
  // set; the clock and the request timeout keep their defaults.
  LiveEnvironment env;
  env.queue = std::move(queue);
  env.runtime = live_speech_runtime(local_ai_runtime::program_speech_runtime());
  // Each call creates a new detector, so no two workers share recurrent state.
  env.make_detector = []() -> core::Result<std::unique_ptr<FrameDetector>> {
    auto vad = TRY(local_vad::SileroVad::create());
    return std::unique_ptr<FrameDetector>(std::make_unique<SileroFrameDetector>(std::move(vad)));
  };
  // Only the presence of a loop matters here; the details found by the batch check are dropped.
  env.detect_row_loop = [](const Json& reply) -> core::Result<bool> { return batch_asr::detect_row_loop(reply).has_value(); };
  env.map_window_segments = [](const Json& reply, const LiveWindowRequest& request) -> core::Result<std::vector<Json>> {
    return batch_asr::map_window_segments(reply, window_request(request), 0);
  };
  env.is_whisper_model = [](std::string_view model_id) { return model_catalog::is_whisper_model(model_id); };
  env.is_shutting_down = [] { return ask_ai_runtime::is_shutting_down(); };
  env.write_checkpoint = write_transcript_checkpoint;
  env.start_translation = start_live_translation;
  env.run_cloud_session = run_cloud_live_session;
  // Does nothing until the caller replaces it. The replacement must be in place before translation
  // starts, because the translation ports copy this callback at that moment.
  env.pause_active_job = [] {};
  return env;
}

}  // namespace recording::transcription
