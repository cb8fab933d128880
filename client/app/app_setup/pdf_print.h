#pragma once
// The print of a window's page into a PDF export's folder, through the desktop shell.
#include <memory>

#include "shell/shell.h"
#include "summary_pdf/pdf_export.h"

namespace app_setup {

// On the main thread: prints `window`'s page into the folder's "document.pdf" and answers through
// `result` when the job has ended. Nothing is printed when the export stopped waiting.
void print_to_pdf(shell::Shell& shell, shell::Window& window, std::shared_ptr<summary_pdf::PdfExportDirectory> directory,
                  summary_pdf::PrintSender result);

}  // namespace app_setup
