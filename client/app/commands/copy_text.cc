/*
 * Writes a text to the clipboard between two journal records, then reports the outcome to the
 * counting callback. The records carry the size of the text, not the text.
 */
#include "commands/copy_text.h"

#include <chrono>

#include "analytics/analytics.h"
#include "core/journal.h"
#include "core/uuid.h"

namespace commands {

RecordCopyResult program_copy_result() {
  return [](std::string_view result_type, bool success) {
    // The instance is looked up at each count, so a callback made before analytics start still
    // works later.
    if (auto state = analytics::instance()) state->record_result(result_type, "copy", success, std::nullopt);
  };
}

core::Status copy_text_to_clipboard(app::App& app, const std::string& text, bool is_summary,
                                    std::string_view memo_id, const RecordCopyResult& record) {
  const auto start = app.clock->mono_now();
  const char* kind = is_summary ? "summary" : "transcript";
  app::Json fields{{"operation_id", core::new_uuid_v4()},
                   {"kind", kind},
                   {"stage", "native"},
                   {"bytes", text.size()},
                   {"outcome", "started"}};
  if (auto id = core::canonical_uuid(memo_id)) fields["memo_id"] = *id;
  runtime_journal::record("export", "clipboard_write", fields);

  const bool copied = app.shell.clipboard_write_text(text).has_value();

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock->mono_now() - start);
  // The same fields object is reused, so both records share one operation_id and the second
  // replaces only the outcome.
  fields["elapsed_ms"] = static_cast<uint64_t>(elapsed.count());
  fields["outcome"] = copied ? "copied" : "failed";
  if (!copied) fields["reason_code"] = "clipboard_write_failed";
  runtime_journal::record("export", "clipboard_write", fields);

  // Runs before the failure return so that refused copies are counted too; an empty callback skips
  // the count.
  if (record) record(kind, copied);

  if (!copied) return core::fail("clipboard_write_failed");
  return {};
}

}  // namespace commands
