#pragma once
// The download guard: every wait of a download (a body read, a back-off) ends early when the
// download is cancelled, when no byte was saved for 180 s, or when the source is much slower than
// another measured one. Also the asset kinds with their cancellation sources and progress sinks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "asset_download/operation.h"

namespace asset_download {

inline constexpr std::string_view kCancelledText = "Download cancelled; retry resumes saved bytes";
inline constexpr std::string_view kStalledText =
    "Download paused after 180 seconds without saved byte progress; retry resumes saved bytes";
inline constexpr std::string_view kSlowerText = "Source is much slower than another measured source";

inline constexpr std::chrono::milliseconds kGuardTick{50};
inline constexpr std::chrono::seconds kStallLimit{180};

// The byte count of the file saved so far.
using AssetProgressSink = std::function<void(uint64_t)>;

enum class AssetKind {
  LocalModel,
  LocalModelRuntime,
  ExperimentalRuntime,
  MultimodalProjector,
  SpeechModel,
  SpeechRuntime,
  SpeakerModels,
  DiarizationHelperModels,
};

// The progress text the receivers of a kind get (empty for the speaker kinds).
std::string_view kind_text(AssetKind kind);
// "gemma-4-e2b" for exactly that id, else "embeddinggemma-2".
std::string projector_progress_model_id(std::string_view model_id);

// Where a download reads its cancellation: a key of the running-downloads table, or (speaker
// kinds) an optional predicate.
struct Cancellation {
  std::optional<std::string> key;
  std::function<bool()> predicate;

  static Cancellation for_kind(AssetKind kind, std::string key);
  static Cancellation by_predicate(std::function<bool()> predicate);
  bool requested() const;
};

bool is_retryable_status(uint16_t status);

// The checks of one pass, in their order; the first that fires gives its stop text.
std::optional<std::string> guard_checks(MonoTime last_progress, const Cancellation& cancel,
                                        const std::function<bool()>& slower);
// The longest the guard may wait before its next pass.
std::chrono::nanoseconds guard_tick(MonoTime last_progress);

// Waits for `step` under the guard. `step(tick)` waits for at most `tick` and returns the step's
// output once it has one. The checks run before the first wait.
template <class T, class Step>
std::expected<T, std::string> await_with_download_guard(MonoTime last_progress, const Cancellation& cancel,
                                                        const std::function<bool()>& slower, Step&& step) {
  for (;;) {
    if (auto stop = guard_checks(last_progress, cancel, slower)) return std::unexpected(std::move(*stop));
    std::optional<T> out = step(guard_tick(last_progress));
    if (out) return std::move(*out);
  }
}

// A back-off of `delay` from now under the guard (never the slower-source text).
std::expected<void, std::string> guarded_backoff_wait(std::chrono::nanoseconds delay, MonoTime last_progress,
                                                      const Cancellation& cancel);

// Front-end events: the event name and its payload.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The local-AI kinds' sink: the local model download progress report and its front-end event.
// `total` is read at every call and must outlive the sink.
AssetProgressSink ask_ai_progress_sink(EventEmitter emit, AssetKind kind, std::string model_id, const uint64_t& total);

// The Whisper kinds' sink publishes the Whisper download status and its front-end event.
AssetProgressSink whisper_progress_sink(EventEmitter emit, AssetKind kind, std::string model_id,
                                        const uint64_t& total);

// Makes a kind's sink over the expected size of the file, for installers whose download learns
// that size only after the caller handed its progress over.
using ProgressSinkMaker = std::function<AssetProgressSink(const uint64_t& total)>;
ProgressSinkMaker ask_ai_progress_sinks(EventEmitter emit, AssetKind kind, std::string model_id);
ProgressSinkMaker whisper_progress_sinks(EventEmitter emit, AssetKind kind, std::string model_id);

// Download analytics of the calling thread. Unset hooks record nothing.
struct DownloadAnalytics {
  std::function<void(uint64_t)> with_download_state;
  std::function<void(uint16_t)> with_download_state_b;
  std::function<void(uint64_t, uint64_t)> with_download_state_c;
  std::function<void(const std::optional<std::string>&)> download_result_label;
  std::function<void(const std::string&, const std::string&)> note_attempt_source;
  std::function<void(const std::string&, const std::string&, const std::string&)> record_source_status;
};
void set_download_analytics(DownloadAnalytics hooks);
const DownloadAnalytics& download_analytics();

}  // namespace asset_download
