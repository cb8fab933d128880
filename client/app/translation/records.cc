/*
 * Keeps one translation record per memo and target by deriving the record id from both, so a
 * repeated request finds the same row. A request compares the hash of the current transcript with
 * the hashes in the stored record, then reuses the record or resets it to pending under a new job
 * token. An edit is accepted only on a ready record whose source hash still matches, and it raises
 * the revision. Listing restores the separately stored appended items and serves the memo views,
 * the deletion and the refinement alike.
 */
#include "translation/records.h"

#include <algorithm>

#include "core/uuid.h"
#include "translation/checkpoint.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation {

using core::json::member;
using core::json::Value;

namespace {

// Scans left to right and never rescans what it inserted, so replacing "a" with "aa" ends, and
// "aaa" with "aa" replaced by "b" gives "ba". `find` must not be empty: an empty one matches at
// `from` without advancing it, and the loop would not end. edit_translation rejects that case
// first.
std::string replace_all(std::string_view text, std::string_view find, std::string_view replacement) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(find, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + find.size();
  }
  out.append(text.substr(from));
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The same memo and target always give the same id, which is how a request finds its earlier
// record. "auto" is hashed as written, not as the language it resolves to, so "auto" and "en" are
// two separate records.
std::string translation_record_id(std::string_view memo_id, std::string_view target) {
  return "translation:" +
         json_sha256_hex(Value::array({std::string(memo_id), "transcript", "", std::string(target)}));
}

// Carries no status; the request sets one before it saves the record.
Value new_translation_record(std::string_view id, std::string_view memo_id, std::string_view target) {
  return Value{{"id", std::string(id)},
               {"memo_id", std::string(memo_id)},
               {"object", "transcript"},
               {"target_language", std::string(target)},
               {"revision", 0},
               {"segments", Value::array()},
               {"text", ""}};
}

std::string preferred_translation_model(const ModelInstalled& installed) {
  for (std::string_view model : kPreferredModels)
    if (installed && installed(model)) return std::string(model);
  // Returned even if `installed` did not confirm it, so a caller always gets a model name but not
  // proof that the model is present.
  return std::string(kFallbackModel);
}

core::Result<std::vector<Value>> list_memo_translations(storage::Connection& conn, std::string_view memo_id) {
  std::vector<Value> out;
  // The partial index on memo_id covers the valid rows; a damaged one is not listed.
  auto stmt = TRY(conn.prepare_cached(
      "SELECT payload FROM records WHERE kind='translation' AND json_valid(payload) "
      "AND json_extract(payload, '$.memo_id')=?1 ORDER BY rowid DESC"));
  TRY(stmt.bind_text(1, memo_id));
  while (TRY(stmt.step())) {
    auto payload = core::json::parse(stmt.text_view(0));
    // A payload that passed SQLite's JSON test but that this parser refuses is skipped instead of
    // failing the whole listing.
    if (!payload) continue;
    if (member(*payload, "memo_id") != std::string(memo_id)) continue;
    out.push_back(std::move(*payload));
  }
  // Whole, as every read of a record gives it: a running job's checkpoint grows by rows of its own.
  for (Value& record : out) {
    // Copied into a string of its own because the record is moved away in the next call.
    const std::string id(core::json::as_string(member(record, "id")).value_or(""));
    record = TRY(workspace_database::with_appended_items(conn, std::move(record), id));
  }
  return out;
}

namespace {
void add_artifact(Value& artifacts, const std::optional<std::string>& source_hash, Value record) {
  auto rid = core::json::as_string(member(record, "id"));
  if (!rid) return;
  const std::string key(*rid);
  // The first record of an id wins; since list_memo_translations gives the newest row first, that
  // is the newest one.
  if (artifacts.contains(key)) return;
  artifacts[key] = annotate_translation_freshness(source_hash, std::move(record));
}
}  // namespace

Value artifact_summaries(const std::vector<Value>& records, const std::optional<std::string>& source_hash) {
  Value artifacts = Value::object();
  for (const Value& record : records) add_artifact(artifacts, source_hash, record);
  return artifacts;
}

void attach_translation_artifacts(storage::Connection& conn, Value& memo) {
  auto id = core::json::as_string(member(memo, "id"));
  if (!id) return;
  auto records = list_memo_translations(conn, *id);
  if (!records) return;
  // Computed once from the memo and shared by all its records, so each is judged against the same
  // transcript state.
  const auto hash = transcript_source_hash(memo);
  Value artifacts = Value::object();
  for (Value& record : *records) add_artifact(artifacts, hash, std::move(record));
  memo["translation_artifacts"] = std::move(artifacts);
}

// Checkpoint segments and appended items are stored apart from the record and keyed by its id, so
// they are removed along with it. No transaction is opened here: after a failure, the deletions
// already made are undone only if the caller has one open.
core::Status delete_memo_translations(storage::Connection& conn, std::string_view memo_id) {
  auto records = TRY(list_memo_translations(conn, memo_id));
  auto stmt = TRY(conn.prepare_cached("DELETE FROM records WHERE kind='translation' AND id=?1"));
  for (const Value& record : records) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets it first.
    stmt.reset();
    const std::string id(core::json::as_string(member(record, "id")).value_or(""));
    TRY(stmt.bind_text(1, id));
    TRY(stmt.execute());
    TRY(clear_checkpoint_segments(conn, id));
    TRY(workspace_database::drop_appended_items(conn, id));
  }
  return {};
}

core::Result<std::optional<std::string>> parse_expected_source_hash(const Value& body) {
  const Value& v = member(body, "expected_source_hash");
  // Null means the caller states no expectation, and check_expected_source_hash then accepts
  // whatever the current hash is. Other non-string values are errors.
  if (v.is_null()) return std::optional<std::string>();
  auto text = core::json::as_string(v);
  if (!text || text->size() != 64 || !std::all_of(text->begin(), text->end(), is_hex_digit))
    return core::fail(std::string(kExpectedHashForm));
  return std::optional<std::string>(std::string(*text));
}

core::Status check_expected_source_hash(const std::string& current, const std::optional<std::string>& expected) {
  if (expected && *expected != current) return core::fail(std::string(kSourceChangedReopen));
  return {};
}

// Examples: 0 gives 1, 7 gives 8, while -3, the text "4" and null give 1. Both integer kinds are
// tested because parsed non-negative numbers are held as unsigned, whereas the 0 set by
// new_translation_record is signed.
int64_t next_revision(const Value& stored) {
  if (stored.is_number_unsigned()) return static_cast<int64_t>(stored.get<uint64_t>()) + 1;
  if (stored.is_number_integer() && stored.get<int64_t>() >= 0) return stored.get<int64_t>() + 1;
  return 1;
}

// A `deleted_at` that is present but null counts as not deleted. The contains test must come
// first, since indexing a const object with a missing key is undefined.
bool in_trash(const Value& memo) { return memo.is_object() && memo.contains("deleted_at") && !memo["deleted_at"].is_null(); }

std::string new_job_token() { return core::Uuid::v4().to_string(); }

core::Result<RequestOutcome> request_transcript_translation(storage::Connection& conn, std::string_view memo_id,
                                                            const Value& body, const std::string& preferred_model) {
  const Value& object = member(body, "object");
  if (object.is_string() && object != "transcript") return core::fail(std::string(kOnlyTranscript));
  const Value& target_value = member(body, "target_language");
  // A missing or non-string target falls back to "auto", but an unsupported string is refused
  // below.
  const std::string target = target_value.is_string() ? target_value.get<std::string>() : "auto";
  if (target != "zh" && target != "en" && target != "auto") return core::fail("This language pair is not available");

  Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  if (in_trash(memo)) return core::fail(std::string(kRecordingInTrash));
  Value source = TRY(transcript_translation_source(memo));
  const std::string hash = content_hash_without_revision(source);
  const auto expected = TRY(parse_expected_source_hash(body));
  // Checked before the record is loaded or changed, so a request based on an outdated transcript
  // leaves the stored translation alone.
  TRY(check_expected_source_hash(hash, expected));

  const std::string id = translation_record_id(memo_id, target);
  auto loaded = workspace_database::load_record(conn, kRecordKind, id);
  if (loaded) {
    const Value& status = member(*loaded, "status");
    // Already translated from this exact transcript: nothing is saved or queued, and user edits in
    // the record survive the request.
    if (status == "ready" && member(*loaded, "source_hash") == hash)
      return RequestOutcome{translation_record_view(memo, *loaded), false};
    // The same work is already requested, so the record keeps its job token and a running job
    // keeps its claim; the caller is still told to queue.
    if ((status == "pending" || status == "running") && member(*loaded, "requested_source_hash") == hash)
      return RequestOutcome{translation_record_view(memo, *loaded), true};
  }
  Value record = loaded ? std::move(*loaded) : new_translation_record(id, memo_id, target);
  // Resetting an existing record replaces only the job fields below. Its segments, text, revision
  // and `source_hash` stay, so the previous translation remains in the record while the new one is
  // pending.
  record.erase("work_checkpoint");
  record["manual_review_required"] = false;
  record["requested_model"] = preferred_model;
  record["context_tokens"] = kContextTokens;
  record["status"] = "pending";
  record["error"] = "";
  record["requested_source_hash"] = hash;
  record["job_token"] = new_job_token();
  TRY(workspace_database::save_record(conn, kRecordKind, record));
  return RequestOutcome{translation_record_view(memo, std::move(record)), true};
}

core::Result<Value> edit_translation(storage::Connection& conn, std::string_view memo_id,
                                     std::string_view translation_id, const Value& body) {
  Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  Value record = TRY(workspace_database::load_record(conn, kRecordKind, translation_id));
  // Guards against overwriting newer work: an edit made against revision 3 is refused once the
  // record is at revision 4, as is one on a record of another memo or one that is not ready.
  if (member(record, "memo_id") != std::string(memo_id) || member(record, "status") != "ready" ||
      member(body, "expected_revision") != member(record, "revision"))
    return core::fail(std::string(kTranslationChanged));
  Value source = TRY(transcript_translation_source(memo));
  if (member(record, "source_hash") != content_hash_without_revision(source))
    return core::fail(std::string(kSourceChangedEdit));
  auto find = core::json::as_string(member(body, "find"));
  if (!find || find->empty()) return core::fail(std::string(kEnterFind));
  // A missing replacement is the empty string, so the matches are deleted.
  const std::string replacement(core::json::as_string(member(body, "replace")).value_or(""));

  std::string text;
  Value& segments = record["segments"];
  if (!segments.is_array()) segments = Value::array();
  for (size_t i = 0; i < segments.size(); ++i) {
    Value& segment = segments[i];
    auto old = core::json::as_string(member(segment, "text"));
    const std::string replaced = old ? replace_all(*old, *find, replacement) : std::string();
    if (segment.is_object()) segment["text"] = replaced;
    // The separator is added for each segment after the first, even one with empty text, so the
    // joined text keeps one slot per segment.
    if (i > 0) text += "\n\n";
    text += replaced;
  }
  // The full text is rebuilt from the segments, so the two always agree, and a phrase that spans
  // two segments is not matched. A search that finds nothing still saves and raises the revision.
  record["text"] = text;
  record["revision"] = next_revision(member(record, "revision"));
  // The new token makes a refinement computed from the earlier record lose its claim, so it cannot
  // replace this edit.
  record["job_token"] = new_job_token();
  record["user_edited"] = true;
  TRY(workspace_database::save_record(conn, kRecordKind, record));
  return record;
}

}  // namespace translation
