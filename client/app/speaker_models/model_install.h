#pragma once
// Installing the speaker models and reporting their install status.
//
// One installation at a time: run_install_task holds the install lock for its whole run, resets
// the state (running, bytes done 0, no error), runs ensure_speaker_models and stores its error.
// Lock order: install lock, then state lock, then operation lock; resolve_backend takes the state
// lock and, nested, the operation lock; everything else holds at most one of them.
//
// Files already intact are hashed, not fetched again; the others download to their partial file
// and are renamed over the old file (never removed first, so a kill leaves the old model or the
// new one). Nothing is removed when an installation fails: partial files resume next time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "asset_download/operation.h"
#include "core/json.h"
#include "speaker_models/model_files.h"

namespace speaker_models {

inline constexpr std::string_view kDownloadCancelled = "Download cancelled; Retry resumes saved bytes";
inline constexpr std::string_view kAlreadyDownloading = "Speaker models are already downloading";
inline constexpr std::string_view kUnverifiable =
    "Speaker models cannot be downloaded in this build: no verified checksums are known for them";

struct SpeakerModelStatus {
  std::optional<asset_download::AssetDownloadAttempt> operation;  // the last download's operation record
  std::optional<std::string> last_error;
  uint64_t installed_bytes = 0;
  uint64_t expected_bytes = 0;
  uint64_t received_bytes = 0;
  bool present = false;
  bool verified = false;
  bool downloading = false;
};

// The JSON form: installed, verified, sizeBytes, expectedSizeBytes, receivedBytes, downloading,
// error, source.
core::json::Ordered write_speaker_model_status(const SpeakerModelStatus& status);

// Reads metadata and the small marker only; never hashes the model files.
core::Result<SpeakerModelStatus> resolve_backend(const std::filesystem::path& root, const ModelSet& set = builtin_model_set());

// The state as the program's readers take it: {"ready", "available", "total_bytes",
// "present_bytes", "received_bytes", "downloading", "error", "models" (the status form),
// "helper_bundle" (always "not_applicable" here: the local backend is the only one)}, plus
// "unavailable" with its reason when the models are not verified and cannot be installed.
inline constexpr std::string_view kHelperBundleNotApplicable = "not_applicable";
core::json::Value backend_state(const SpeakerModelStatus& status, const ModelSet& set = builtin_model_set());

using ProgressCallback = std::function<void(uint64_t bytes_done)>;
using CancelCallback = std::function<bool()>;
// Brings one file to `partial` complete and verified; `progress` receives the file's bytes so far.
using DownloadFile = std::function<core::Status(const ModelFile& file, const std::filesystem::path& partial,
                                                const ProgressCallback& progress, const CancelCallback& cancel)>;
// The asset download of the program; refuses a file whose digest is unknown (kUnverifiable).
DownloadFile program_download();

core::Status ensure_speaker_models(const std::filesystem::path& root, const ProgressCallback& progress,
                                   const CancelCallback& cancel, const ModelSet& set = builtin_model_set(),
                                   const DownloadFile& download = program_download());

// The install task: kAlreadyDownloading while another one runs.
core::Status run_install_task(const std::filesystem::path& root, const ProgressCallback& progress,
                              const CancelCallback& cancel, const ModelSet& set = builtin_model_set(),
                              const DownloadFile& download = program_download());

// Whether an installation runs now.
bool install_running();

}  // namespace speaker_models
