/*
 * Reads and updates single memos through the `memo_meta` table, mostly inside SQLite, so that
 * bodies stay unread. The fixed views and the field loader have `json_object` or
 * `json_group_object` build a small JSON text, which is then parsed. The narrow writers change
 * `meta_json` in place with `json_set` and judge success, where they check it, by the number of
 * rows changed. Changes that need logic go through `update_memo_meta`, which parses the meta part,
 * runs a patch and then either rewrites that part alone or merges in the stored body and saves the
 * whole memo. Recovery after an interruption is one such patch.
 */
#include "workspace_database/memo_projections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/time.h"
#include "workspace_database/auto_processing_state.h"
#include "workspace_database/memo_store.h"

namespace storage {
namespace {

// Asking `load_memo_meta_fields` for one of these sets `needs_full_memo`. The set is `kColdFields`
// plus `speaker_names`.
constexpr std::array<std::string_view, 11> kHeavyNames = {
    "result", "summary", "mindmap", "segments", "recording", "provenance", "translations",
    "speaker_names", "transcript_spans", "processing_request", "speaker_attribution_history"};

// Members that `split_memo` stores wholly or partly in the body. `memo_save_worker_fields` refuses
// them, because writing one into `meta_json` alone would leave the two parts disagreeing.
constexpr std::array<std::string_view, 10> kColdFields = {
    "result", "summary", "mindmap", "segments", "recording", "provenance", "translations",
    "transcript_spans", "processing_request", "speaker_attribution_history"};

bool contains(std::span<const std::string_view> set, std::string_view name) {
  return std::ranges::find(set, name) != set.end();
}

// One row, one json_object column, parsed.
core::Result<Value> load_view(Connection& conn, std::string_view sql, std::string_view id) {
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_text(1, id));
  // No row means that the view's WHERE clause rejected the memo, so a purging memo, and in some
  // views a trashed one, is reported the same way as an unknown id.
  if (!TRY(stmt.step())) return core::fail(std::string(kRecordNotFound));
  return parse_stored_json(stmt.text_view(0));
}

// `->` yields JSON, so values nest as they are instead of being quoted as text. A missing path
// yields NULL and becomes a null member, so readers cannot tell missing from null. The ASR profile
// comes from its column because `provenance` is kept in the body.
constexpr std::string_view kProcessingView =
    "SELECT json_object("
    "'id', meta_json -> '$.id', "
    "'status', meta_json -> '$.status', "
    "'deleted_at', meta_json -> '$.deleted_at', "
    "'duration', meta_json -> '$.duration', "
    "'recorder_device_id', meta_json -> '$.recorder_device_id', "
    "'recorder_transcription_state', meta_json -> '$.recorder_transcription_state', "
    "'recorder_summary_state', meta_json -> '$.recorder_summary_state', "
    "'error', meta_json -> '$.error', "
    "'generation', json_object('id', meta_json -> '$.generation.id', "
    "'log_attempt_id', meta_json -> '$.generation.log_attempt_id', "
    "'needs_asr', meta_json -> '$.generation.needs_asr', "
    "'started_at', meta_json -> '$.generation.started_at'), "
    "'provenance', json_object('asr', json_object('profile', asr_profile)), "
    "'speaker_diarization', json_object('state', meta_json -> '$.speaker_diarization.state'), "
    "'auto_processing', json_object('summary', meta_json -> '$.auto_processing.summary'), "
    "'processing_progress', meta_json -> '$.processing_progress') "
    "FROM memo_meta WHERE id = ?1 AND purging IS NOT 1";

// Of `recording` only its presence as an object is told: `{}` or null. The outer `json()` is
// needed because CASE gives plain text, which `json_object` would otherwise store as the string
// "{}".
constexpr std::string_view kFolderView =
    "SELECT json_object("
    "'id', meta_json -> '$.id', "
    "'folder_id', meta_json -> '$.folder_id', "
    "'title', meta_json -> '$.title', "
    "'revision', meta_json -> '$.revision', "
    "'deleted_at', meta_json -> '$.deleted_at', "
    "'asr_complete', meta_json -> '$.asr_complete', "
    "'generation', json_object('id', meta_json -> '$.generation.id', "
    "'phase', meta_json -> '$.generation.phase', "
    "'transcription_requested', meta_json -> '$.generation.transcription_requested'), "
    "'speaker_diarization', json_object('state', meta_json -> '$.speaker_diarization.state'), "
    "'auto_processing', json_object('summary', meta_json -> '$.auto_processing.summary'), "
    "'transcription_stage_success', json_object('attempt_id', meta_json -> '$.transcription_stage_success.attempt_id'), "
    "'recording', json(CASE json_type(meta_json, '$.recording') WHEN 'object' THEN '{}' ELSE 'null' END)) "
    "FROM memo_meta WHERE id = ?1 AND purging IS NOT 1";

// The WHERE clause admits only memos with no `deleted_at`, so that member can be a constant NULL.
// `id` is the row's key, not the member inside the meta part.
constexpr std::string_view kGenerationView =
    "SELECT json_object("
    "'id', id, "
    "'title', meta_json -> '$.title', "
    "'status', meta_json -> '$.status', "
    "'created_at', meta_json -> '$.created_at', "
    "'updated_at', meta_json -> '$.updated_at', "
    "'deleted_at', NULL, "
    "'generation', json_object('id', meta_json -> '$.generation.id', "
    "'log_attempt_id', meta_json -> '$.generation.log_attempt_id', "
    "'processing_stages', meta_json -> '$.generation.processing_stages', "
    "'started_at', meta_json -> '$.generation.started_at'), "
    "'processing_progress', meta_json -> '$.processing_progress') "
    "FROM memo_meta WHERE id = ?1 AND purging IS NOT 1 AND deleted_at IS NULL";

// Trashed memos are not found by this view. `segment_count` is read from its projected column,
// since the segments themselves are not in `meta_json`.
constexpr std::string_view kSourceView =
    "SELECT json_object("
    "'id', meta_json -> '$.id', "
    "'source_path', meta_json -> '$.source_path', "
    "'source_name', meta_json -> '$.source_name', "
    "'source_kind', meta_json -> '$.source_kind', "
    "'revision', meta_json -> '$.revision', "
    "'source_revision', meta_json -> '$.source_revision', "
    "'status', meta_json -> '$.status', "
    "'generation', json_object('id', meta_json -> '$.generation.id'), "
    "'segment_count', segment_count, "
    "'processing_progress', meta_json -> '$.processing_progress') "
    "FROM memo_meta WHERE id = ?1 AND purging IS NOT 1 AND deleted_at IS NULL";

// The member as an object to write into; a missing, null or malformed value becomes a new object.
Value& object_member(Value& parent, const char* name) {
  // Indexing inserts a null when the name is missing, and the check below turns that into an
  // object. `parent` itself must be an object.
  Value& slot = parent[name];
  if (!slot.is_object()) slot = Value::object();
  return slot;
}

using core::json::is_true;

using core::json::text_is;

// Present-and-equal, or absent on both sides.
bool same_member(const Value& meta, const std::optional<Value>& before, const char* name) {
  // Missing and null count as different: a patch that adds `"deleted_at": null` where there was no
  // such member has changed it.
  auto it = meta.find(name);
  if (it == meta.end()) return !before.has_value();
  return before.has_value() && core::json::strict_equal(*it, *before);
}

// Keeps "no member" apart from "member holding null", which `same_member` relies on.
std::optional<Value> copy_member(const Value& meta, const char* name) {
  auto it = meta.find(name);
  if (it == meta.end()) return std::nullopt;
  return *it;
}

// The lineage record is written on its own condition; after that at most one branch runs, the
// first whose flag is set. Only the `restart_interrupted` branch writes `d.action`.
void apply_recovery(Value& meta, RecoveryDecision& d, const core::Clock& clock) {
  using core::json::member;
  if (d.was_active && d.interrupted_generation_id.is_string()) {
    meta["processing_log_lineage"] =
        Value{{"task_id", d.interrupted_generation_id}, {"attempt_id", member(member(meta, "generation"), "log_attempt_id")}};
  }
  if (d.resume_when_ready) {
    bool merged = is_true(member(meta, "merged"));
    bool intent = is_true(member(member(meta, "recorder_reconstruction_intent"), "enabled"));
    // A merged memo with the reconstruction intent enabled waits for speakers; with either one
    // lacking, the finished transcript is shown as ready.
    meta["status"] = merged && intent ? "waiting_speakers" : "ready";
    Value& diarization = object_member(meta, "speaker_diarization");
    diarization["state"] = "waiting-model";
    diarization["updated_at"] = core::now_rfc3339(clock);
    Value& generation = object_member(meta, "generation");
    generation["id"] = nullptr;
    generation["phase"] = "transcript-ready";
    meta["step"] = "Transcript ready \u00b7 speaker identification will continue";
    meta["auto_retry"] = nullptr;
    // Only a running summary is cancelled; any other summary state is kept.
    if (text_is(member(meta, "recorder_summary_state"), "running")) meta["recorder_summary_state"] = "cancelled";
    if (merged) object_member(meta, "recorder_reconstruction")["speaker_stage"] = "waiting_for_model";
  } else if (d.merged_speakers_pending) {
    meta["status"] = "waiting_speakers";
    meta["processing_stopped"] = false;
    object_member(meta, "recorder_reconstruction")["speaker_stage"] = "waiting_for_model";
    object_member(meta, "generation")["id"] = nullptr;
  } else if (d.restart_interrupted) {
    bool live = member(meta, "deleted_at").is_null();
    // Requeued only when the memo is not trashed and has an automatic processing state. Otherwise
    // it is parked as cancelled, so work that was not automatic does not start again by itself.
    if (live && workspace::auto_processing_state_text(meta)) {
      bool asr_complete = is_true(member(meta, "asr_complete"));
      meta["status"] = asr_complete ? "ready" : "draft";
      meta["processing_stopped"] = false;
      Value& generation = object_member(meta, "generation");
      generation["id"] = nullptr;
      // Both arms are wrapped in `Value` on purpose: a bare literal and `nullptr` would share the
      // type `const char*`, and a null pointer would then be read as text.
      generation["phase"] = asr_complete ? Value("transcript-ready") : Value(nullptr);
      meta["step"] = asr_complete ? "Transcript ready \u00b7 waiting to continue" : "Waiting to continue transcription";
      meta["auto_retry"] = nullptr;
      d.action = "requeue_automatic";
    } else {
      meta["status"] = "cancelled";
      meta["processing_stopped"] = true;
      object_member(meta, "generation")["id"] = nullptr;
      meta["step"] = "Interrupted when the app closed";
      d.action = "park_stopped";
    }
  }
}

}  // namespace

bool is_plain_member_name(std::string_view name) {
  // ASCII ranges are spelled out, so the result does not depend on the locale. The empty name is
  // refused as well.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

core::Result<Value> load_memo_processing_view(Connection& conn, std::string_view id) {
  return load_view(conn, kProcessingView, id);
}
core::Result<Value> load_memo_folder_view(Connection& conn, std::string_view id) {
  return load_view(conn, kFolderView, id);
}
core::Result<Value> load_memo_generation_view(Connection& conn, std::string_view id) {
  return load_view(conn, kGenerationView, id);
}
core::Result<Value> load_memo_source_view(Connection& conn, std::string_view id) {
  return load_view(conn, kSourceView, id);
}

// Returns the requested members that exist in the meta part, and whether the caller needs the
// whole memo instead. A stored null is returned as null, while a missing member or a name that is
// not plain is left out without an error.
core::Result<MemoMetaFields> load_memo_meta_fields(Connection& conn, std::string_view id,
                                                   const std::vector<std::string>& names) {
  MemoMetaFields out;
  Value requested = Value::array();
  for (const std::string& name : names) {
    // The name is still looked up below, but what the meta part holds for it may be missing or
    // incomplete, hence the flag.
    if (contains(kHeavyNames, name)) out.needs_full_memo = true;
    // `->` reads a label as a path ("a.b" walks into `a`), so only plain names may reach it.
    if (is_plain_member_name(name)) requested.push_back(name);
  }
  // The second column is the memo's own reason for needing the whole memo: it is merged, has a
  // recording object, a cloud ASR profile, stale timing, or a translation record. COALESCE turns
  // an undecided NULL into 0. A translation record with invalid JSON counts as a match, since its
  // memo cannot be told.
  Statement stmt = TRY(conn.prepare(
      "SELECT (SELECT json_group_object(field.value, memo.meta_json -> field.value) FROM json_each(?2) AS field "
      "WHERE (memo.meta_json -> field.value) IS NOT NULL), "
      "COALESCE((memo.meta_json -> '$.merged') = 'true' OR json_type(memo.meta_json, '$.recording') = 'object' "
      "OR memo.asr_profile = 'cloud' OR memo.timing_validation_stale = 1, 0) "
      "OR EXISTS(SELECT 1 FROM records AS artifact WHERE artifact.kind = 'translation' AND "
      "CASE WHEN json_valid(artifact.payload) THEN json_extract(artifact.payload, '$.memo_id') = ?1 ELSE 1 END) "
      "FROM memo_meta AS memo WHERE memo.id = ?1 AND memo.purging IS NOT 1"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, core::json::write_compact(requested)));
  if (!TRY(stmt.step())) return core::fail(std::string(kRecordNotFound));
  // json_group_object over no rows is NULL in some SQLite versions and "{}" in others.
  if (!stmt.is_null(0)) out.fields = TRY(parse_stored_json(stmt.text_view(0)));
  // Callers can rely on an object here, empty when nothing was found.
  if (!out.fields.is_object()) out.fields = Value::object();
  if (!stmt.is_null(1) && stmt.int64(1) != 0) out.needs_full_memo = true;
  return out;
}

// Lists every memo, purging and trashed ones included, without parsing any JSON here.
core::Result<std::vector<MemoInventoryRow>> list_memo_inventory(Connection& conn) {
  // Timestamps that are not text become NULL and stay unset in the row. For text, `length` counts
  // characters, and the comparison is strict, so a meta part of exactly 8388608 characters is not
  // oversized.
  Statement stmt = TRY(conn.prepare_cached(
      "SELECT id, purging = 1, CASE WHEN typeof(updated_at) = 'text' THEN updated_at END, "
      "CASE WHEN typeof(created_at) = 'text' THEN created_at END, length(meta_json) > ?1 FROM memo_meta ORDER BY id"));
  TRY(stmt.bind_int64(1, 8388608));
  std::vector<MemoInventoryRow> rows;
  while (TRY(stmt.step())) {
    MemoInventoryRow row;
    row.id = stmt.text(0);
    // `purging = 1` is NULL when the column is NULL, and that means not purging.
    row.purging = !stmt.is_null(1) && stmt.int64(1) == 1;
    if (!stmt.is_null(2)) row.updated_at = stmt.text(2);
    if (!stmt.is_null(3)) row.created_at = stmt.text(3);
    row.oversized = !stmt.is_null(4) && stmt.int64(4) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Result<std::vector<std::string>> list_memo_source_paths(Connection& conn) {
  // The type test drops memos whose path is missing, null or not text. Trashed memos are included,
  // and a path shared by two memos appears twice.
  Statement stmt = TRY(conn.prepare_cached(
      "SELECT json_extract(meta_json, '$.source_path') FROM memo_meta WHERE purging IS NOT 1 "
      "AND json_type(meta_json, '$.source_path') = 'text' ORDER BY seq DESC"));
  std::vector<std::string> paths;
  while (TRY(stmt.step())) paths.push_back(stmt.text(0));
  return paths;
}

core::Status touch_memo_progress(Connection& conn, std::string_view id, const std::optional<Value>& progress,
                                 const core::Clock& clock) {
  // Without `progress` the stored progress is left alone and only the time moves; a `progress`
  // holding JSON null overwrites it with null. `json(?3)` makes SQLite insert the bound text as a
  // JSON value instead of a quoted string.
  Statement stmt = TRY(conn.prepare(
      progress ? "UPDATE memo_meta SET meta_json = json_set(meta_json, '$.updated_at', ?2, '$.processing_progress', "
                 "json(?3)) WHERE id = ?1 AND purging IS NOT 1"
               : "UPDATE memo_meta SET meta_json = json_set(meta_json, '$.updated_at', ?2) "
                 "WHERE id = ?1 AND purging IS NOT 1"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, core::now_rfc3339(clock)));
  if (progress) TRY(stmt.bind_text(3, core::json::write_compact(*progress)));
  if (TRY(stmt.execute()) == 0) return core::fail(std::string(kRecordNotFound));
  return {};
}

// Writes a worker's fields only while the memo still belongs to the expected generation. The test
// and the write are one UPDATE, so no other writer can take the memo over between them.
core::Status memo_save_worker_fields(Connection& conn, std::string_view id, const Value& expected_generation_id,
                                     const Value& fields, const core::Clock& clock) {
  static const Value kNoFields = Value::object();
  // `fields` of another type counts as no fields: the update then only moves `updated_at`, still
  // under the ownership test.
  const Value& members = fields.is_object() ? fields : kNoFields;
  for (const auto& [name, value] : members.items()) {
    if (contains(kColdFields, name))
      return core::fail("Cannot partial-update cold/nested-split field '" + name + "' via memo_save_worker_fields");
    // The name becomes a JSON path: "generation.id" or "a[0]" would reach past the ownership guard.
    if (!is_plain_member_name(name))
      return core::fail("Cannot partial-update field '" + name +
                        "' via memo_save_worker_fields: names hold only letters, digits and '_'");
  }
  std::string sql = "UPDATE memo_meta SET meta_json = json_set(meta_json, '$.updated_at', ?";
  // Each member adds a path and a value. With two members the statement has seven parameters: the
  // time, two pairs, the id and the generation id. The binds below must follow exactly this order.
  for (size_t i = 0; i < members.size(); ++i) sql += ", ?, json(?)";
  // Both sides are compared as JSON text, so an id g1 is matched as `"g1"` with its quotes. A
  // missing generation id reads as `null` and matches an expected null.
  sql += ") WHERE id = ? AND purging IS NOT 1 AND deleted_at IS NULL AND "
         "COALESCE(meta_json -> '$.generation.id', 'null') = ?";
  Statement stmt = TRY(conn.prepare(sql));
  int index = 1;
  TRY(stmt.bind_text(index++, core::now_rfc3339(clock)));
  for (const auto& [name, value] : members.items()) {
    TRY(stmt.bind_text(index++, "$." + name));
    TRY(stmt.bind_text(index++, core::json::write_compact(value)));
  }
  TRY(stmt.bind_text(index++, id));
  TRY(stmt.bind_text(index++, core::json::write_compact(expected_generation_id)));
  // A missing, purging or trashed memo and one with another generation id all end here; the caller
  // cannot tell them apart.
  if (TRY(stmt.execute()) != 1) return core::fail(std::string(kTaskLostOwnership));
  return {};
}

core::Status set_memo_duration(Connection& conn, std::string_view id, double seconds) {
  Statement stmt =
      TRY(conn.prepare("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.duration', json(?2)) WHERE id = ?1"));
  TRY(stmt.bind_text(1, id));
  // JSON has no NaN or infinity, so a duration that is not finite is stored as null.
  TRY(stmt.bind_text(2, std::isfinite(seconds) ? core::json::format_double(seconds) : std::string("null")));
  TRY(stmt.execute());
  return {};
}

// `json('true')` stores a JSON boolean; the bare text would become the string "true". Marking
// twice changes nothing more, and an unknown id still succeeds.
core::Status mark_memo_purging(Connection& conn, std::string_view id) {
  Statement stmt =
      TRY(conn.prepare("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.purging', json('true')) WHERE id = ?1"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.execute());
  return {};
}

// Reads the meta part, lets `patch` change it in place and stores the result, by the cheap way
// when possible. Returns nothing when the memo is missing or purging, and then `patch` has not
// run. No transaction is opened here, so a caller that needs the read and the write to be one step
// must hold one.
core::Result<std::optional<Value>> update_memo_meta(Connection& conn, std::string_view id, const MetaPatch& patch) {
  Value meta;
  {
    // The block ends the read statement before the patch runs and anything is written.
    Statement stmt = TRY(conn.prepare("SELECT meta_json FROM memo_meta WHERE id = ?1 AND purging IS NOT 1"));
    TRY(stmt.bind_text(1, id));
    if (!TRY(stmt.step())) return std::optional<Value>();
    meta = TRY(parse_stored_json(stmt.text_view(0)));
  }
  // A patch writes members into the meta part; a meta part of another shape is left as it is.
  if (!meta.is_object()) return core::fail("Memo metadata is not a JSON object");
  // Copies have to be taken before the patch, which edits `meta` itself. A change to any of these
  // four members rules out the short write.
  const std::optional<Value> speaker_names = copy_member(meta, "speaker_names");
  const std::optional<Value> deleted_at = copy_member(meta, "deleted_at");
  const std::optional<Value> recording = copy_member(meta, "recording");
  const std::optional<Value> processing_request = copy_member(meta, "processing_request");

  patch(meta);

  // A patch that only sets `status` passes, and just `meta_json` is rewritten. One that sets
  // `deleted_at`, or adds a body member such as `summary`, fails the test and goes through
  // `save_memo`.
  bool meta_only = same_member(meta, recording, "recording") &&
                   same_member(meta, processing_request, "processing_request") && !memo_has_body_keys(meta) &&
                   same_member(meta, speaker_names, "speaker_names") && same_member(meta, deleted_at, "deleted_at");
  if (meta_only) {
    Statement stmt = TRY(conn.prepare("UPDATE memo_meta SET meta_json = ?2 WHERE id = ?1 AND purging IS NOT 1"));
    TRY(stmt.bind_text(1, id));
    TRY(stmt.bind_text(2, core::json::write_compact(meta)));
    // The row can only have vanished or started purging since the read, so this is answered like a
    // missing memo.
    if (TRY(stmt.execute()) == 0) return std::optional<Value>();
    return std::optional<Value>(std::move(meta));
  }

  std::optional<Value> body;
  {
    Statement stmt = TRY(conn.prepare("SELECT body_json FROM memo_bodies WHERE memo_id = ?1"));
    TRY(stmt.bind_text(1, id));
    if (TRY(stmt.step()) && !stmt.is_null(0)) body = TRY(parse_stored_json(stmt.text_view(0)));
  }
  // `meta` is copied, not moved, because it is returned below. With `keep_meta`, a `summary` set
  // by the patch survives while the stored body supplies the members the patch did not touch.
  // Without a stored body the patched meta part is saved alone.
  Value whole = merge_memo_parts(meta, std::move(body), /*keep_meta=*/true);
  TRY(save_memo(conn, whole));
  return std::optional<Value>(std::move(meta));
}

// Touches none of the members that `update_memo_meta` watches, so as a rule only the meta part is
// rewritten.
core::Result<std::optional<Value>> mark_reconstruction_waiting_for_model(Connection& conn, std::string_view id) {
  return update_memo_meta(conn, id, [](Value& meta) {
    meta["processing_stopped"] = false;
    object_member(meta, "recorder_reconstruction")["speaker_stage"] = "waiting_for_model";
  });
}

// `decision` is also an output: `apply_recovery` may set its `action` before the write, so use
// that only when the call returned a value.
core::Result<std::optional<Value>> recover_interrupted_memo(Connection& conn, std::string_view id,
                                                            RecoveryDecision& decision, const core::Clock& clock) {
  return update_memo_meta(conn, id, [&](Value& meta) { apply_recovery(meta, decision, clock); });
}

}  // namespace storage
