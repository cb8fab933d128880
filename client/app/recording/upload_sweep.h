#pragma once
// Folders under `uploads` that an earlier run left and nothing owns: a recording killed before its
// memo, an import killed before its memo. The recorder looks once at start, before it serves
// commands.
//
// A folder counts as owned, and is never touched, when a memo (live, trashed, purging or
// quarantined) or any other record has its id or names it anywhere in its stored text (the
// recording's own integrity record excepted: it is written before the first sample), or when it
// is not a real folder with a canonical UUID for a name. One that changed after `changed_before`
// may be an import of this run and is marked recent.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sqlite.h"

namespace recording {

struct UnownedFolder {
  std::string id;
  bool recent = false;  // it or an entry in it changed after `changed_before`
};

// The folders of `<workspace_dir>/uploads` that nothing owns, in name order; those in `keep` are
// left out.
core::Result<std::vector<UnownedFolder>> unowned_upload_folders(storage::Connection& conn,
                                                              const std::filesystem::path& workspace_dir,
                                                              std::filesystem::file_time_type changed_before,
                                                              const std::set<std::string>& keep);

// How far before the recorder's start a folder must have last changed to be swept: a file's time
// stamp comes from a coarser clock than the one read at start.
inline constexpr std::chrono::seconds kSweepMargin{5};

}  // namespace recording
