#pragma once
// The PDF path of the export command: a stored summary, unchanged since the page showed it, is
// printed from the calling window, its text layer made to read as the page text, and written to
// the destination the user chose.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/blocking_pool.h"
#include "core/clock.h"
#include "core/error.h"
#include "summary_pdf/pdf_export.h"
#include "workspace/exports/export_command.h"
#include "workspace/exports/export_file.h"
#include "workspace/workspace_state.h"

namespace summary_pdf {

inline constexpr size_t kMaxReadingTextBytes = 4'194'304;
inline constexpr std::chrono::seconds kPrintWait{60};
inline constexpr std::string_view kSummaryChanged = "This summary changed. Reopen it before exporting.";
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";

// The request is the export command's (workspace/exports/export_command.h).
using PdfExportRequest = workspace::PdfExportRequest;

// Prints the page of one window into `directory` on the main thread and sends whether it did.
using PrintJob = std::move_only_function<void(std::shared_ptr<PdfExportDirectory> directory, PrintSender result)>;

// What the PDF export reaches outside the summaries: filled by the application's wiring.
struct PdfExportPorts {
  // The open workspace; its failure is the export's answer.
  std::function<core::Result<std::shared_ptr<workspace::WorkspaceState>>()> workspace;
  // The print of the window with this label; empty when no such window exists.
  std::function<PrintJob(const std::string& window)> printer;
  // Where the revision check, the text layer and the file write run; required.
  core::BlockingPool* blocking = nullptr;
  // None: the real clock.
  const core::Clock* clock = nullptr;
};

// Every failure is one before publication, with the texts of the export command.
workspace::ExportOutcome export_summary_pdf(const PdfExportPorts& ports, const PdfExportRequest& request);

}  // namespace summary_pdf
