/*
 * Polls the database until a translation matches the memo's current transcript, fails for it, or
 * the time limit passes. Each round takes the writer, reloads memo and record and computes the
 * source hash afresh, so a transcript edited during the wait moves the target.
 */
#include "translation/wait.h"

#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation {

using core::json::member;
using core::json::Value;

core::Result<Value> wait_for_ready_translation(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                               std::string_view translation_id,
                                               const std::optional<std::string>& expected_hash,
                                               const core::Clock& clock) {
  // Monotonic time, so a change of the system clock neither shortens nor extends the wait.
  const auto started = clock.mono_now();
  while (true) {
    {
      auto held = TRY(workspace_database::lock_writer_checked(writer));
      storage::Connection& conn = held.connection();
      Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
      if (in_trash(memo)) return core::fail(std::string(kRecordingInTrash));
      Value record = TRY(workspace_database::load_record(conn, kRecordKind, translation_id));
      Value source = TRY(transcript_translation_source(memo));
      const std::string hash = content_hash_without_revision(source);
      TRY(check_expected_source_hash(hash, expected_hash));
      const Value& status = member(record, "status");
      // Ready alone is not enough: the record may still hold the translation of an earlier
      // transcript.
      if (status == "ready" && member(record, "source_hash") == hash) return translation_record_view(memo, record);
      // A failure for an older transcript does not end the wait.
      if (status == "failed" && member(record, "requested_source_hash") == hash) {
        auto error = core::json::as_string(member(record, "error"));
        return core::fail(error ? std::string(*error) : std::string("Translation failed"));
      }
    }
    // Checked after the poll, so the record is examined at least once.
    if (clock.mono_now() - started > kReadyWaitLimit) return core::fail(std::string(kStillUpdating));
    clock.sleep_for(kReadyPoll);
  }
}

}  // namespace translation
