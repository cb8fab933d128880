#pragma once
// Evidence the diagnostics ZIP reads from the workspace database: the recordings of the scope as
// metadata-only records, and the receipts of requests sent to cloud providers. Both read under the
// writer lock, so what they read is not half-written.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "diagnostics/zip_export.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"

namespace diagnostics {

// Adds one recording's metadata-only record once per collection: true when it is in the
// collection, false when no live memo has the id.
// With include_media, the source file (by the source-media rules of `data_dir`) becomes a media
// entry, or a warning when it may not or cannot be included.
core::Result<bool> add_recording(DiagnosticCollection& c, workspace_database::WorkspaceWriter& writer,
                                 const std::filesystem::path& data_dir, std::string_view recording_id,
                                 const DiagnosticExportOptions& o);

// The recordings whose updated (else created) time is in scope; pending deletions only count as
// found in a task scope.
core::Status collect_recordings(DiagnosticCollection& c, workspace_database::ReadPool& pool,
                                workspace_database::WorkspaceWriter& writer, const std::filesystem::path& data_dir,
                                const DiagnosticExportOptions& o, int64_t now);

// One metadata-only receipt per cloud run of the scope, and one coverage record per table.
core::Status collect_cloud_receipts(DiagnosticCollection& c, workspace_database::WorkspaceWriter& writer,
                                    const DiagnosticExportOptions& o, int64_t now);

}  // namespace diagnostics
