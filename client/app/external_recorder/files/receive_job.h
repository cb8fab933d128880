#pragma once
// One recorder file on its way into the recorder library. The job owns a hidden temporary folder
// inside the save folder (so publication is a rename within one file system), a manifest in the
// cleanup storage written before every step that changes the disk, and the storage lock that lets
// one transfer or clean-up at a time touch the recorder storage, in every process of the user.
// Every byte is counted and hashed as it is written; nothing of the save folder is ever replaced.
//
// A job is discarded by its owner: that closes it, and clean-up problems nobody can act on go to
// standard error as "Recorder cleanup: ...".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "external_recorder/files/receive_manifest.h"
#include "external_recorder/pinned/pinned_directory.h"

namespace external_recorder::files {

inline constexpr std::string_view kTemporaryFolderPrefix = ".vesperlyn-recorder-";
inline constexpr std::string_view kOriginalPartName = "original.part";
inline constexpr std::string_view kConvertedWavName = "converted.wav";
inline constexpr std::string_view kProbeName = "publication-check.part";
inline constexpr size_t kJobIdMaxChars = 128;
inline constexpr size_t kManifestMaxBytes = 65536;

inline constexpr const char* kTemporaryClosedText = "Recorder temporary storage is closed";
inline constexpr const char* kTemporaryFileClosedText = "Recorder temporary file is already closed";

struct ReceiveJob {
  ReceiveJob() = default;
  ReceiveJob(const ReceiveJob&) = delete;
  ReceiveJob& operator=(const ReceiveJob&) = delete;
  ~ReceiveJob();

  // Declared before the lock, which borrows its descriptor and so must go first.
  std::optional<pinned::PinnedDirectory> cleanup_storage;
  std::optional<pinned::StorageLock> storage_lock;
  std::optional<pinned::PinnedDirectory> destination;
  Manifest manifest;
  std::string publication_name;
  std::optional<pinned::PinnedDirectory> temporary;
  core::Sha256 digest;
  core::fs::UniqueFd temporary_file;  // open while receiving
  bool closed = false;
  bool publication_attempted = false;
};

using ReceiveJobPtr = std::unique_ptr<ReceiveJob>;

std::string temporary_folder_name(std::string_view token);

// The library path is canonicalised unless a fixed library record ({path, identity,
// parent_identity}) pins it, in which case the path is used as it is and both identities must match.
core::Result<ReceiveJobPtr> create_receive_job(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& library,
                                               std::string_view requested_name, std::string_view job_id,
                                               const std::optional<core::json::Value>& fixed_library);
core::Result<ReceiveJobPtr> create_receive_job_for_library(const std::filesystem::path& data_dir,
                                                           std::string_view requested_name,
                                                           std::string_view job_id,
                                                           const core::json::Value& library_record);

core::Status write_received_chunk(ReceiveJob& job, std::string_view bytes);
// write_received_chunk in two halves that touch different parts of the job, so that they may run
// at once on two threads: the bytes written and counted, and the same bytes into the digest.
core::Status store_received_chunk(ReceiveJob& job, std::string_view bytes);
void digest_received_chunk(ReceiveJob& job, std::string_view bytes);
std::string digest_hex(const ReceiveJob& job);
core::Status flush_received_audio(ReceiveJob& job);
// The received bytes in the job's temporary folder, as they were written.
std::filesystem::path received_audio_path(const ReceiveJob& job);
core::Result<std::filesystem::path> conversion_path(ReceiveJob& job);
core::Status set_provenance(ReceiveJob& job, core::json::Value provenance);
std::vector<std::string> close_receive_files(ReceiveJob& job);
core::Result<const pinned::PinnedDirectory*> temporary_folder(const ReceiveJob& job);
core::Result<OwnedFile> find_owned_file(const ReceiveJob& job, std::string_view name);
core::Status check_folder_identities(const ReceiveJob& job);

// The job's manifest, written atomically into its cleanup storage.
core::Status write_manifest(const ReceiveJob& job);
// The same for a receipt the caller holds without a job (the clean-up, the recovery).
core::Status write_manifest_in(const pinned::PinnedDirectory& storage, const Manifest& manifest);

pinned::OwnedFile pinned_owned(const OwnedFile& file);

// Crash points: every manifest write (before and after its rename) and every move into the save
// folder calls the hook with the point's name. Tests install one to stop the process at a chosen
// step; the program never does.
void set_receive_crash_hook(std::function<void(std::string_view)> hook);
void receive_crash_point(std::string_view point);

}  // namespace external_recorder::files
