/*
 * Runs one PDF export from request to published file, blocking the caller at each stage. Cheap
 * refusals and the revision check come first, so the busy flag and the folder are taken only for a
 * request that can print. The print then fills the folder's document, which is read into memory,
 * given a new text layer and handed to the workspace for writing. Pool tasks own copies of the
 * state and ids they use, and a failure at any stage ends the export with a message.
 */
#include "summary_pdf/pdf_export_command.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "summary_pdf/pdf_failed.h"
#include "summary_pdf/pdf_text_layer.h"
#include "workspace/tasks/route_tasks.h"

namespace summary_pdf {

namespace {

using workspace::ExportOutcome;

ExportOutcome failed(std::string_view message) {
  return ExportOutcome::failure(ExportOutcome::Kind::NotPublished, std::string(message));
}

// Turns the page's preparation code into a message key; no code, or one not listed here, gives the
// general failure.
std::string_view preparation_answer(const std::optional<std::string>& error) {
  if (!error) return kPdfFailedKey;
  if (*error == "source_changed") return kSummaryChanged;
  if (*error == "layout_unsupported") return kPdfLayoutUnsupportedKey;
  if (*error == "busy") return kPdfBusyKey;
  if (*error == "timeout") return kPdfTimeoutKey;
  return kPdfFailedKey;
}

// The printed file, when it has a plausible size and starts as a PDF does.
core::Result<std::string> read_printed(const std::filesystem::path& file) {
  std::error_code ec;
  // The size is checked before reading, so an oversized file is never loaded into memory.
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > kMaxPdfBytes) return std::unexpected(pdf_failed_error());
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::unexpected(pdf_failed_error());
  if (!bytes.starts_with("%PDF-")) return std::unexpected(pdf_failed_error());
  return bytes;
}

}  // namespace

ExportOutcome export_summary_pdf(const PdfExportPorts& ports, const PdfExportRequest& r) {
  if (r.include_sources || r.has_redaction || r.has_translation) return failed(kPdfOriginalOnlyKey);
  if (r.preparation_failed) return failed(preparation_answer(r.preparation_error));
  if (!r.summary_id) return failed(kPdfOriginalOnlyKey);
  if (!r.expected_revision) return failed(kSummaryChanged);

  if (!ports.workspace || !ports.blocking) return failed(kPdfFailedKey);
  auto ws = ports.workspace();
  if (!ws) return failed(ws.error().message);
  const std::shared_ptr<workspace::WorkspaceState> state = *ws;
  const std::string memo_id = r.memo_id, summary_id = *r.summary_id;
  const uint64_t expected = *r.expected_revision;

  core::BlockingPool& pool = *ports.blocking;
  auto checked = pool.submit([state, memo_id, summary_id, expected] {
                       return workspace::check_summary_revision(*state, memo_id, summary_id, expected);
                     }).wait();
  if (!checked) return failed(checked.error().message);

  // The limit counts bytes, not characters: a text of exactly 4,194,304 bytes still passes.
  if (!r.reading_text || r.reading_text->empty() || r.reading_text->size() > kMaxReadingTextBytes)
    return failed(kPdfFailedKey);
  PrintJob print = ports.printer ? ports.printer(r.window) : PrintJob();
  if (!print) return failed(kNotAWindow);

  // From here the flag must be given back on every path. The folder's destructor does that, and
  // `create` does it when it fails, so no return may come between these two calls.
  if (!try_begin_pdf_export()) return failed(kPdfBusyKey);
  auto created = PdfExportDirectory::create(state->data_dir());
  if (!created) return failed(kPdfFailedKey);
  std::shared_ptr<PdfExportDirectory> directory = std::move(*created);

  auto [sender, receiver] = core::make_oneshot<bool>();
  // The shares go with the task whatever happens to it; a task never run drops the sender, which
  // the wait below sees as a failed print.
  // The task hands its share on rather than keeping it until it is destroyed, so that only the print
  // and this call hold the folder.
  print(directory, std::move(sender));
  auto printed = receiver.wait(kPrintWait, ports.clock ? *ports.clock : core::real_clock());
  // On a timeout the print may still be running with its own share. Dropping ours then leaves the
  // folder in place and further exports busy until the print lets go.
  if (!printed) {
    directory.reset();
    if (printed.error().reason_code == "timeout") return failed(kPdfTimeoutKey);
    if (printed.error().reason_code == "reply_channel_closed") return failed(kPdfFailedKey);
    return failed(printed.error().message);
  }

  auto bytes = read_printed(directory->document());
  if (!bytes) return failed(kPdfFailedKey);
  const std::string reading_text = *r.reading_text;
  auto rewritten =
      pool.submit([pdf = std::move(*bytes), reading_text] { return rewrite_pdf_text_layer(pdf, reading_text); }).wait();
  // The bytes are in memory by now, so the folder can go and another export can start before this
  // one is written.
  directory.reset();
  if (!rewritten) {
    const std::string& m = rewritten.error().message;
    return failed(m == kPdfTextAmbiguousKey ? kPdfTextAmbiguousKey : kPdfFailedKey);
  }

  workspace::ExportFileRequest file{r.destination, std::move(*rewritten)};
  // The expected revision goes along again, because the summary may have changed during the print,
  // which can take up to 60 seconds.
  auto published = pool.submit([state, memo_id, summary_id, expected, file = std::move(file)] {
                         return workspace::export_summary_task(*state, memo_id, summary_id, expected, file);
                       }).wait();
  if (!published) return failed(published.error().message);
  return *published;
}

}  // namespace summary_pdf
