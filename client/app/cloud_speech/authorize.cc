/*
 * Decides whether audio may leave for the selected cloud destination and builds the record that
 * describes the permitted send. Both entry points resolve the destination first, then weigh a
 * manual confirmation against the destination's automatic permission, and finally add the
 * submission kind, owner and validated language. An empty optional means no cloud destination is
 * selected, while a refusal is an error carrying a fixed message. The file path also ties the
 * record to the digest of the stored audio; the live path has no digest to compare.
 */
#include "cloud_speech/authorize.h"

#include "cloud_ai/conversations.h"
#include "cloud_ai/selections.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/transcribe.h"
#include "locale/language_tag.h"
#include "workspace/settings_route.h"

namespace cloud_asr {

using core::json::member;

namespace {

// Treats an empty string like a missing one, so a blank setting does not count as a language
// choice. The returned view points into `v`, which must outlive it.
std::optional<std::string_view> authorize_nonempty_text(const Value& v) {
  auto text = core::json::as_string(v);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Each check can only refuse, so a match needs the same selection, the media "audio" and an equal
// role. Without `source_sha256` the digest is not looked at; with it, a missing or non-string
// digest in the confirmation is a mismatch.
bool confirmation_matches(const Value& destination, const Value& confirmation,
                          std::optional<std::string_view> source_sha256) {
  if (!cloud_ai::same_manual_selection(destination, confirmation)) return false;
  if (!core::json::text_is(member(confirmation, "media"), "audio")) return false;
  if (member(confirmation, "role") != member(destination, "role")) return false;
  if (source_sha256) {
    const Value& confirmed = member(confirmation, "source_sha256");
    if (!confirmed.is_string() || confirmed.get_ref<const std::string&>() != *source_sha256) return false;
  }
  return true;
}

core::Result<std::optional<Value>> authorize_file_submission(workspace_database::WorkspaceWriter& writer,
                                                             std::string_view memo_id, const Value& request,
                                                             std::string_view locale) {
  std::optional<Value> resolved;
  {
    // The lock is held for this block only and is released before the audio identity is loaded
    // through the writer itself.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    resolved = TRY(cloud_ai::resolve_audio_connection(guard.connection(), memo_id, "transcription_file", std::nullopt));
  }
  const Value& confirmation = member(request, "cloud_audio_submission");
  const bool manual_confirmation = core::json::text_is(member(confirmation, "mode"), "manual");
  // A manual confirmation shows that the user expected a cloud upload, so a destination that is
  // gone is reported instead of quietly taking the local route.
  if (!resolved) {
    if (manual_confirmation) return core::fail(std::string(kSelectionChanged));
    return std::optional<Value>();
  }
  const AudioIdentity identity = TRY(load_recording_audio_identity(writer, memo_id));
  // A string in `recorder_automatic_stage`, whatever its text, marks the request as automatic.
  // Such a request cannot use a manual confirmation, even one that matches.
  const bool automatic_request =
      core::json::is_true(member(request, "automatic")) || member(request, "recorder_automatic_stage").is_string();
  std::string submission;
  if (!automatic_request && confirmation_matches(*resolved, confirmation, identity.source_sha256)) {
    submission = "manual";
  } else {
    // Tested before the automatic permission: a memo with a live cloud draft and no finished
    // transcription needs a matching manual confirmation, even where the destination is marked
    // `auto_authorized`.
    const Value& live_cloud = member(member(member(identity.memo, "recording"), "live_transcript"), "cloud");
    if (live_cloud.is_object() && !core::json::is_true(member(identity.memo, "asr_complete")))
      return core::fail(std::string(kLiveDraftNeedsConfirmation));
    // A manual confirmation that did not match is refused here and never falls back to the
    // automatic permission.
    if (manual_confirmation) return core::fail(std::string(kConfirmUpload));
    if (!core::json::is_true(member(*resolved, "auto_authorized"))) return core::fail(std::string(kConfirmUpload));
    submission = "automatic";
  }
  Value record = *resolved;
  record["submission"] = submission;
  record["source_sha256"] = identity.source_sha256;
  record["owner_kind"] = "memo";

  Value preferences;
  {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    preferences = workspace::read_preferences(guard.connection());
  }
  const Value& memo_preference = member(identity.memo, "transcription_language_preference");
  // A string preference hides the memo's own language even when empty; with "" and "de", the memo
  // offers no language at all.
  const Value& memo_language = memo_preference.is_string() ? memo_preference : member(identity.memo, "language");
  const std::string setting = locale::first_language_preference(
      authorize_nonempty_text(member(request, "language")), authorize_nonempty_text(memo_language),
      authorize_nonempty_text(member(preferences, "transcription_language")));
  const std::string code = locale::resolve_language_code(setting, locale);
  record["language"] = TRY(validate_cloud_language(code));
  return std::optional<Value>(std::move(record));
}

core::Result<std::optional<Value>> authorize_live_session(workspace_database::WorkspaceWriter& writer,
                                                          const Value& start_request, std::string_view locale) {
  // Held to the end of the function, so the destination and the preferences are read under one
  // lock.
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  storage::Connection& conn = guard.connection();
  std::optional<Value> resolved =
      TRY(cloud_ai::resolve_audio_connection(conn, "", "transcription_live", std::nullopt));
  const Value& confirmation = member(start_request, "cloud_audio_submission");
  const bool manual = core::json::text_is(member(confirmation, "mode"), "manual");
  if (!resolved) {
    if (manual) return core::fail(std::string(kLiveSelectionChanged));
    return std::optional<Value>();
  }
  Value record = std::move(*resolved);
  // The digest is left out of the match. A manual confirmation that fails it is refused even if
  // the destination is `auto_authorized`; only a start without manual mode may use that
  // permission.
  if (confirmation_matches(record, confirmation, std::nullopt)) record["submission"] = "manual";
  else if (!manual && core::json::is_true(member(record, "auto_authorized"))) record["submission"] = "automatic";
  else return core::fail(std::string(kConfirmLiveAudio));
  record["owner_kind"] = "session";
  record["memo_generation"] = 0;
  const Value preferences = workspace::read_preferences(conn);
  // No memo is consulted here, so the last slot stays empty and only the request and the
  // preferences can name a language.
  const std::string setting = locale::first_language_preference(
      authorize_nonempty_text(member(start_request, "language")),
      authorize_nonempty_text(member(preferences, "transcription_language")), std::nullopt);
  record["language"] = TRY(validate_cloud_language(locale::resolve_language_code(setting, locale)));
  return std::optional<Value>(std::move(record));
}

}  // namespace cloud_asr
