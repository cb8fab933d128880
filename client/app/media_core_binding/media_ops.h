#pragma once
// The program's one door to the media core's operations: each turns its arguments into C form,
// makes one blocking call and turns the code, the C record and, for the library's exception codes
// only, its last-error text into a value or a message. Decoding takes long: call from blocking
// workers, never the event loop.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "maltorin/maltorin_core.h"

namespace media_core {

// 0 goes on, anything else cancels; a canceller stores with release (or stronger) ordering.
using CancelFlag = std::atomic<int32_t>;
using SharedCancelFlag = std::shared_ptr<CancelFlag>;

inline constexpr int32_t kNoAudioStream = -5;
inline constexpr int32_t kCancelledCode = -203;
inline constexpr std::string_view kFreeSpaceFailed = "Could not check free space for the merged recording";
inline constexpr std::string_view kMergeCancelled = "Merge cancelled";

struct ValidatedRecorderAudio {
  std::string codec;
  double duration_seconds = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
};

struct ImportAudioProbe {
  std::optional<double> duration_seconds;
  std::optional<std::string> container_format;
  std::string duration_source;  // "pts", "stream", "bitrate" or "unknown"
};

// The path's bytes unchanged (a Linux path is bytes, not text: replacing invalid UTF-8 would name
// another file), refused when they hold a NUL.
core::Result<std::string> to_c_path(std::string_view bytes);
// Up to the first NUL or the capacity; invalid UTF-8 becomes U+FFFD.
std::string c_buffer_text(const char* buffer, size_t capacity);
// The message of a failed call: the last-error text is used only for the exception codes -100
// and -101. `last_error` is what the library said (nothing, or "" for no text).
std::string native_error_text(std::string_view context, int32_t code, std::optional<std::string_view> last_error);
// Whether the message of a failed validation or extraction says that no audio of the input can be
// decoded: no decoder opens for it (-6), its layout cannot be converted (-7), or nothing decodes
// (-10), where a full disk, a cancel or a cut-off file say something else.
bool audio_cannot_be_decoded(std::string_view failure);
// The same with the library's own last-error text, read right after the failed call.
std::string native_error(std::string_view context, int32_t code);
// 0 "pts", 1 "stream", 2 "bitrate", anything else "unknown".
std::string_view duration_source_text(int32_t code);

core::Result<uint64_t> available_disk_bytes(const std::filesystem::path& path);
// `output`: empty for a check without a copy.
core::Result<ValidatedRecorderAudio> validate_recorder_audio(const std::filesystem::path& input,
                                                             const std::filesystem::path& output,
                                                             const CancelFlag* cancel);
// The same under an unsigned cancel word (set: cancel), as the recorder's operations keep it.
core::Result<ValidatedRecorderAudio> validate_recorder_audio(const std::filesystem::path& input,
                                                             const std::filesystem::path& output,
                                                             const std::atomic<uint32_t>& cancel);
// The result record of a validation, checked as the call's result code says.
core::Result<ValidatedRecorderAudio> validated_audio_of(int32_t code, const RecorderAudioInfo& info);
// True: written; false: the input has no audio stream.
core::Result<bool> extract_audio_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                     int32_t sample_rate, const CancelFlag* cancel);
core::Result<bool> extract_audio_wav_bounded(const std::filesystem::path& input, const std::filesystem::path& output,
                                             int32_t sample_rate, const CancelFlag* cancel, uint64_t max_samples);
// The answer of a bounded extraction for its result code.
core::Result<bool> bounded_extraction_result(int32_t code, std::optional<std::string_view> last_error);
core::Result<ImportAudioProbe> probe_import_audio(const std::filesystem::path& path);
// The probe's answer from its raw outputs.
core::Result<ImportAudioProbe> import_probe_of(int32_t code, double seconds, const char* format, size_t capacity,
                                               int32_t duration_source);
core::Result<SystemResources> query_system_resources(const std::optional<std::string>& gpu_adapter);
std::string resource_text(const SystemResources& resources);

// The probes the library calls with the flag's address (null: never cancelled).
int32_t cancel_flag_probe(void* flag);
int32_t bounded_cancel_probe(void* flag);

}  // namespace media_core
