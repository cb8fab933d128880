// Printing a window's page into a PDF file through WebKit's print operation and GTK's file
// printer, with no dialog.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/gtk/gtk_shell_impl.h"

namespace shell {

namespace {

// One print job: what the page's print operation reports until it has finished.
struct PrintJob {
  std::function<void(bool saved)> done;
  bool failed = false;
};

void on_print_failed(WebKitPrintOperation*, GError*, gpointer data) { static_cast<PrintJob*>(data)->failed = true; }

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(data));
  const bool saved = !job->failed;
  auto done = std::move(job->done);
  job.reset();
  g_object_unref(operation);
  // No exception may leave a GLib callback.
  try {
    if (done) done(saved);
  } catch (...) {
  }
}

}  // namespace

Status GtkWin::print_to_pdf(const PdfPrintSetup& setup, std::function<void(bool saved)> done) {
  TRY(alive());
  if (!view_) return core::fail("This window cannot print");
  gchar* uri = g_filename_to_uri(setup.file.c_str(), nullptr, nullptr);
  if (!uri) return core::fail("The print file has no usable path");

  GtkPrintSettings* settings = gtk_print_settings_new();
  // The file printer of GTK's print backends saves the job in the format and place asked for. It is
  // named in the desktop's language, from GTK's own catalogue: the English name finds no printer
  // on a desktop in another language.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPaperSize* paper =
      gtk_paper_size_new_custom("vesperlyn-export", "A4", setup.paper_width_pt, setup.paper_height_pt, GTK_UNIT_POINTS);
  gtk_print_settings_set_paper_size(settings, paper);
  GtkPageSetup* page = gtk_page_setup_new();
  gtk_page_setup_set_paper_size(page, paper);
  gtk_page_setup_set_left_margin(page, setup.margin_pt, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(page, setup.margin_pt, GTK_UNIT_POINTS);
  gtk_page_setup_set_top_margin(page, setup.margin_pt, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(page, setup.margin_pt, GTK_UNIT_POINTS);

  WebKitPrintOperation* operation = webkit_print_operation_new(view_);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, page);
  g_object_unref(page);
  gtk_paper_size_free(paper);
  g_object_unref(settings);

  auto* job = new PrintJob{std::move(done)};
  g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), job);
  webkit_print_operation_print(operation);
  return {};
}

}  // namespace shell
