#include "pipeline/stages/recorder_file.h"

#include "core/pending.h"
#include "core/unicode.h"

namespace external_recorder::service {

using core::json::Value;

namespace {

core::Status not_built() { return core::pending("subsystem 25: recorder file operations"); }

class UnbuiltOps final : public RecorderFileOps {
 public:
  core::Status flush_received_audio() override { return not_built(); }
  std::filesystem::path received_audio_path() override { return {}; }
  std::filesystem::path recording_file_path() override { return {}; }
  core::Result<ValidatedAudio> validate(const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                                        const std::atomic<uint32_t>&) override {
    return core::fail(not_built().error());
  }
  core::Result<std::filesystem::path> converted_audio_path() override { return core::fail(not_built().error()); }
  void append_event(std::string_view, const Value&) override {}
  void record_validation_failure() override {}
  std::optional<std::string> cancel_reason() override { return std::nullopt; }
  bool mark_job_saving() override { return false; }
  core::Result<std::filesystem::path> publish_received_file(bool) override { return core::fail(not_built().error()); }
  void record_saved_copy(const SavedCopy&) override {}
  std::vector<std::string> close_receive_files() override { return {}; }
  void publish_processing_job_warning(std::string_view) override {}
};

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

std::unique_ptr<RecorderFileOps> unbuilt_recorder_file_ops() { return std::make_unique<UnbuiltOps>(); }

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
