#pragma once
// The export command's workspace side: every format but PDF goes whole to the recording export;
// a failure answers its message, or the classification code the page asked for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_pool.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace/exports/export_file.h"
#include "workspace/workspace_state.h"

namespace workspace {

// A PDF export of one summary, as the command read it; the summary PDF module prints it.
struct PdfExportRequest {
  std::string window;  // label of the calling window
  std::string memo_id;
  std::optional<std::string> summary_id;
  std::optional<uint64_t> expected_revision;
  std::filesystem::path destination;
  bool include_sources = false;
  bool has_redaction = false;
  bool has_translation = false;
  bool preparation_failed = false;
  std::optional<std::string> preparation_error;
  std::optional<std::string> reading_text;
};

// What the export reaches outside the workspace: filled by the application's wiring.
struct ExportPorts {
  // The open workspace; its failure is the command's rejection.
  std::function<core::Result<std::shared_ptr<WorkspaceState>>()> workspace;
  // Where the recording export runs; required.
  core::BlockingPool* blocking = nullptr;
  // The PDF path (summary_pdf::export_summary_pdf over its ports); required for a PDF.
  std::function<ExportOutcome(const PdfExportRequest&)> export_pdf;
};

// The answer text of a failed export: the message, or with the page's flags a classification code.
std::string classify_export_failure(const ExportOutcome& outcome, bool classify_write_failure,
                                    bool classify_destination_conflict);

// task::voice_export with the command's values, from the window labelled `window`: null on
// success, the failure text as the command's rejection. Every export is recorded in the
// diagnostics (started, then succeeded or failed).
core::Result<core::json::Value> voice_export(const ExportPorts& ports, const core::json::Value& values,
                                             const std::string& window);

}  // namespace workspace
