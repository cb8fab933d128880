/*
 * Turns one source file into the views a multimodal turn sends: a single view for an image,
 * consecutive WAV pieces for audio, each with a receipt tying its bytes to the source. Audio that
 * is not already in the view format is first converted into a temporary clip, under a process-wide
 * lock. The source is hashed before and after the work, and views are returned only if both
 * digests equal the expected one. Further functions shape a view for the request, summarise it
 * without its bytes and strip media from JSON.
 */
#include "ask_ai_media/media_views.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "ask_ai_media/attachments.h"
#include "core/base64.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/wav_reader.h"
#include "media_core_binding/media_ops.h"

namespace ask_ai_media {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// `source_sha` identifies the whole file and `media_sha` the bytes of this view; they are equal
// for an image and separate for an audio piece. Number 3 becomes the id "s3".
Value base_receipt(const SourceViewRequest& r, size_t number, std::string_view kind, const std::string& source_sha,
                   const std::string& media_sha, std::string view_id) {
  return Value{{"id", "s" + std::to_string(number)},
               {"canonical_id", r.canonical_id},
               {"memo_id", r.canonical_id},
               {"view_id", std::move(view_id)},
               {"title", r.title},
               {"revision", r.revision},
               {"kind", std::string(kind)},
               {"text", ""},
               {"media_sha256", media_sha},
               {"source_sha256", source_sha},
               {"source_digest", source_sha},
               {"evidence", Value::array()}};
}

// Converts the source into the clip file while a watcher passes the turn's stop on to the
// conversion's own flag.
core::Status convert_to_clip(const SourceViewRequest& r) {
  media_core::CancelFlag cancel{0};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The conversion blocks the calling thread, so a second one polls the turn's stop about every 25
  // ms. It captures locals by reference and must be joined before they go away.
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    while (!done) {
      if (is_stopped(r.stop)) cancel.store(1, std::memory_order_release);
      cv.wait_for(lock, std::chrono::milliseconds(25));
    }
  });
  auto converted = media_core::extract_audio_wav_bounded(r.source, r.clip_path, static_cast<int32_t>(kViewSampleRate),
                                                         &cancel, kConversionSampleLimit);
  {
    // `done` changes under the mutex, so the watcher cannot test it, miss the notify and then
    // start a full wait.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  // Stop is tested before the result, so an aborted conversion is reported as the user's stop and
  // not as a decoding error. Asking again also catches a stop that came after the last poll.
  if (is_stopped(r.stop) || cancel.load(std::memory_order_acquire) != 0) return core::fail(std::string(kStoppedByUser));
  if (!converted) return std::unexpected(converted.error());
  if (!*converted) return core::fail(std::string(kNoDecodableAudio));
  return {};
}

// Format tag 1 is plain PCM and 0xFFFE the extensible WAV header.
bool is_view_format(const core::WavFormat& f) {
  return (f.format_tag == 1 || f.format_tag == 0xFFFE) && f.channels == 1 && f.sample_rate == kViewSampleRate &&
         f.bits_per_sample == 16;
}

core::Result<std::vector<int16_t>> read_samples(const fs::path& path) {
  auto reader = TRY(core::WavReader::open(path));
  // The total counts all channels: 320,000 samples in stereo are 160,000 per channel. The limit is
  // applied before memory is reserved, and zero channels do not divide.
  const uint64_t per_channel = reader.format().channels ? reader.total_samples() / reader.format().channels : 0;
  if (per_channel > kMaxSourceSamples) return core::fail(std::string(kAudioTooLong));
  std::vector<int16_t> samples;
  samples.reserve(static_cast<size_t>(reader.total_samples()));
  for (;;) {
    auto chunk = TRY(reader.read_i16(1 << 16));
    if (chunk.empty()) break;
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  if (samples.empty()) return core::fail(std::string(kAudioEmpty));
  return samples;
}

// The samples of an audio source: straight from a 16 kHz mono 16-bit WAV, else through the clip.
core::Result<std::vector<int16_t>> audio_samples(const SourceViewRequest& r) {
  // A source that cannot be opened as WAV is no error here; it goes to the conversion like any
  // other format.
  if (auto direct = core::WavReader::open(r.source); direct && is_view_format(direct->format()))
    return read_samples(r.source);
  // Held over conversion, reading and deletion, because the sweep in remove_audio_clip_files takes
  // the same lock and could otherwise delete the clip in use. The lambda lets the unlink run after
  // a failure too.
  std::lock_guard lock(clip_files_lock());
  auto samples = [&]() -> core::Result<std::vector<int16_t>> {
    TRY(convert_to_clip(r));
    return read_samples(r.clip_path);
  }();
  ::unlink(r.clip_path.c_str());
  return samples;
}

}  // namespace

// The mutex is not recursive, so a caller must not already hold it.
std::mutex& clip_files_lock() {
  static std::mutex mu;
  return mu;
}

// Minutes are not split into hours: 75 gives "01:15", 3725 gives "62:05" and 6000 gives "100:00".
std::string clock_text(uint64_t whole_seconds) {
  const uint64_t minutes = whole_seconds / 60, seconds = whole_seconds % 60;
  std::string m = std::to_string(minutes), s = std::to_string(seconds);
  if (m.size() < 2) m.insert(0, 2 - m.size(), '0');
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return m + ":" + s;
}

core::Result<std::vector<MediaView>> source_views(const SourceViewRequest& r) {
  TRY(check_media_file(r.source));
  const std::string first_digest = TRY(core::sha256_file_hex(r.source));
  if (first_digest != r.expected_sha256) return core::fail(std::string(kSourceChanged));

  std::vector<MediaView> views;
  // Any kind other than "image" is handled as audio.
  if (r.kind == "image") {
    const std::string bytes = TRY(core::fs::read_file(r.source));
    const std::string type = TRY(check_image(bytes));
    views.push_back(MediaView{base_receipt(r, r.first_number + 1, "image", first_digest, first_digest,
                                           r.canonical_id + ":image:" + first_digest),
                              std::make_shared<const std::string>(bytes), type, 0});
  } else {
    const std::vector<int16_t> samples = TRY(audio_samples(r));
    // With `first_number` 2 the pieces are numbered s3, s4 and so on. The last piece holds
    // whatever remains and may be shorter.
    for (size_t at = 0, k = 0; at < samples.size(); at += kViewSamples, ++k) {
      if (is_stopped(r.stop)) return core::fail(std::string(kStoppedByUser));
      const size_t n = std::min(kViewSamples, samples.size() - at);
      auto wav = std::make_shared<const std::string>(
          core::pcm16_wav_bytes(kViewSampleRate, 1, std::span<const int16_t>(samples.data() + at, n)));
      const std::string media_sha = core::sha256_hex(*wav);
      // Relies on kViewSamples being ten seconds at kViewSampleRate; changing either without this
      // factor would shift the start times. 25 seconds of sound start at 0, 10 and 20.
      const uint64_t start = 10 * k;
      const double seconds = static_cast<double>(n) / kViewSampleRate;
      // The start is part of the view id, so two pieces with identical bytes, such as silence,
      // still get different ids.
      Value receipt = base_receipt(r, r.first_number + 1 + k, "audio", first_digest, media_sha,
                                   r.canonical_id + ":audio:" + std::to_string(start) + ":" + media_sha);
      receipt["media_start"] = start;
      receipt["media_seconds"] = seconds;
      views.push_back(MediaView{std::move(receipt), std::move(wav), "audio/wav", seconds});
    }
  }
  // The file was opened by path several times above. A change in between shows here, and the
  // finished views are dropped.
  const std::string last_digest = TRY(core::sha256_file_hex(r.source));
  if (last_digest != r.expected_sha256) return core::fail(std::string(kChangedWhilePreparing));
  return views;
}

// The duration decides the shape: image views carry 0 seconds and become a data URL, others become
// WAV input. Absent bytes are encoded as empty data.
Value content_part(const MediaView& view) {
  const auto* data = reinterpret_cast<const uint8_t*>(view.bytes ? view.bytes->data() : "");
  const std::string encoded = core::encode_base64(std::span<const uint8_t>(data, view.bytes ? view.bytes->size() : 0));
  if (view.seconds > 0) return Value{{"type", "input_audio"}, {"input_audio", {{"data", encoded}, {"format", "wav"}}}};
  return Value{{"type", "image_url"}, {"image_url", {{"url", "data:" + view.media_type + ";base64," + encoded}}}};
}

// Carries digests and ids but no media bytes. source_views does not set `attachment_ids`, nor
// `media_start` for an image, so these depend on what else was put in the receipt.
Value view_summary(const MediaView& view) {
  const Value& r = view.receipt;
  const Value& start = core::json::member(r, "media_start");
  const Value& attachments = core::json::member(r, "attachment_ids");
  return Value{{"source_id", core::json::member(r, "id")},
               {"attachment_ids", attachments},
               {"canonical_id", core::json::member(r, "canonical_id")},
               {"view_id", core::json::member(r, "view_id")},
               {"kind", core::json::member(r, "kind")},
               {"sha256", core::json::member(r, "media_sha256")},
               {"source_sha256", core::json::member(r, "source_sha256")},
               {"revision", core::json::member(r, "revision")},
               {"start", start},
               {"seconds", view.seconds}};
}

// Builds a copy and leaves the input as it was. A media part is recognised by its `type` alone and
// replaced whole before any descent, so its siblings go too; everything else is rebuilt
// recursively at any depth.
Value redact_media_parts(const Value& value) {
  if (value.is_object()) {
    const Value& type = core::json::member(value, "type");
    if (core::json::text_is(type, "image_url") || core::json::text_is(type, "input_audio"))
      return Value{{"type", type}, {"payload", std::string(kOmittedPayload)}};
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redact_media_parts(it.value());
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& element : value) out.push_back(redact_media_parts(element));
    return out;
  }
  return value;
}

}  // namespace ask_ai_media
