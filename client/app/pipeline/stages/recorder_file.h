#pragma once
// Finishing one recording received from the hardware recorder: flush, validate, convert to WAV
// when container and codec do not match, publish and record the saved copy. Every failure closes
// the receive files; cancellation is checked between the steps and reads "canceled".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace external_recorder::service {

inline constexpr std::string_view kCanceled = "canceled";

// What validation reports of an audio file.
struct ValidatedAudio {
  std::string codec;
  double duration_seconds = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
};

// The published recording: the file the library keeps and, beside a WAV conversion, the
// original as it was received.
struct PublishedFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> original_path;
};

struct SavedCopy {
  std::filesystem::path path;
  std::optional<std::filesystem::path> original_path;
  ValidatedAudio audio;
};

// The recorder files, the media library and the recorder state as this task uses them.
class RecorderFileOps {
 public:
  virtual ~RecorderFileOps() = default;
  virtual core::Status flush_received_audio() = 0;
  virtual std::filesystem::path received_audio_path() = 0;
  virtual std::filesystem::path recording_file_path() = 0;
  // Validates `input`; with `output` also converts it into that WAV file.
  virtual core::Result<ValidatedAudio> validate(const std::filesystem::path& input,
                                                const std::optional<std::filesystem::path>& output,
                                                const std::atomic<uint32_t>& cancel) = 0;
  virtual core::Result<std::filesystem::path> converted_audio_path() = 0;
  virtual void append_event(std::string_view event, const core::json::Value& fields) = 0;
  // Sets the download job's failure scope to "file".
  virtual void record_validation_failure() = 0;
  // A reason when the operation was cancelled meanwhile.
  virtual std::optional<std::string> cancel_reason() = 0;
  // "saving" unless the job is "canceling"; false in that case.
  virtual bool mark_job_saving() = 0;
  virtual core::Result<PublishedFile> publish_received_file(bool converted) = 0;
  virtual void record_saved_copy(const SavedCopy& copy) = 0;
  // Warnings of the close, if any.
  virtual std::vector<std::string> close_receive_files() = 0;
  virtual void publish_processing_job_warning(const std::vector<std::string>& warnings) = 0;
};

// The recorder's receive job implements these (external_recorder::files::ReceiveJobFileOps).

// One received file: its operations, the download job's id and the operation's cancel word
// (set: cancelled), which outlives the call.
struct ReceiveContext {
  RecorderFileOps* ops = nullptr;
  std::string job_id;
  const std::atomic<uint32_t>& cancel;
};

// Whether the file's extension (ASCII lower case) and the validated codec need a WAV conversion.
bool needs_wav_conversion(const std::filesystem::path& file, std::string_view codec);

core::Status finish_downloaded_file(const ReceiveContext& context);

}  // namespace external_recorder::service
