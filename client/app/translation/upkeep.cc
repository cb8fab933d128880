/*
 * Keeps stored translation records in step with their memo. sync_memo_translations loads the
 * memo's records and either parks unfinished ones, when the memo is in the Trash, or revives
 * parked ones and marks outdated ones stale. adopt_refined_translations replaces stored records
 * with refined ones and keeps the replaced version inside the new one. A source hash ties a record
 * to a transcript, and a fresh job token is set when a record is revived, marked stale or
 * replaced.
 */
#include "translation/upkeep.h"

#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation {

using core::json::member;
using core::json::Value;

namespace {

bool unfinished(const Value& record) {
  const Value& status = member(record, "status");
  return status == "stale" || status == "pending" || status == "running";
}

}  // namespace

core::Status sync_memo_translations(storage::Connection& conn, const Value& memo, const ResumeJob& resume) {
  auto memo_id = core::json::as_string(member(memo, "id"));
  if (!memo_id) return {};
  const std::string id(*memo_id);
  std::vector<Value> records = TRY(list_memo_translations(conn, id));
  auto queue = [&](const Value& record) {
    if (resume) resume(id, core::json::as_string(member(record, "id")).value_or(""));
  };

  if (in_trash(memo)) {
    for (Value& record : records) {
      if (!unfinished(record)) continue;
      // A parked record is stored as failed; resume_on_restore is what tells it apart from a real
      // failure, which a restore alone does not revive.
      record["status"] = "failed";
      record["resume_on_restore"] = true;
      record["error"] = std::string(kTrashedTranslation);
      TRY(workspace_database::save_record(conn, kRecordKind, record));
    }
    return {};
  }

  // Without a hash the loop still revives parked records, but marks none stale.
  const auto hash = transcript_source_hash(memo);
  for (Value& record : records) {
    const bool edited = member(record, "user_edited") == true;
    if (member(record, "resume_on_restore") == true) {
      record["resume_on_restore"] = false;
      // A record edited by hand is flagged for manual review and is not queued; the others go
      // straight back to pending.
      record["status"] = edited ? "stale" : "pending";
      if (edited) record["manual_review_required"] = true;
      record["error"] = "";
      record["job_token"] = new_job_token();
      record.erase("work_checkpoint");
      TRY(workspace_database::save_record(conn, kRecordKind, record));
      if (!edited) queue(record);
    }
    // A record revived above also passes through here: if the transcript changed as well, it is
    // saved again as stale under another token, and the second queueing is dropped as a duplicate.
    if (!hash) continue;
    // Compares the hash last asked for, not the one last translated, so saving the memo again with
    // the same transcript does not restart work in progress.
    if (member(record, "requested_source_hash") == *hash) continue;
    record["requested_source_hash"] = *hash;
    record["status"] = "stale";
    record["error"] = "";
    record.erase("work_checkpoint");
    record["job_token"] = new_job_token();
    if (edited) {
      record["manual_review_required"] = true;
      record["error"] = std::string(kEditedSourceChanged);
    }
    TRY(workspace_database::save_record(conn, kRecordKind, record));
    if (!edited) queue(record);
  }
  return {};
}

core::Status adopt_refined_translations(storage::Connection& conn, const Value& memo, const std::vector<Value>& refined) {
  if (refined.empty()) return {};
  Value source = TRY(transcript_translation_source(memo));
  const std::string hash = content_hash_without_revision(source);
  for (Value r : refined) {
    Value stored = TRY(workspace_database::load_record(
        conn, kRecordKind, core::json::as_string(member(r, "id")).value_or("")));
    if (member(stored, "job_token") != member(r, "job_token")) return core::fail(std::string(kEditedDuringRefinement));
    Value prev = stored;
    // Drops the older copy so that history stays one level deep instead of nesting with each
    // refinement.
    prev.erase("previous");
    prev.erase("work_checkpoint");
    prev["status"] = "ready";
    // The kept copy counts as current for the transcript it was made from, not for a newer one
    // requested since.
    prev["requested_source_hash"] = member(stored, "source_hash");
    prev["error"] = "";
    r["previous"] = std::move(prev);
    r["source_hash"] = hash;
    r["requested_source_hash"] = hash;
    r["source_snapshot"] = source;
    r["source_revision"] = member(memo, "revision");
    // Counts on from the stored record, not from the revision the refined copy carries.
    r["revision"] = next_revision(member(stored, "revision"));
    r["job_token"] = new_job_token();
    r["error"] = "";
    TRY(workspace_database::save_record(conn, kRecordKind, r));
  }
  return {};
}

}  // namespace translation
