/*
 * Starts the print of a window's page into the export's folder and makes sure the waiting export
 * gets an answer on each failure path.
 */
#include "app_setup/pdf_print.h"

#include "summary_pdf/pdf_failed.h"

namespace app_setup {

void print_to_pdf(shell::Shell& shell, shell::Window& window, std::shared_ptr<summary_pdf::PdfExportDirectory> directory,
                  summary_pdf::PrintSender result) {
  if (result.receiver_gone()) return;
  if (!shell.on_main_thread()) {
    // Lets go of the folder before answering, so the receiver does not resume while this call
    // still holds it.
    directory.reset();
    result.send(std::unexpected(summary_pdf::pdf_failed_error()));
    return;
  }
  shell::PdfPrintSetup setup;
  // Read now, because `directory` is moved into the context below.
  setup.file = directory->document();
  setup.paper_width_pt = summary_pdf::kPaperWidthPt;
  setup.paper_height_pt = summary_pdf::kPaperHeightPt;
  setup.margin_pt = summary_pdf::kMarginPt;
  // std::function must be copyable; the completion takes the context out exactly once.
  auto context = std::make_shared<std::unique_ptr<summary_pdf::PrintCompletionContext>>(
      std::make_unique<summary_pdf::PrintCompletionContext>(
          summary_pdf::PrintCompletionContext{std::move(directory), std::move(result)}));
  auto started =
      window.print_to_pdf(setup, [context](bool saved) { summary_pdf::complete_print(std::move(*context), saved); });
  // A print that did not start is completed here as not saved; otherwise the export would go on
  // waiting.
  if (!started) summary_pdf::complete_print(std::move(*context), false);
}

}  // namespace app_setup
