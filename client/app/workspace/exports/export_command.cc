/*
 * Turns the page's export arguments into a request, runs it and translates the outcome into a null
 * value or an error text. PDF requests go to the `export_pdf` port; other formats run as
 * export_recording on the blocking pool while the caller waits. Both paths yield an ExportOutcome,
 * which is reported to the diagnostics in plain text and to the page as a message or, if its flags
 * ask for it, a classification code.
 */
#include "workspace/exports/export_command.h"

#include <utility>

#include "diagnostic_bridge/diagnostic_bridge.h"
#include "workspace/exports/recording_export.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;
using R = core::Result<Value>;
using Kind = ExportOutcome::Kind;

// A missing key and a value of another type give the same empty result, so callers cannot tell
// them apart.
std::optional<std::string> opt_text(const Value& v, const char* key) {
  if (auto s = core::json::as_string(member(v, key))) return std::string(*s);
  return std::nullopt;
}
// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag(const Value& v, const char* key) { return member(v, key) == true; }

// Follows cleanup wrappers down to the outcome of the export itself, so CleanupCompleted around
// Exists gives Exists. The reference points into `o` and is valid only as long as `o` lives.
const ExportOutcome& unwrapped(const ExportOutcome& o) {
  const ExportOutcome* at = &o;
  while ((at->kind == Kind::CleanupCompleted || at->kind == Kind::CleanupFailed) && at->inner) at = at->inner.get();
  return *at;
}

// The summary id wins over the format: a PDF with a summary id is a "summary", and one without is
// a "transcript".
std::string export_kind(const RecordingExportRequest& r) {
  if (r.summary_id) return "summary";
  if (r.format == "audio") return "audio";
  if (r.format == "mindmap.md") return "mindmap";
  return "transcript";
}

}  // namespace

std::string classify_export_failure(const ExportOutcome& outcome, bool classify_write_failure,
                                    bool classify_destination_conflict) {
  // Tested first, so a taken name gets its own code even when the page also asks for write
  // classification. Unwrapping matters because a conflict found at the final move arrives inside a
  // cleanup wrapper.
  if (classify_destination_conflict && unwrapped(outcome).kind == Kind::Exists)
    return "VESPERLYN_EXPORT_DESTINATION_EXISTS_V1";
  if (!classify_write_failure) return outcome.text();
  const std::string state = outcome.labels().publication_state;
  if (state == "published") return "VESPERLYN_EXPORT_PUBLISHED_V1";
  if (state == "unpublished_write") return "VESPERLYN_EXPORT_UNPUBLISHED_WRITE_V1";
  // This code and the last one carry the message after a colon; the published and
  // unpublished-write codes stand alone.
  if (state == "before_publication") return "VESPERLYN_EXPORT_BEFORE_PUBLISH_V1:" + outcome.text();
  return "VESPERLYN_EXPORT_OTHER_V1:" + outcome.text();
}

R voice_export(const ExportPorts& ports, const Value& a, const std::string& window) {
  RecordingExportRequest request;
  request.memo_id = opt_text(a, "id").value_or("");
  request.format = opt_text(a, "format").value_or("");
  request.destination = opt_text(a, "destination").value_or("");
  request.summary_id = opt_text(a, "summaryId");
  // A fraction or a string leaves the expected revision unset instead of failing the command.
  if (const Value& r = member(a, "expectedRevision"); r.is_number_unsigned() || r.is_number_integer())
    request.expected_revision = r.get<uint64_t>();
  request.include_sources = flag(a, "includeSources");
  request.locale = opt_text(a, "locale");
  if (const Value& r = member(a, "redaction"); !r.is_null()) request.redaction = r;
  if (const Value& t = member(a, "translation"); !t.is_null()) request.translation = t;
  request.omit_speaker_labels = flag(a, "omitTranscriptSpeakerLabels");

  const std::string kind = export_kind(request);
  // The diagnostics records are best effort: an export never fails because of them.
  const std::string operation_id = diagnostic_bridge::record_export_started(kind, request.format, request.memo_id);

  ExportOutcome outcome;
  if (request.format == "pdf") {
    PdfExportRequest pdf;
    pdf.window = window;
    pdf.memo_id = request.memo_id;
    pdf.summary_id = request.summary_id;
    pdf.expected_revision = request.expected_revision;
    pdf.destination = request.destination;
    pdf.include_sources = request.include_sources;
    // The PDF path learns only that a redaction or translation was requested, not its content.
    pdf.has_redaction = request.redaction.has_value();
    pdf.has_translation = request.translation.has_value();
    pdf.preparation_failed = flag(a, "pdfPreparationFailed");
    pdf.preparation_error = opt_text(a, "pdfPreparationError");
    pdf.reading_text = opt_text(a, "pdfReadingText");
    outcome = ports.export_pdf ? ports.export_pdf(pdf)
                               : ExportOutcome::failure(Kind::Unknown, "Export stopped unexpectedly");
  } else {
    if (!ports.workspace || !ports.blocking) return core::fail("Export stopped unexpectedly");
    auto ws = TRY(ports.workspace());
    // The job borrows `ws` and `request` by reference, so this function must not return before
    // wait() does. A job that yields no outcome becomes an Unknown failure.
    outcome = ports.blocking->submit([&] { return export_recording(*ws, request); }).wait().value_or(
        ExportOutcome::failure(Kind::Unknown, "Export stopped unexpectedly"));
  }
  if (outcome.ok()) {
    diagnostic_bridge::record_export_succeeded(kind, request.format, request.memo_id, operation_id);
    return Value();
  }
  const PublicationLabels labels = outcome.labels();
  diagnostic_bridge::record_export_failed(kind, request.format, request.memo_id, operation_id, outcome.text(),
                                          labels.publication_state, labels.cleanup_state);
  return core::fail(classify_export_failure(outcome, flag(a, "classifyExportWriteFailure"),
                                            flag(a, "classifyExportDestinationConflict")));
}

}  // namespace workspace
