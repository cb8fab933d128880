#pragma once
// The live translation of one recording: recognised utterances become phrases with revisions
// (intake, on live transcription's thread), a worker thread translates them one by one (with live
// priority until the hand-off, 8 s after the live source ended, then as background work), a
// speaker thread labels them provisionally from the captured audio, and every change is published
// as the event "recording-translation" and mirrored to live-translation.json.
//
// Document status: loading -> listening (a translation succeeded) / error (a failure) ->
// updating (hand-off) -> finished or error with `complete` (the worker drained its queue after
// the source ended). One mutex guards the shared state; the worker never holds it across a model
// call or a wait for the inference queue, and publication happens under it so events leave in
// revision order. The threads are detached and keep the shared state alive until they end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "translation/engine.h"

namespace live_translation {

inline constexpr std::string_view kStateFileName = "live-translation.json";
inline constexpr std::string_view kRecordingTranslationEvent = "recording-translation";
inline constexpr std::string_view kCorrectionNeedsAlignment =
    "An ASR correction needs time alignment before its live tail can update. Saved audio remains available for "
    "refinement.";
inline constexpr std::string_view kSomePhrasesFailed = "Some live phrases could not be translated";
inline constexpr std::string_view kSpeakerModelUnverified = "Local speaker embedding model is missing or failed verification";
inline constexpr size_t kAudioQueueChunks = 64;
inline constexpr std::chrono::seconds kHandoffDelay{8};
inline constexpr std::chrono::milliseconds kWorkerIdlePoll{35};

struct AsrWord {
  std::string text;
  double start = 0;
  double end = 0;
};

// One version of one recognised utterance; every version of an utterance has the same index.
struct AsrUtterance {
  std::string text;
  std::vector<AsrWord> words;
  uint64_t index = 0;
  double start = 0;
  double end = 0;
  bool final = false;
};

// Labels one 2-s window of 16 kHz audio with a session-only speaker letter, or nothing.
class SpeakerLabeler {
 public:
  virtual ~SpeakerLabeler() = default;
  virtual std::optional<std::string> label(std::span<const float> window) = 0;
};

// What the session reaches above its layer, handed down by the live environment.
struct LivePorts {
  // One local translation (the engine of the resident model).
  std::function<core::Result<translation::TranslationOutput>(const translation::TranslationRequest&)> translate;
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  // Registers live work; dropping the guard ends it.
  std::function<std::shared_ptr<void>()> enter_live_session;
  std::function<uint64_t()> live_session_count;
  std::function<uint64_t()> live_session_generation;
  // A background turn on the inference queue, waited for while live sessions run; null when the
  // local runtimes shut down.
  std::function<std::shared_ptr<void>()> wait_background_turn;
  // Null: no speaker labels in this build.
  std::function<core::Result<std::unique_ptr<SpeakerLabeler>>()> open_speaker_labeler;
  // A timed stage of the journal: begun with its context, the returned call ends it with an
  // outcome and end fields. Null: the stage is not journaled.
  using StageEnd = std::function<void(std::string_view outcome, core::json::Value fields)>;
  std::function<StageEnd(std::string_view stage, core::json::Value context)> begin_stage;
  std::function<std::string()> preferred_model;
  const core::Clock* clock = &core::real_clock();
};

struct LiveAudioChunk {
  uint64_t end_index = 0;  // exclusive, on the recording's 16 kHz timeline
  std::vector<float> samples;
};

struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::string label;
};

struct UtteranceProgress {
  std::string committed_text;
  std::string last_text;
  uint64_t revision_count = 0;
  uint64_t committed_phrases = 0;
  double committed_end = 0;
};

// Everything the threads share; all members but the ports and the atomics under `mu`.
struct LiveShared {
  LivePorts ports;
  std::string model;
  std::filesystem::path file_path;

  std::mutex mu;
  std::deque<core::json::Value> jobs;
  std::vector<SpeakerTurn> turns;
  core::json::Value document;
  std::map<uint64_t, UtteranceProgress> utterances;
  double session_start = 0;
  double speaker_window_end = 0;
  bool source_finished = false;

  std::atomic<bool> timer_started{false};
  // Set once by the hand-off timer; the cancel flag of live-mode translations.
  core::SharedCancelFlag handoff = std::make_shared<core::CancelFlag>();
  std::atomic<uint64_t> sample_counter{0};
};

struct SessionStart {
  std::string session_id;
  std::string pair = "zh-en";
  std::filesystem::path recording_path;
  core::json::Value restored;  // null when none
  double offset = 0;
};

class LiveTranslationSession {
 public:
  ~LiveTranslationSession();  // disconnects the speaker thread's queue
  // Builds the document, registers live work and starts the worker (and the speaker thread unless
  // the restored document already carries labels). Nothing is published at start.
  static core::Result<std::shared_ptr<LiveTranslationSession>> start(LivePorts ports, const SessionStart& start);

  // 48 kHz mono; reduced to 16 kHz and offered to the speaker thread. Never blocks: a full queue
  // (64 chunks) or a session without speaker thread drops the chunk.
  void push_audio(std::span<const float> samples_48k);
  void submit_utterance(const AsrUtterance& utterance);
  // The live source has ended: starts the hand-off timer once and lets the worker finish.
  void signal_worker();
  core::json::Value current_state_value() const;
  // Nothing when the lock is held elsewhere.
  std::optional<core::json::Value> try_current_state_value() const;

  const std::shared_ptr<LiveShared>& shared() const { return shared_; }
  // Chunks refused because the speaker thread's queue was full.
  uint64_t dropped_audio_chunks() const { return audio_ ? audio_->dropped() : 0; }

 private:
  std::shared_ptr<LiveShared> shared_;
  std::shared_ptr<core::BoundedQueue<LiveAudioChunk>> audio_;
};

// With the lock held: raises `revision`, emits the document and mirrors it to the file.
void publish_state(LiveShared& shared);
// With the lock held: provisional labels from the speaker turns; whether anything changed.
bool attribute_speakers(LiveShared& shared);
// (source_id, ordinal) of a phrase or job.
std::pair<uint64_t, uint64_t> phrase_key(const core::json::Value& phrase);

// The bodies of the session's threads.
// `live`: the worker holds `live_guard` (live priority) until the hand-off.
void run_phrase_worker(std::shared_ptr<LiveShared> shared, std::shared_ptr<void> live_guard, bool live);
void run_speaker_tracking(std::shared_ptr<LiveShared> shared, std::shared_ptr<core::BoundedQueue<LiveAudioChunk>> audio);

}  // namespace live_translation
