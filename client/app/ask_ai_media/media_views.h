#pragma once
// Media views: the pieces of media a multimodal answer model receives as such, one image or ten
// seconds of 16 kHz mono audio. A source is digested before and after it is cut, so the views are
// of the file that was chosen; audio in another form goes through a temporary clip file
// `.ask-audio-<uuid>.wav` in the workspace folder, written and read under one process-wide lock
// that the sweep of crashed runs' clip files takes too.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ask_ai_media {

inline constexpr uint32_t kViewSampleRate = 16'000;
inline constexpr size_t kViewSamples = 160'000;
inline constexpr uint64_t kMaxSourceSamples = 9'600'000;
inline constexpr uint64_t kConversionSampleLimit = 9'616'000;

inline constexpr std::string_view kSourceChanged = "Media source changed; select it again";
inline constexpr std::string_view kChangedWhilePreparing = "Media changed while preparing context; retry";
inline constexpr std::string_view kNoDecodableAudio = "The selected file has no decodable audio";
inline constexpr std::string_view kAudioTooLong =
    "Experimental audio sources are limited to 10 minutes; use a shorter recording";
inline constexpr std::string_view kAudioEmpty = "The selected audio is empty";
inline constexpr std::string_view kStoppedByUser = "Stopped by user";
inline constexpr std::string_view kOmittedPayload = "omitted; see supplied media receipts";

struct MediaView {
  core::json::Value receipt;
  std::shared_ptr<const std::string> bytes;  // shared by every copy, never changed
  std::string media_type;                    // "image/png", "image/jpeg" or "audio/wav"
  double seconds = 0;                        // 0 for an image
};

// The turn's stop flag (null: never stopped).
inline bool is_stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

// Serialises the clip files: a conversion and the sweep never meet.
std::mutex& clip_files_lock();

struct SourceViewRequest {
  std::filesystem::path source;
  std::string title;
  std::string canonical_id;
  core::json::Value revision;
  std::string kind;  // "audio" or "image"
  std::string expected_sha256;
  size_t first_number = 0;  // the k-th view is "s" + (first_number + 1 + k)
  std::filesystem::path clip_path;
  const std::atomic<bool>* stop = nullptr;
};

core::Result<std::vector<MediaView>> source_views(const SourceViewRequest& request);

// The part that carries the view to the model in the chat format of the local server.
core::json::Value content_part(const MediaView& view);
// A compact description for traces and plans.
core::json::Value view_summary(const MediaView& view);
// A copy of a request with every media part replaced by a short notice (traces keep no media).
core::json::Value redact_media_parts(const core::json::Value& value);

// "Source ... · 00:05–00:10" style times: minutes not capped.
std::string clock_text(uint64_t whole_seconds);

}  // namespace ask_ai_media
