#pragma once
// Folders under `uploads` that an earlier run left and nothing owns, such as an import killed
// before its memo. The recorder looks once at start, before it serves commands.
//
// A folder counts as owned, and is never touched, when a memo (live, trashed, purging or
// quarantined) or any other record has its id or names it anywhere in its stored text (the
// recording's own integrity record excepted: it is written before the first sample), or when it
// is not a real folder with a canonical UUID for a name. Whether an upload of this run is under way
// in one is the caller's question (workspace/upload_claims.h), never the file times'.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sqlite.h"

namespace recording {

// The ids of the folders of `<workspace_dir>/uploads` that nothing owns, in name order; those in
// `keep` are left out.
core::Result<std::vector<std::string>> unowned_upload_folders(storage::Connection& conn,
                                                            const std::filesystem::path& workspace_dir,
                                                            const std::set<std::string>& keep);

}  // namespace recording
