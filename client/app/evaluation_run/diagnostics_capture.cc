/*
 * Resolves the task a memo belongs to, asks for a preview, then exports a ZIP with the same
 * options plus the token from that preview. The SDK flush comes first: an empty flush_sdk skips
 * it, and one that returns false ends the capture.
 */
#include "evaluation_run/diagnostics_capture.h"

namespace evaluation {

using core::json::Value;

core::Result<Value> capture_task_diagnostics(const DiagnosticsCapturePort& port, const std::filesystem::path& dir,
                                             std::string_view label, const Value& source, bool redact_personal,
                                             bool recording_scope) {
  if (port.flush_sdk && !port.flush_sdk(std::chrono::seconds(2)))
    return core::fail("Evaluation diagnostic flush timed out");
  // A recording-scoped capture uses the memo's own id. Otherwise a string generation.id wins, and
  // processing_log_lineage.task_id is read only when there is none.
  Value task_id;
  if (recording_scope) {
    task_id = core::json::member(source, "id");
  } else if (const Value& generation = core::json::member(core::json::member(source, "generation"), "id");
             generation.is_string()) {
    task_id = generation;
  } else {
    task_id = core::json::member(core::json::member(source, "processing_log_lineage"), "task_id");
  }
  if (!task_id.is_string()) return core::fail("Evaluation task lineage is unavailable");

  const Value options{{"include_media", false}, {"redact_personal", redact_personal}, {"scope", "task"}, {"task_id", task_id}};
  Value preview = TRY(port.preview(options));
  // The token goes into a copy, so the returned options are the ones the preview saw.
  Value with_token = options;
  with_token["preview_token"] = core::json::member(preview, "preview_token");
  const std::filesystem::path zip = dir / ("diagnostics-" + std::string(label) + ".zip");
  Value exported = TRY(port.export_zip(with_token, zip.string()));
  return Value{{"export", std::move(exported)},
               {"options", options},
               {"preview", std::move(preview)},
               {"recording_scope", recording_scope}};
}

}  // namespace evaluation
