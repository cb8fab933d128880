#pragma once
// The trace files of the assistant's runs: one JSON document per run in `ask-ai-traces` of the
// workspace folder, named after the canonical run id, written whole through a temporary file and
// a rename, so a ".json" file is always a complete document.
//
// The folder holds transcript excerpts: it is kept 0700 (an older folder made with the umask's mode
// is narrowed) and every file is 0600. A link in place of the folder is refused.
//
// Lock order: the trace-store lock, then the workspace database's writer connection. The purge of
// recordings takes them in the same order, so a write never records a recording being purged.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "workspace_database/writer.h"

namespace ask_ai {

inline constexpr std::string_view kTraceFolder = "ask-ai-traces";
inline constexpr std::string_view kSourceUnavailable = "A recording source is no longer available";
inline constexpr std::string_view kTraceFolderLinked = "The Ask AI trace folder is not a folder of this workspace";

// Held by every trace write and by the purge sweep.
core::PoisonableMutex& trace_store_lock();

// `ask-ai-traces` of the workspace, created 0700 (with its parents) when missing.
core::Result<std::filesystem::path> trace_folder(const std::filesystem::path& workspace_dir);
// The trace file of a run (canonical id + ".json"), after creating the folder; the UUID parser's
// text for an id that is not one.
core::Result<std::filesystem::path> trace_path(const std::filesystem::path& workspace_dir, std::string_view run_id);

// The recordings the trace cites through `request`, `source_snapshot` and the `source_snapshot`
// of each interrupted attempt.
void collect_trace_sources(const core::json::Value& trace, std::set<std::string>& ids);

// Writes the whole document: checks under both locks that every recording it cites is still
// present, then replaces the file (two-space indentation, members in byte order, 0600).
core::Status write_trace(const std::filesystem::path& workspace_dir, workspace_database::WorkspaceWriter& writer,
                         const core::json::Value& trace);

}  // namespace ask_ai
