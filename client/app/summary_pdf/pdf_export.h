#pragma once
// The PDF stage of a summary export: one export at a time, its private folder, and the
// completion of the print of the calling window's page into "document.pdf" (the print itself is
// the shell's, app_setup/pdf_print.h). The folder is shared by the
// export command, the main-thread print and the print's completion; the last of them to let go
// removes it and admits the next PDF export.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/oneshot.h"

namespace summary_pdf {

inline constexpr std::string_view kPdfBusyKey = "recording.export.pdfBusy";
inline constexpr std::string_view kPdfTimeoutKey = "recording.export.pdfTimeout";
inline constexpr std::string_view kPdfOriginalOnlyKey = "recording.export.pdfOriginalOnly";
inline constexpr std::string_view kPdfLayoutUnsupportedKey = "recording.export.pdfLayoutUnsupported";
inline constexpr std::string_view kDocumentName = "document.pdf";

// A4 with 18 mm margins, in points.
inline constexpr double kPaperWidthPt = 595.2756;
inline constexpr double kPaperHeightPt = 841.8898;
inline constexpr double kMarginPt = 51.0236;

// Takes the process-wide busy flag; false when a PDF export (or its print) still holds it.
bool try_begin_pdf_export();
bool pdf_export_busy();

class PdfExportDirectory {
 public:
  // A new "pdf-export-<uuid>" folder in `root`, made 0700 from the start, for the export that holds
  // the busy flag: the flag is cleared when the last share of the folder goes, also when making the
  // folder fails.
  static core::Result<std::shared_ptr<PdfExportDirectory>> create(const std::filesystem::path& root);
  ~PdfExportDirectory();
  PdfExportDirectory(const PdfExportDirectory&) = delete;
  PdfExportDirectory& operator=(const PdfExportDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path document() const { return path_ / kDocumentName; }

 private:
  explicit PdfExportDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Success (true), or the failure text of the print.
using PrintSender = core::OneShotSender<bool>;

// What one print job keeps alive until it has completed.
struct PrintCompletionContext {
  std::shared_ptr<PdfExportDirectory> directory;
  PrintSender result;
};

// The end of a print job: its success flag becomes the export's result (dropped when nobody
// waits any more), then the folder share and the context go.
void complete_print(std::unique_ptr<PrintCompletionContext> context, bool success);

}  // namespace summary_pdf
