/*
 * Decides when a waiting download must stop, and builds the sinks that publish its progress. A
 * wait is cut into ticks of at most 50 ms; before each, guard_checks tests for a cancel, a stall
 * and a faster source, so a stop is noticed within about a tick. The sinks report each byte count
 * to the analytics hook first and then to their own receiver.
 */
#include "asset_download/guard.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "ask_ai_models/download_progress.h"
#include "asset_download/prepare/whisper_status.h"
#include "model_catalog/running_downloads.h"

namespace asset_download {

std::string_view kind_text(AssetKind kind) {
  switch (kind) {
    case AssetKind::LocalModel:
      return "Downloading local model";
    case AssetKind::LocalModelRuntime:
      return "Downloading local model runtime";
    case AssetKind::ExperimentalRuntime:
      return "Downloading experimental runtime";
    case AssetKind::MultimodalProjector:
      return "Downloading multimodal projector";
    case AssetKind::SpeechModel:
      return "Downloading speech recognition model";
    case AssetKind::SpeechRuntime:
      return "Downloading speech recognition runtime";
    case AssetKind::SpeakerModels:
    case AssetKind::DiarizationHelperModels:
      break;
  }
  return "";
}

std::string projector_progress_model_id(std::string_view id) {
  return id == "gemma-4-e2b" ? std::string("gemma-4-e2b") : std::string("embeddinggemma-2");
}

// Projector keys pass through the same mapping as in ask_ai_progress_sink, so cancelling and
// progress agree on the model id.
Cancellation Cancellation::for_kind(AssetKind kind, std::string key) {
  Cancellation c;
  c.key = kind == AssetKind::MultimodalProjector ? projector_progress_model_id(key) : std::move(key);
  return c;
}

Cancellation Cancellation::by_predicate(std::function<bool()> predicate) {
  Cancellation c;
  c.predicate = std::move(predicate);
  return c;
}

// A key outranks the predicate; with neither, the download cannot be cancelled.
bool Cancellation::requested() const {
  if (key) return model_catalog::is_cancel_requested(*key);
  return predicate && predicate();
}

bool is_retryable_status(uint16_t s) {
  return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

std::optional<std::string> guard_checks(MonoTime last_progress, const Cancellation& cancel,
                                        const std::function<bool()>& slower) {
  // Cancel comes first, so a cancelled download that has also stalled reports the cancel.
  if (cancel.requested()) return std::string(kCancelledText);
  const auto elapsed = download_clock().mono_now() - last_progress;
  // Whole seconds are compared: 179.9 s counts as 179 and does not stop yet.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kStallLimit) return std::string(kStalledText);
  if (slower && slower()) return std::string(kSlowerText);
  return std::nullopt;
}

// Shortens the last tick to end at the stall limit: 179.98 s after the last progress it gives 20
// ms, and past the limit 0 rather than a negative wait.
std::chrono::nanoseconds guard_tick(MonoTime last_progress) {
  const auto elapsed = download_clock().mono_now() - last_progress;
  const auto remaining = std::max<std::chrono::nanoseconds>(kStallLimit - elapsed, std::chrono::nanoseconds(0));
  return std::min<std::chrono::nanoseconds>(remaining, kGuardTick);
}

// The time since last_progress keeps running during a back-off: with progress 170 s ago, a 16 s
// delay stops as a stall after about 10 s.
std::expected<void, std::string> guarded_backoff_wait(std::chrono::nanoseconds delay, MonoTime last_progress,
                                                      const Cancellation& cancel) {
  const auto& clock = download_clock();
  const auto deadline = clock.mono_now() + delay;
  // Left empty, so guard_checks skips the slower-source test.
  const std::function<bool()> never;
  // A value ends the wait, nullopt asks for another round. A 120 ms delay sleeps about 50, 50 and
  // 20 ms; a delay of zero returns without sleeping, after one pass of checks.
  auto step = [&](std::chrono::nanoseconds tick) -> std::optional<bool> {
    auto now = clock.mono_now();
    if (now >= deadline) return true;
    clock.sleep_for(std::min<std::chrono::nanoseconds>(tick, deadline - now));
    if (clock.mono_now() >= deadline) return true;
    return std::nullopt;
  };
  auto r = await_with_download_guard<bool>(last_progress, cancel, never, step);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

AssetProgressSink ask_ai_progress_sink(EventEmitter emit, AssetKind kind, std::string model_id, const uint64_t& total) {
  // Keeps the address, not the value, so a size learned later shows in the next report.
  const uint64_t* total_ref = &total;
  if (kind == AssetKind::MultimodalProjector) model_id = projector_progress_model_id(model_id);
  return [emit = std::move(emit), kind, model_id = std::move(model_id), total_ref](uint64_t n) {
    if (const auto& a = download_analytics().with_download_state) a(n);
    ask_ai_models::emit_download_progress(emit, model_id, n, *total_ref, kind_text(kind), true, std::nullopt);
  };
}

AssetProgressSink whisper_progress_sink(EventEmitter emit, AssetKind kind, std::string model_id,
                                        const uint64_t& total) {
  const uint64_t* total_ref = &total;
  return [emit = std::move(emit), kind, model_id = std::move(model_id), total_ref](uint64_t n) {
    if (const auto& a = download_analytics().with_download_state) a(n);
    publish_whisper_download_progress(emit, model_id, n, *total_ref, kind_text(kind));
  };
}

ProgressSinkMaker ask_ai_progress_sinks(EventEmitter emit, AssetKind kind, std::string model_id) {
  // The captures are copied into each sink, so one maker can serve several files.
  return [emit = std::move(emit), kind, model_id = std::move(model_id)](const uint64_t& total) {
    return ask_ai_progress_sink(emit, kind, model_id, total);
  };
}

ProgressSinkMaker whisper_progress_sinks(EventEmitter emit, AssetKind kind, std::string model_id) {
  return [emit = std::move(emit), kind, model_id = std::move(model_id)](const uint64_t& total) {
    return whisper_progress_sink(emit, kind, model_id, total);
  };
}

namespace {
DownloadAnalytics& analytics_hooks() {
  // Never destroyed, so a download still reporting at exit finds it.
  static DownloadAnalytics* hooks = new DownloadAnalytics();
  return *hooks;
}
}  // namespace

void set_download_analytics(DownloadAnalytics hooks) { analytics_hooks() = std::move(hooks); }
const DownloadAnalytics& download_analytics() { return analytics_hooks(); }

}  // namespace asset_download
