#pragma once
// The cleanup storage (`recorder-demo/jobs` under the data folder) and the receipts in it: one
// receive-job manifest per job. A job's files, temporary folder and receipt are removed only
// while every folder and file still carries the identity the receipt recorded; whatever does not
// match stays, and the receipt keeps the reasons in `cleanup_errors`.
//
// Also the two tests that trust a copy on disk: the verified computer copy (a recorder original
// may be deleted only on its strength) and the reconciliation of workspace audio with its receipt.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "external_recorder/files/receive_manifest.h"
#include "external_recorder/pinned/pinned_directory.h"

namespace external_recorder::files {

core::Result<pinned::PinnedDirectory> open_cleanup_storage(const std::filesystem::path& data_dir, bool create);

core::Status check_receipt(const Manifest& receipt, std::string_view file_name);
core::Result<Manifest> read_receipt(const pinned::PinnedDirectory& storage, std::string_view file_name);
// A name the sweep and the recovery look at: UTF-8, at least 5 bytes, ending in ".json".
bool is_receipt_file_name(std::string_view name);

// The problem list, empty when everything was removed or nothing had to be done.
std::vector<std::string> clean_up_job(const pinned::PinnedDirectory& storage, Manifest& receipt);
std::vector<std::string> sweep_cleanup_storage(const std::filesystem::path& data_dir);
// The same for the receipts of one job only, right after that job's transfer: a receipt whose
// clean-up failed then is finished now rather than at the next start. Nothing to do when the
// storage does not exist; otherwise the problems, one a line.
core::Status open_jobs_root(const std::filesystem::path& data_dir, std::string_view job_id);

struct LocalAudioHash {
  uint64_t size_bytes = 0;
  std::string sha256;
};
// Takes over the descriptor and closes it.
core::Result<LocalAudioHash> hash_local_audio(core::fs::UniqueFd file);

// A copy record {path, parent_identity, identity, size_bytes, sha256}: true only when the copy is
// where the record says, unchanged, and stayed in place while it was hashed.
core::Result<bool> verified_computer_copy(const core::json::Value& copy);
core::Result<bool> reconcile_publication_receipt(const std::filesystem::path& audio, std::string_view sha256);

// A FileIdentity from a JSON value: an object {device, inode, windows_file_id?} or an array of
// two or three elements in that order.
core::Result<FileIdentity> identity_from_value(const core::json::Value& value);
core::json::Value identity_to_value(const FileIdentity& identity);

}  // namespace external_recorder::files
