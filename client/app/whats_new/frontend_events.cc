/*
 * Checks events from the front end and files them in the runtime journal under a module name.
 * record_frontend_event matches the name against fixed tables and picks the path: whole families
 * go through pass_through with their fields unchanged, while five single events have functions of
 * their own that check values and copy known members into a new object. All checks come before the
 * call to record, so a refusal cannot leave a partial entry behind.
 */
#include "whats_new/frontend_events.h"

#include <array>
#include <initializer_list>

#include "core/journal.h"
#include "core/uuid.h"

namespace whats_new {

namespace {

using Json = core::json::Value;

// Exact, case-sensitive comparison: "completed" matches an entry "completed", "Completed" does
// not.
template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto v : set)
    if (v == s) return true;
  return false;
}

constexpr std::array<std::string_view, 3> kCitations{"citation_media", "citation_playback", "citation_navigation"};
// Stored without the "recording_" prefix, which is cut off before the lookup; the bare word is
// also the journaled name.
constexpr std::array<std::string_view, 3> kRecordingAccess{"microphone_prompt", "microphone_settings",
                                                           "system_audio_only"};
// The words that may follow "onboarding_". The array size must equal the number of entries: a
// larger one would leave empty views at the end, which would match an event that is only the
// prefix.
constexpr std::array<std::string_view, 13> kSetupWords{
    "step",      "shown",        "started",         "resumed",           "paused",
    "failed",    "decision",     "succeeded",       "completed",         "resume_shown",
    "close_requested", "permission_started", "permission_finished"};
// Full event names without a prefix. "completed" and "decision" also occur in the setup table, but
// there they arrive as "onboarding_completed" and "onboarding_decision".
constexpr std::array<std::string_view, 14> kUpdateNotice{
    "skipped",        "decision",           "reopened",           "completed",
    "step_viewed",    "render_failed",      "takeover_shown",     "setting_applied",
    "model_install_started", "model_install_completed", "model_install_failed",
    "speaker_backfill_started", "speaker_backfill_completed", "speaker_backfill_failed"};
constexpr std::array<std::string_view, 4> kReceiptOutcomes{"started", "completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 5> kRenameOutcomes{"started", "opened", "success", "failed", "cancelled"};

constexpr std::string_view kRecordingPrefix = "recording_";
constexpr std::string_view kOnboardingPrefix = "onboarding_";

// A static object, so field() can return a reference in every case.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// A member of the fields object; null when fields is not an object or lacks it.
const Json& field(const Json& fields, const char* key) {
  // The result refers into `fields` without copying, so it must not outlive that object.
  if (!fields.is_object()) return null_json();
  auto it = fields.find(key);
  return it == fields.end() ? null_json() : *it;
}
// Tells a member that is present but null from a missing one, which field() cannot. A null
// "reason_code" therefore counts as given and is refused by the list check.
bool has_field(const Json& fields, const char* key) { return fields.is_object() && fields.contains(key); }

bool text_in(const Json& v, std::initializer_list<std::string_view> set) {
  // The type test comes first because get_ref throws on a value that is not a string. A missing
  // member arrives as null and fails here like a wrong value.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto x : set)
    if (x == s) return true;
  return false;
}
template <size_t N>
bool text_in(const Json& v, const std::array<std::string_view, N>& set) {
  return v.is_string() && one_of(v.get_ref<const std::string&>(), set);
}
bool is_uuid_text(const Json& v) { return v.is_string() && core::Uuid::parse(v.get_ref<const std::string&>()); }

// Checks only the shape of the fields, not their names or values. The caller supplies the refusal
// text for its family.
core::Status pass_through(std::string_view module, std::string_view name, const Json& fields, const char* refusal) {
  if (fields.is_null()) {
    runtime_journal::record(module, name, Json::object());
    return {};
  }
  if (!fields.is_object()) return core::fail(refusal);
  runtime_journal::record(module, name, fields);
  return {};
}

core::Status waveform_preview(const Json& f) {
  constexpr const char* kRefusal = "Unsupported waveform request receipt";
  if (!is_uuid_text(field(f, "operation_id")) || !is_uuid_text(field(f, "memo_id"))) return core::fail(kRefusal);
  if (!text_in(field(f, "stage"), {"request"})) return core::fail(kRefusal);
  if (!text_in(field(f, "outcome"), kReceiptOutcomes)) return core::fail(kRefusal);
  const bool has_reason = has_field(f, "reason_code");
  if (has_reason && !text_in(field(f, "reason_code"), {"preview_unavailable", "timeout"})) return core::fail(kRefusal);
  // Built member by member, so unknown members such as "extra" are dropped instead of being
  // journaled.
  Json out{{"operation_id", field(f, "operation_id")},
           {"memo_id", field(f, "memo_id")},
           {"stage", "request"},
           {"outcome", field(f, "outcome")}};
  if (has_reason) out["reason_code"] = field(f, "reason_code");
  runtime_journal::record("workspace", "waveform_preview", std::move(out));
  return {};
}

core::Status recording_rename(const Json& f) {
  if (!text_in(field(f, "outcome"), kRenameOutcomes)) return core::fail("Unsupported recording rename outcome");
  // Only the outcome is checked. A missing operation_id is journaled as null, while a missing
  // attempt_id is left out.
  Json out{{"outcome", field(f, "outcome")}, {"operation_id", field(f, "operation_id")}};
  if (has_field(f, "attempt_id")) out["attempt_id"] = field(f, "attempt_id");
  runtime_journal::record("workspace", "recording_rename", std::move(out));
  return {};
}

core::Status transcript_editor(const Json& f) {
  // The stage is checked before the reason, so an event wrong in both reports the stage.
  if (!text_in(field(f, "stage"), {"closed", "resumed", "deferred"}))
    return core::fail("Unsupported transcript editor stage");
  if (!text_in(field(f, "reason_code"), {"editor_open", "notes_dirty", "view_changed", "editor_unsaved",
                                         "update_blocked", "reload_applied", "transcript_rewriting",
                                         "transcript_unavailable"}))
    return core::fail("Unsupported transcript editor reason");
  Json out{{"stage", field(f, "stage")}, {"reason_code", field(f, "reason_code")}};
  // Optional and copied with whatever type it has.
  if (has_field(f, "status")) out["status"] = field(f, "status");
  runtime_journal::record("workspace", "transcript_editor", std::move(out));
  return {};
}

core::Status library_entry_refresh(const Json& f) {
  constexpr const char* kRefusal = "Unsupported library refresh receipt";
  if (!is_uuid_text(field(f, "operation_id"))) return core::fail(kRefusal);
  if (!text_in(field(f, "outcome"), kReceiptOutcomes)) return core::fail(kRefusal);
  Json out{{"operation_id", field(f, "operation_id")}, {"outcome", field(f, "outcome")}};
  // An unusable count is left out and the event still accepted: 3 is kept, -1 and 2.5 are dropped.
  if (core::json::is_non_negative_integer(field(f, "count"))) out["count"] = field(f, "count");
  runtime_journal::record("workspace", "library_entry_refresh", std::move(out));
  return {};
}

core::Status assistant_conversation(const Json& f) {
  // The rename outcomes serve for "delete" too. A missing stage or outcome gets the same refusal
  // as an unknown one.
  if (!text_in(field(f, "stage"), {"rename", "delete"}) || !text_in(field(f, "outcome"), kRenameOutcomes))
    return core::fail("Unsupported conversation event");
  const bool has_reason = has_field(f, "reason_code");
  // A reason is optional with every outcome, "failed" included, but must be on the list when
  // given.
  if (has_reason && !text_in(field(f, "reason_code"), {"busy", "not_found", "persistence", "attachment_cleanup"}))
    return core::fail("Unsupported conversation failure reason");
  Json out{{"operation_id", field(f, "operation_id")}, {"stage", field(f, "stage")}, {"outcome", field(f, "outcome")}};
  if (has_field(f, "attempt_id")) out["attempt_id"] = field(f, "attempt_id");
  if (has_reason) out["reason_code"] = field(f, "reason_code");
  runtime_journal::record("assistant-history", "assistant_conversation", std::move(out));
  return {};
}

}  // namespace

core::Status record_frontend_event(std::string_view event, const std::optional<Json>& fields_in) {
  // Both branches are const lvalues, so this binds a reference and copies no JSON.
  const Json& fields = fields_in ? *fields_in : null_json();
  if (one_of(event, kCitations))
    return pass_through("workspace", event, fields, "Citation event fields must be an object");
  if (event == "waveform_preview") return waveform_preview(fields);
  if (event == "recording_rename") return recording_rename(fields);
  if (event == "transcript_editor") return transcript_editor(fields);
  if (event == "library_entry_refresh") return library_entry_refresh(fields);
  if (event == "assistant_conversation") return assistant_conversation(fields);
  // "recording_rename" also carries this prefix but was handled above. An unknown word such as
  // "recording_elsewhere" falls through to the last refusal.
  if (event.starts_with(kRecordingPrefix) && one_of(event.substr(kRecordingPrefix.size()), kRecordingAccess))
    return pass_through("recording.capture", event.substr(kRecordingPrefix.size()), fields,
                        "Recording access fields must be an object");
  if (event.starts_with(kOnboardingPrefix)) {
    const auto word = event.substr(kOnboardingPrefix.size());
    // Unlike the recording prefix, this one decides the matter: an unknown word is refused here
    // with its own text and is not tried against the update names.
    if (!one_of(word, kSetupWords)) return core::fail("Unsupported setup event");
    return pass_through("onboarding", word, fields, "Setup event fields must be an object");
  }
  if (one_of(event, kUpdateNotice))
    return pass_through("whats-new", event, fields, "Update event fields must be an object");
  return core::fail("Unsupported update event");
}

}  // namespace whats_new
