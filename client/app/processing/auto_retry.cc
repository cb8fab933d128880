/*
 * Decides from a memo's JSON whether an automatic attempt is due, clears its retry record and
 * settles whether a summary may follow. The due check only reads the memo and the time it is
 * given, while the other two can take the writer lock to reach the database.
 */
#include "processing/auto_retry.h"

#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_predicates.h"
#include "workspace_database/record_store.h"

namespace processing {

using core::json::Value;
using pipeline::json_lookup::at;

namespace {

// The view points into the string held by `v`, so it must not outlive that value. A missing id and
// an empty one compare equal.
std::string_view text_or_empty(const Value& v) { return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : ""; }

// A whole, non-zero number of seconds; fractions and other types count as absent.
std::optional<int64_t> whole_seconds(const Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Converted to int64_t, a larger value would come out negative and a far future time would look
  // long past.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const int64_t n = v.get<int64_t>();
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool auto_retry_due(const Value& memo, int64_t now) {
  const Value& record = at(memo, "/auto_retry");
  // A record left by another operation does not hold this one back. When both ids are missing they
  // match, and the checks below decide.
  if (text_or_empty(at(memo, "/auto_processing/operation_id")) != text_or_empty(at(record, "/operation_id")))
    return true;
  if (at(record, "/exhausted") == true) {
    // An exhausted record blocks for one hour: with failed_at 1000 the memo is due from 4600.
    // Without a usable failed_at it is due at once.
    if (auto failed = whole_seconds(at(record, "/failed_at"))) return now >= *failed + 3600;
    return true;
  }
  // Stored records read back unsigned; a signed count of the same value means the same.
  if (const Value& attempts = at(record, "/attempts");
      attempts.is_number_integer() && (attempts.is_number_unsigned() ? attempts.get<uint64_t>() > 2 : attempts.get<int64_t>() > 2))
    return false;
  // Reached with at most two counted attempts; a third blocks above even when next_at has passed.
  // With next_at 500, 499 is too early and 500 is due.
  if (auto next = whole_seconds(at(record, "/next_at"))) return now >= *next;
  return true;
}

core::Result<Value> reset_auto_retry(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                     const core::Clock& clock, const pipeline::ProcessingJournal& journal) {
  auto g = TRY(workspace_database::lock_writer_checked(writer));
  Value memo = TRY(workspace_database::load_record(g.connection(), "memo", memo_id));
  if (!at(memo, "/deleted_at").is_null()) return core::fail(std::string(kDeletedTrashPreserved));
  // The key is looked up first because operator[] would add it to a memo that has none.
  if (memo.is_object() && memo.contains("auto_retry") && !memo["auto_retry"].is_null()) memo["auto_retry"] = nullptr;
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(g.connection(), "memo", memo));
  g.release();
  pipeline::journal_processing(journal, memo);
  return memo;
}

core::Result<bool> resolve_auto_summary_permission(
    workspace_database::WorkspaceWriter& writer, const Value& memo, const Value& snapshot,
    const std::function<std::optional<bool>(std::string_view device_id)>& device_setting) {
  if (auto decided = pipeline::memo_auto_summary_permission(memo, snapshot, device_setting)) return *decided;
  // The stored preference as the user left it: absent or not a bool reads as unset.
  auto g = TRY(workspace_database::lock_writer_checked(writer));
  auto prefs = workspace_database::find_record(g.connection(), "preferences", "preferences");
  // A failed read is not reported: like a missing record it counts as unset, which permits the
  // summary.
  if (!prefs || !*prefs) return true;
  return at(**prefs, "/auto_summarize") != false;
}

}  // namespace processing
