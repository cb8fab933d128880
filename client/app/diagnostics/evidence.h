#pragma once
// The evidence collectors of the diagnostics ZIP: the scope test, the metadata-only forms of the
// records, the history folders (task events, Ask AI traces, recorder runs), the runtime logs, the
// recorder journal, and the runtime journal with the crash evidence. Every collector reads within
// fixed limits and turns what it leaves out into a warning; a returned error ends the collection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "diagnostics/zip_export.h"

namespace diagnostics {

// Whole seconds of the collection's clock.
int64_t now_seconds(const ExportContext& context);

// With a task id, whether the record's task id is it; otherwise whether the time lies in the
// scope's window (7 or 1 day back, 60 s ahead, both bounds included).
bool in_scope(const DiagnosticExportOptions& o, std::string_view record_task_id, std::optional<int64_t> time,
              int64_t now);

// Unix seconds of an RFC 3339 text, or nothing.
std::optional<int64_t> rfc3339_seconds(const core::json::Value& text);

// The metadata-only form of a record of `section` (tasks, recordings, ask-ai-traces,
// recorder-diagnostics); any other section is copied. `field_ok` is the journal's field check.
core::json::Value metadata_projection(std::string_view section, const core::json::Value& value,
                                      const FieldCheck& field_ok);

// History folders: one JSON file per record, named by a UUID.
inline constexpr uint64_t kHistoryReadLimit = 8'388'608;
inline constexpr size_t kHistoryListLimit = 10000;
core::Result<std::vector<std::filesystem::path>> list_history_files(const std::filesystem::path& folder);
// Reads one file within the smaller of the budget and 8 MiB; charges the budget what it read.
core::Result<core::json::Value> read_history_file(const std::filesystem::path& path, uint64_t& budget);
// Keeps the newest 2000 files of the last 7 days, 128 MiB in all.
core::Status prune_task_history(const std::filesystem::path& folder, int64_t now);

// Runtime stdout/stderr day files of <root>/local-ai, reduced to their time stamps.
core::Status collect_runtime_logs(DiagnosticCollection& c, const std::filesystem::path& root,
                                  const DiagnosticExportOptions& o, int64_t now);

// Firmware USB and trusted-reconnect rows of <root>/recorder-diagnostics/journal.
core::Status collect_recorder_journal(DiagnosticCollection& c, const ExportContext& context,
                                      const std::filesystem::path& root, const DiagnosticExportOptions& o,
                                      int64_t now);

// Journal events of the scope in chunks of 500, then the crash evidence of the window.
core::Status collect_runtime_journal(DiagnosticCollection& c, const ExportContext& context,
                                     const std::filesystem::path& root, const DiagnosticExportOptions& o,
                                     int64_t now);

// The faulting stack put in when a report's stack does not check out.
core::json::Value invalid_stack_marker(uint64_t examined);

// Ask AI traces (<data>/ask-ai-traces) and recorder run records (<root>/recorder-diagnostics).
core::Status collect_run_records(DiagnosticCollection& c, const ExportContext& context,
                                 const std::filesystem::path& root, const DiagnosticExportOptions& o, int64_t now);

}  // namespace diagnostics
