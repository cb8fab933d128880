#pragma once
// Where a merge writes before it knows whether it publishes: its staging folder
// (<workspace>/merge-staging/<id>) and the new recording's own folder (<workspace>/uploads/<id>),
// each created and removed only after every component passed the ownership test, and the clean-up
// of what a crash left when the workspace opens again.
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "storage/sqlite.h"

namespace recording_merge {

inline constexpr std::string_view kStagingFolderName = "merge-staging";
inline constexpr std::string_view kReceiptName = "receipt.json";
inline constexpr std::string_view kNotOwnedPath = "A merge output path is not an absolute owned directory";
inline constexpr std::string_view kSymlinkInPath = "A merge output path contains a symlink or non-directory";
inline constexpr std::string_view kPathChanged = "A merge output path changed during creation";

// Absolute, no "..", every component a real folder (missing ones are created one by one).
core::Status ensure_owned_directory(const std::filesystem::path& dir);

// The workspace folder in canonical form, else as given.
std::filesystem::path canonical_workspace(const std::filesystem::path& dir);

// Both folders of one merge; removed when destroyed, the final one only while `remove_final`.
struct MergeStagingPaths {
  std::filesystem::path staging;
  std::filesystem::path final_dir;
  bool remove_final = true;

  MergeStagingPaths(std::filesystem::path s, std::filesystem::path f)
      : staging(std::move(s)), final_dir(std::move(f)) {}
  MergeStagingPaths(const MergeStagingPaths&) = delete;
  MergeStagingPaths& operator=(const MergeStagingPaths&) = delete;
  ~MergeStagingPaths();
};

MergeStagingPaths staging_paths(const std::filesystem::path& workspace_dir, const std::string& memo_id);

// Runs at every open: removes staging folders whose merge ended (published or not), the final
// folder of one that did not publish, and receipt-less folders older than an hour. Reports nothing.
void recover_merge_staging(const std::filesystem::path& workspace_dir, storage::Connection& writer,
                           const core::Clock& clock = core::real_clock());

}  // namespace recording_merge
