#include "pipeline/stages/recorder_file.h"

#include "core/unicode.h"

namespace external_recorder::service {

using core::json::Value;

namespace {

bool receive_cancelled(const ReceiveContext& c) { return c.cancel && c.cancel->load(std::memory_order_acquire) != 0; }

core::Result<ValidatedAudio> validated(const ReceiveContext& c, const std::filesystem::path& input,
                                       const std::optional<std::filesystem::path>& output) {
  auto audio = c.ops->validate(input, output, *c.cancel);
  if (!audio) {
    c.ops->append_event("audio_validation_failed", Value{{"job_id", c.job_id}, {"error", audio.error().message}});
    return audio;
  }
  c.ops->append_event("audio_validation_complete", Value{{"job_id", c.job_id}, {"ok", true}});
  return audio;
}

// Steps 2 to 9; any error is returned for the caller to close the files.
core::Status finish(const ReceiveContext& c) {
  RecorderFileOps& ops = *c.ops;
  TRY(ops.flush_received_audio());
  const std::filesystem::path received = ops.received_audio_path();
  auto audio = validated(c, received, std::nullopt);
  if (!audio) {
    // A cancel that stopped the library is the user's cancel, not a broken file.
    if (receive_cancelled(c)) return core::fail(std::string(kCanceled));
    ops.record_validation_failure();
    return core::fail(audio.error());
  }
  if (receive_cancelled(c)) return core::fail(std::string(kCanceled));
  ValidatedAudio saved = *audio;
  const std::filesystem::path original = ops.recording_file_path();
  const bool convert = needs_wav_conversion(original, audio->codec);
  if (convert) {
    const std::filesystem::path out = TRY(ops.converted_audio_path());
    TRY(ops.validate(received, out, *c.cancel));
    saved = TRY(validated(c, out, std::nullopt));
  }
  if (ops.cancel_reason() || receive_cancelled(c)) return core::fail(std::string(kCanceled));
  if (!ops.mark_job_saving()) return core::fail(std::string(kCanceled));
  const std::filesystem::path published = TRY(ops.publish_received_file(convert));
  ops.record_saved_copy(SavedCopy{published, original, saved});
  return {};
}

}  // namespace

bool needs_wav_conversion(const std::filesystem::path& file, std::string_view codec) {
  std::string ext = file.extension().string();
  if (ext.size() < 2 || !core::unicode::is_valid_utf8(ext)) return true;
  ext.erase(0, 1);
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (ext == "mp3") return codec != "mp3";
  if (ext == "m4a") return codec != "aac" && codec != "alac";
  if (ext == "aac") return codec != "aac";
  if (ext == "wav") return !codec.starts_with("pcm_");
  return true;
}

core::Status finish_downloaded_file(const ReceiveContext& context) {
  auto close = [&] {
    for (const auto& warning : context.ops->close_receive_files()) context.ops->publish_processing_job_warning(warning);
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
