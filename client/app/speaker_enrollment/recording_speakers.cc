/*
 * Checks whether a recording's speaker may be changed, and rewrites the maps that say who the
 * speaker is and what name is shown. Binding works on the recording in memory and first brings it
 * to naming version 1; saving is left to the caller. Enrolment and the association action share
 * the same check and binding, so both follow the same naming rules. Association adds the lock, the
 * transaction and a journal trail under one operation ID.
 */
#include "speaker_enrollment/recording_speakers.h"

#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "processing_status/busy_status.h"
#include "speaker_identity/speaker_names.h"
#include "transcript_timing/provenance_status.h"
#include "workspace/memo_rules.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment {

namespace {

using core::json::member;

// Rows that are not an array name nobody, and a row whose speaker is not a string is passed over.
bool names_speaker(const Value& rows, std::string_view speaker) {
  if (!rows.is_array()) return false;
  for (const Value& row : rows) {
    const Value& s = member(row, "speaker");
    if (s.is_string() && s.get_ref<const std::string&>() == speaker) return true;
  }
  return false;
}

bool is_null_or_absent(const Value& object, std::string_view key) {
  return !object.is_object() || !object.contains(key) || object.at(std::string(key)).is_null();
}

// Replaces a missing or wrongly typed member with an empty object, so callers can index into the
// result. Whatever was there before is lost.
Value& object_member(Value& memo, const char* key) {
  Value& v = memo[key];
  if (!v.is_object()) v = Value::object();
  return v;
}

// The common fields are set last and overwrite any of the same name in `extra`.
void journal(std::string_view event, std::string_view memo_id, std::string_view operation_id, bool unlink,
             Value extra) {
  extra["kind"] = "association";
  extra["memo_id"] = memo_id;
  extra["operation_id"] = operation_id;
  extra["speaker_operation"] = unlink ? "unlink" : "associate";
  extra["count"] = 1;
  runtime_journal::record("speaker-management", event, std::move(extra));
}

}  // namespace

// Errors come in a fixed order: an unknown speaker is reported before Trash, and Trash before
// processing.
core::Status ensure_recording_manageable(const Value& memo, std::string_view speaker) {
  if (speaker.empty()) return core::fail(std::string(kRecordingSpeakerNotFound));
  // Either source is enough: timed rows that exist but do not name the speaker still leave the
  // segments to be searched.
  const auto timed = transcript_timing::timing_provenance_status(memo, true);
  if (!(timed && names_speaker(*timed, speaker)) && !names_speaker(member(memo, "segments"), speaker))
    return core::fail(std::string(kRecordingSpeakerNotFound));
  if (!member(memo, "deleted_at").is_null()) return core::fail("Restore this recording before managing speakers");
  const Value& status = member(memo, "status");
  if (status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>()))
    return core::fail("Wait for this recording to finish processing before managing speakers");
  return {};
}

// Conversion runs once, since it ends by setting the version. It rebuilds the overrides from the
// shown names and replaces any that were stored.
void read_recording_speaker(Value& memo) {
  if (!memo.is_object()) return;
  const Value& version = member(memo, "speaker_naming_version");
  if (!(version.is_number_integer() && version == 1)) {
    Value overrides = Value::object();
    Value& names = object_member(memo, "speaker_names");
    const Value& identities = member(memo, "speaker_identities");
    for (auto& [speaker, name] : names.items()) {
      const Value& identity = member(identities, speaker);
      const Value& status = member(identity, "status");
      const Value& source = member(identity, "source");
      // A name counts as automatic only if it still equals the label of a candidate identity. With
      // label "Voice 3", the name "Voice 3" returns to the default label, while "Host" differs, so
      // it is kept as the user's override.
      const bool automatic = status == "candidate" && (source == "candidate-matched" || source == "new-candidate") &&
                             member(identity, "label") == name && member(identity, "displayName").is_null();
      if (automatic) name = speaker_identity::default_speaker_label(speaker);
      else overrides[speaker] = name;
    }
    memo["speaker_name_overrides"] = std::move(overrides);
    memo["speaker_naming_version"] = 1;
  }
  // Also runs for recordings already at version 1, so bind_recording_speaker can index all three
  // maps.
  for (const char* key : {"speaker_names", "speaker_name_overrides", "speaker_identities"}) object_member(memo, key);
}

void bind_recording_speaker(Value& memo, std::string_view speaker, const speaker_identity::StoredSpeaker* person,
                            std::string_view source) {
  read_recording_speaker(memo);
  const std::string key(speaker);
  const std::string label = speaker_identity::default_speaker_label(speaker);
  // A person can be linked without their name being shown; the speaker then keeps the default
  // label.
  const bool shows_name = person && person->use_name;
  Value identity = Value::object();
  // The same ID is written under both spellings, and the two must stay equal.
  identity["speakerId"] = person ? Value(person->id) : Value();
  identity["speaker_id"] = person ? Value(person->id) : Value();
  identity["localSpeaker"] = key;
  identity["label"] = label;
  identity["displayName"] = shows_name ? Value(person->name) : Value();
  identity["status"] = person ? "enrolled" : "unrecognized";
  identity["source"] = person ? std::string(source) : std::string("manual-clear");
  // Set to null instead of left out, so these keys are present after a binding too.
  for (const char* k : {"score", "runnerUpScore", "suggestedName", "suggestedScore"}) identity[k] = Value();
  memo["speaker_identities"][key] = std::move(identity);
  // An override holds back only the shown name. With the override "Host", linking a person changes
  // the identity, but speaker_names still says "Host".
  if (is_null_or_absent(memo["speaker_name_overrides"], key))
    memo["speaker_names"][key] = shows_name ? person->name : label;
  memo["updated_at"] = core::now_rfc3339();
}

// Returning before the commit leaves the recording as it was; each refusal or failure is
// journalled first.
core::Result<Value> associate_recording_speaker(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                                std::string_view speaker, const Value& body) {
  const std::string operation_id = core::new_uuid_v4();
  // Unlinking needs an explicit null. A body without speaker_id is not an unlink and is rejected
  // further down.
  const bool unlink = body.is_object() && body.contains("speaker_id") && body.at("speaker_id").is_null();
  // Stays null until the recording is loaded, and `failed` then leaves the revision out.
  Value revision_before;
  auto failed = [&](const core::Error& e) -> core::Result<Value> {
    Value extra{{"reason_code", "persistence"}};
    if (!revision_before.is_null()) extra["revision"] = revision_before;
    journal("edit_failed", memo_id, operation_id, unlink, std::move(extra));
    return core::fail(e);
  };
  // Used only after loading, so a revision read from the recording can be reported. It marks a
  // request that was refused, where `failed` marks a storage error.
  auto rejected = [&](std::string text) -> core::Result<Value> {
    journal("edit_rejected", memo_id, operation_id, unlink, {{"revision", revision_before}, {"reason_code", "validation"}});
    return core::fail(std::move(text));
  };

  auto guard = workspace_database::lock_writer_checked(writer);
  if (!guard) return failed(guard.error());
  storage::Connection& conn = guard->connection();
  auto tx = storage::Transaction::begin(conn);
  if (!tx) return failed(tx.error());
  auto loaded = workspace_database::load_record(conn, "memo", memo_id);
  if (!loaded) return failed(loaded.error());
  Value memo = std::move(*loaded);
  revision_before = member(memo, "revision");

  bool use_person_name = false;
  if (body.is_object() && body.contains("use_person_name")) {
    const Value& flag = body.at("use_person_name");
    if (!flag.is_boolean()) return rejected("use_person_name must be a boolean");
    use_person_name = flag.get<bool>();
  }
  if (auto ok = ensure_recording_manageable(memo, speaker); !ok) return rejected(ok.error().message);
  std::optional<speaker_identity::StoredSpeaker> person;
  const Value& target = member(body, "speaker_id");
  if (unlink) {
    if (use_person_name) return rejected("Using a person's name requires an enrolled speaker target");
  } else if (target.is_string()) {
    auto found = speaker_identity::get_speaker(conn, target.get_ref<const std::string&>());
    if (!found) return rejected(found.error().message);
    if (!found->enrolled) return rejected("Select an explicitly enrolled speaker");
    person = std::move(*found);
  } else {
    return rejected("speaker_id must be an enrolled speaker ID or null");
  }

  // Written after all validation. From here on the operation ends in edit_committed or
  // edit_failed.
  journal("edit_prepared", memo_id, operation_id, unlink, {{"revision", revision_before}});
  const Value names_before = member(memo, "speaker_names");
  bind_recording_speaker(memo, speaker, person ? &*person : nullptr, "manual-association");
  // An explicit wish for the person's name beats both an earlier override and a person whose
  // use_name is off. The override has to go, or a later binding would leave the shown name
  // untouched.
  if (use_person_name && person) {
    const std::string key(speaker);
    memo["speaker_name_overrides"].erase(key);
    memo["speaker_identities"][key]["displayName"] = person->name;
    memo["speaker_names"][key] = person->name;
  }
  workspace::bump_revision_for_speaker_names(memo, names_before);
  if (auto saved = workspace_database::save_record(conn, "memo", memo); !saved) return failed(saved.error());
  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  // Journalled after the commit succeeds, with the revision as saved.
  journal("edit_committed", memo_id, operation_id, unlink, {{"revision", member(memo, "revision")}});
  return memo;
}

}  // namespace speaker_enrollment
