/*
 * Carries one received recording through its steps, leaving at the first error or cancel, with all
 * file and library work done by the operations in the context. An inner function runs the steps
 * and simply returns errors; the public entry point closes the receive files whenever it fails.
 * The job is marked as saving directly before publishing, after the last look at the cancel word.
 */
#include "pipeline/stages/recorder_file.h"

#include "core/unicode.h"

namespace external_recorder::service {

using core::json::Value;

namespace {

// Any non-zero value means cancelled.
bool receive_cancelled(const ReceiveContext& c) { return c.cancel.load(std::memory_order_acquire) != 0; }

core::Result<ValidatedAudio> validated(const ReceiveContext& c, const std::filesystem::path& input,
                                       const std::optional<std::filesystem::path>& output) {
  auto audio = c.ops->validate(input, output, c.cancel);
  if (!audio) {
    c.ops->append_event("audio_validation_failed", Value{{"job_id", c.job_id}, {"error", audio.error().message}});
    return audio;
  }
  c.ops->append_event("audio_validation_complete", Value{{"job_id", c.job_id}, {"ok", true}});
  return audio;
}

// A failed validation: journaled with the file's fault, unless the cancel stopped the library,
// which is the user's cancel and not a broken file.
core::Status recorder_validation_failed(const ReceiveContext& c, const core::Error& error) {
  if (receive_cancelled(c)) return core::fail(std::string(kCanceled));
  c.ops->record_validation_failure();
  return core::fail(error);
}

// Steps 2 to 9; any error is returned for the caller to close the files.
core::Status finish(const ReceiveContext& c) {
  RecorderFileOps& ops = *c.ops;
  TRY(ops.flush_received_audio());
  const std::filesystem::path received = ops.received_audio_path();
  auto audio = validated(c, received, std::nullopt);
  if (!audio) return recorder_validation_failed(c, audio.error());
  if (receive_cancelled(c)) return core::fail(std::string(kCanceled));
  ValidatedAudio saved = *audio;
  // The decision rests on the name of the recording file and the codec found in the received data;
  // the received file's own name plays no part.
  const bool convert = needs_wav_conversion(ops.recording_file_path(), audio->codec);
  if (convert) {
    const std::filesystem::path out = TRY(ops.converted_audio_path());
    // A failed conversion is returned without being recorded as a validation failure, since the
    // received file has already passed.
    if (auto converted = ops.validate(received, out, c.cancel); !converted) {
      if (receive_cancelled(c)) return core::fail(std::string(kCanceled));
      return core::fail(converted.error());
    }
    // The converted file is validated on its own, so the saved copy describes the WAV and not the
    // source.
    auto again = validated(c, out, std::nullopt);
    if (!again) return recorder_validation_failed(c, again.error());
    saved = std::move(*again);
  }
  if (ops.cancel_reason() || receive_cancelled(c)) return core::fail(std::string(kCanceled));
  // The last point at which a cancel can win: false means the job is already canceling, and
  // nothing has been published yet.
  if (!ops.mark_job_saving()) return core::fail(std::string(kCanceled));
  const PublishedFile published = TRY(ops.publish_received_file(convert));
  ops.record_saved_copy(SavedCopy{published.path, published.original_path, std::move(saved)});
  return {};
}

}  // namespace

bool needs_wav_conversion(const std::filesystem::path& file, std::string_view codec) {
  std::string ext = file.extension().string();
  // The extension includes its dot, so fewer than two characters means there is none. Such names,
  // and those that are not valid UTF-8, get a conversion.
  if (ext.size() < 2 || !core::unicode::is_valid_utf8(ext)) return true;
  ext.erase(0, 1);
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (ext == "mp3") return codec != "mp3";
  if (ext == "m4a") return codec != "aac" && codec != "alac";
  if (ext == "aac") return codec != "aac";
  // Uncompressed codecs share this prefix: pcm_s16le in a .wav stays as it is, adpcm_ms is
  // converted.
  if (ext == "wav") return !codec.starts_with("pcm_");
  return true;
}

core::Status finish_downloaded_file(const ReceiveContext& context) {
  // Used on failure and cancel only; after a success this function leaves the files alone.
  auto close = [&] {
    if (auto warnings = context.ops->close_receive_files(); !warnings.empty())
      context.ops->publish_processing_job_warning(warnings);
  };
  if (receive_cancelled(context)) {
    close();
    return core::fail(std::string(kCanceled));
  }
  auto done = finish(context);
  if (!done) close();
  return done;
}

}  // namespace external_recorder::service
