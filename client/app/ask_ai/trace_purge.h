#pragma once
// What the assistant removes when a recording is deleted for good: the trace files that cite it
// or a recording merged from it (marking as purged the runs whose request, result or input
// sources cited it, so their history messages go too), and the embedding records built from it.
//
// Lock order as for every trace write: the trace-store lock, then the writer connection (held
// only for the marker transaction). No trace file is deleted before the markers are committed.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace ask_ai {

inline constexpr std::string_view kInvalidTraceDirectory = "Invalid AI Chat trace directory";
inline constexpr std::string_view kInvalidTraceFile = "Invalid AI Chat trace file";

using AffectedIds = std::set<std::string>;

// A trace entry that is not a regular file (a folder, a link) stops the sweep with
// kInvalidTraceFile before anything is marked or deleted.
core::Status sweep_traces_for_purged_memos(const std::filesystem::path& workspace_dir,
                                           workspace_database::WorkspaceWriter& writer, const AffectedIds& affected);

// Inside the caller's transaction.
core::Status purge_orphan_embeddings(storage::Connection& conn, const AffectedIds& affected);

}  // namespace ask_ai
