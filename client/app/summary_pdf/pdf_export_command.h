#pragma once
// The PDF path of the export command: a stored summary, unchanged since the page showed it, is
// printed from the calling window, its text layer made to read as the page text, and written to
// the destination the user chose.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app_runtime/app.h"
#include "workspace/exports/export_file.h"

namespace summary_pdf {

inline constexpr size_t kMaxReadingTextBytes = 4'194'304;
inline constexpr std::chrono::seconds kPrintWait{60};
inline constexpr std::string_view kSummaryChanged = "This summary changed. Reopen it before exporting.";
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";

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

// Every failure is one before publication, with the texts of the export command.
workspace::ExportOutcome export_summary_pdf(app::App& app, const PdfExportRequest& request);

}  // namespace summary_pdf
