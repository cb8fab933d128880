/*
 * Turns the final state of a live translation into the stored "auto" translation record of the
 * memo. It leaves early when live translation was not enabled or the user edited the record, and
 * stores a bare pending record when there are no phrases. Otherwise it hashes the memo's
 * transcript and a transcript rebuilt from the live phrases, picks the segments to store, and
 * derives the status from completeness, phrase states and whether the hashes agree.
 */
#include "live_translation/draft_adoption.h"

#include "core/journal.h"
#include "translation/live_phrases.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace live_translation {

using core::json::member;
using core::json::Value;

core::Status adopt_live_draft(storage::Connection& conn, const Value& memo, const Value& live_state) {
  const Value& document = member(live_state, "translation");
  if (member(document, "enabled") != true) return {};
  // A missing or malformed segment list counts as empty, which leads to the pending record below
  // rather than to an error.
  const Value phrases = member(document, "segments").is_array() ? member(document, "segments") : Value::array();
  auto memo_id = core::json::as_string(member(memo, "id"));
  if (!memo_id) return core::fail(std::string(kRecordingIdRequired));
  const std::string id = translation::translation_record_id(*memo_id, "auto");
  auto existing = workspace_database::load_record(conn, translation::kRecordKind, id);
  // Checked before anything is built, because the save further down reuses this id and would
  // replace the user's text.
  if (existing && member(*existing, "user_edited") == true) return {};

  Value record = translation::new_translation_record(id, *memo_id, "auto");
  record["requested_model"] = member(document, "model");
  record["context_tokens"] = translation::kContextTokens;
  record["job_token"] = translation::new_job_token();
  record["origin"] = "live-draft";
  // With no phrases there is no source to hash, so the source fields are null and the status asks
  // for a translation still to be made.
  if (phrases.empty()) {
    record["source_hash"] = nullptr;
    record["requested_source_hash"] = nullptr;
    record["source_snapshot"] = nullptr;
    record["status"] = "pending";
    record["error"] = "";
    return workspace_database::save_record(conn, translation::kRecordKind, record);
  }

  const Value memo_source = TRY(translation::transcript_translation_source(memo));
  const std::string memo_hash = translation::content_hash_without_revision(memo_source);
  Value live_memo = memo;
  // The copy keeps the memo's other fields, so the two sources differ through their segments
  // alone.
  live_memo["segments"] = Value::array();
  for (size_t i = 0; i < phrases.size(); ++i)
    live_memo["segments"].push_back(translation::live_phrase_segment(phrases[i], i, true));
  const Value live_source = TRY(translation::transcript_translation_source(live_memo));
  const std::string live_hash = translation::content_hash_without_revision(live_source);

  Value segments = Value::array();
  std::string source_hash;
  Value snapshot;
  // When the phrases can be matched to the memo's own segments, the record is tied to the memo's
  // source; otherwise it keeps the live phrases, renumbered from 0, with the live source.
  if (auto matched = translation::live_bilingual_segments(memo, live_state, phrases)) {
    for (auto& s : *matched) segments.push_back(std::move(s));
    source_hash = memo_hash;
    snapshot = memo_source;
  } else {
    for (size_t i = 0; i < phrases.size(); ++i) {
      Value s = phrases[i];
      s["id"] = std::to_string(i);
      s["source_id"] = i;
      s["source_revision"] = member(memo, "revision");
      segments.push_back(std::move(s));
    }
    source_hash = live_hash;
    snapshot = live_source;
  }
  bool all_ready = true;
  // One phrase that is not ready, such as 1 of 5 failed, turns a complete draft into "failed"; an
  // incomplete draft stays "pending" either way.
  for (const Value& p : phrases) all_ready = all_ready && member(p, "status") == "ready";
  const bool complete = member(document, "complete") == true;
  const std::string status =
      complete && all_ready && source_hash == memo_hash ? "ready" : complete ? "failed" : "pending";

  std::string text;
  Value model = "";
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += core::json::as_string(member(phrases[i], "text")).value_or("");
    // The first phrase that names a model supplies the model for the whole record.
    if (model == "" && member(phrases[i], "model").is_string()) model = member(phrases[i], "model");
  }
  record["revision"] = 1;
  record["source_hash"] = source_hash;
  record["requested_source_hash"] = memo_hash;
  record["source_revision"] = member(memo, "revision");
  record["source_snapshot"] = snapshot;
  record["segments"] = segments;
  record["text"] = text;
  record["model"] = model;
  record["status"] = status;
  record["error"] = member(document, "error").is_string() ? member(document, "error") : Value("");
  auto saved = workspace_database::save_record(conn, translation::kRecordKind, record);
  runtime_journal::record("recording.live", "translation_adoption_returned",
                          {{"memo_id", *memo_id},
                           {"status", status},
                           {"segment_count", segments.size()},
                           {"run_returned", true},
                           {"outcome", saved ? "ok" : "error"}});
  return saved;
}

}  // namespace live_translation
