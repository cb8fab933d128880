#include "commands/copy_text.h"

#include <chrono>

#include "core/journal.h"
#include "core/uuid.h"

namespace commands {

core::Status copy_text_to_clipboard(app::App& app, const std::string& text, bool is_summary,
                                    std::string_view memo_id) {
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
  fields["elapsed_ms"] = static_cast<uint64_t>(elapsed.count());
  fields["outcome"] = copied ? "copied" : "failed";
  if (!copied) fields["reason_code"] = "clipboard_write_failed";
  runtime_journal::record("export", "clipboard_write", fields);

  app::CallArgs result;
  result.values = app::Json{{"result_type", kind}, {"action", "copy"}, {"success", copied}};
  (void)app.services.call("analytics::record_result", app, result);

  if (!copied) return core::fail("clipboard_write_failed");
  return {};
}

}  // namespace commands
