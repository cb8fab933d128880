#pragma once
// The file route of cloud transcription: records the run before anything else, proves twice that
// the audio about to leave is the audio the user confirmed, freezes it into a private send copy
// ("cloud-send-<uuid>.wav" beside the audio, removed on every return), re-resolves the destination
// and its key, sends the copy once through the guarded upload and stores the provider's parsed
// result in the run. The recording itself is not changed here: the pipeline commits the result
// through the cloud timing contract.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kSelectedAudioChanged = "The selected audio changed after confirmation; confirm it again";
inline constexpr std::string_view kFreezeChanged = "Audio changed while freezing the upload; confirm it again";
inline constexpr std::string_view kSendCopyPrefix = "cloud-send-";

struct AudioIdentity {
  Value memo;
  std::string source_sha256;
};

// The memo record and the SHA-256 of its source file; refused for a trashed recording or one
// without a source file.
core::Result<AudioIdentity> load_recording_audio_identity(workspace_database::WorkspaceWriter& writer,
                                                          std::string_view memo_id);

struct TranscribeInput {
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::string memo_id;
  Value destination;  // the authorised destination record (null: refused before anything is sent)
  std::filesystem::path audio_path;
  const std::atomic<int32_t>* cancel = nullptr;
  std::optional<Value> chain_context;  // task_id, attempt_id, operation_id of the attempt
  double duration_seconds = 0;
  const core::Clock* clock = &core::real_clock();
};

// The parsed file result with `run_id`, `target` (without key reference), `normalized_sha256`
// (of the bytes sent) and `source_sha256`.
core::Result<Value> transcribe_recording(const TranscribeInput& in);

}  // namespace cloud_asr

namespace cloud_asr {

// Removes the send and verification copies a killed run left in the recordings' folders
// ("cloud-send-<uuid>.wav", "audio-verify-<uuid>.wav" and its ".json"): regular files only, links
// neither followed nor removed. Called at every workspace open; failures are skipped.
void remove_leftover_audio_copies(const std::filesystem::path& workspace_dir);

// True for exactly those names.
bool is_leftover_audio_copy_name(std::string_view name);

}  // namespace cloud_asr
