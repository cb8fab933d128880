/*
 * Turns a finished or recovered recording session into a stored memo. The save holds the workspace
 * writer from the integrity record to the commit, and builds the memo in memory before it opens
 * the transaction that stores it. If the memo already exists, the call only checks that it belongs
 * to this recording and may correct its duration, so a save can be repeated. Replaceable services
 * are read from a shared snapshot behind a mutex. Automatic processing is started after the writer
 * has been released.
 */
#include "recording/memo_save.h"

#include <cmath>
#include <mutex>

#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "live_translation/draft_adoption.h"
#include "ask_ai_runtime/child_registry.h"
#include "processing_status/auto_processing.h"
#include "recording/captured_audio.h"
#include "recording/integrity/integrity.h"
#include "recording/recording_helpers.h"
#include "shared_rules/statements.h"
#include "workspace/imports/import_memo.h"
#include "workspace/imports/import_services.h"
#include "workspace/memo_rules.h"
#include "workspace/workspace.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording {

namespace fs = std::filesystem;
using core::json::member;

bool local_runtimes_shutting_down() {
  // An installed service decides alone; the registry is asked only when none is set.
  if (auto s = save_services(); s->shutting_down) return s->shutting_down();
  // No registry yet means no local runtime was ever started, so none is shutting down.
  auto* registry = ask_ai_runtime::program_child_registry_if_created();
  return registry && registry->is_shutting_down();
}

namespace {

std::mutex services_mu;
std::shared_ptr<const SaveServices> services_current;  // guarded by services_mu

using core::json::is_true;
std::string trimmed(std::string_view s) { return std::string(core::unicode::trim(s)); }
// JSON has no form for NaN or infinity, so such a number is stored as null.
Value finite_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(); }

void rollback(storage::Connection& conn) {
  // The failed statement may already have ended the transaction, hence the check. The result is
  // dropped because the caller is returning the first error.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

core::Status begin(storage::Connection& conn) {
  // IMMEDIATE takes the write lock at once, so a clash with another connection shows up here and
  // not halfway through the writes.
  auto begun = conn.exec("BEGIN IMMEDIATE");
  if (!begun) return core::fail(database_error_text(begun.error()));
  return {};
}

core::Status commit(storage::Connection& conn) {
  auto done = shared_rules::db_commit_or_rollback(conn);
  if (!done) return core::fail(database_error_text(done.error()));
  return {};
}

void start_pass_when_due(const SaveContext& ctx, bool recovered) {
  // live_hands_on holds back the pass for a normal save; a recovered recording ignores it.
  if (!recovered && ctx.live_hands_on) return;
  if (local_runtimes_shutting_down()) return;
  auto s = save_services();
  // Registered with the processing service; without one there is nothing to process.
  if (s->start_automatic_processing) s->start_automatic_processing();
}

// Step 3: the reason the integrity record is written with.
core::Result<std::string> integrity_reason(storage::Connection& conn, const Session& session) {
  // The session's own reason wins. A pending playback change counts as unconfirmed only while no
  // integrity record is stored; with one, the reason stays empty and write_integrity_step leaves
  // it out of the request.
  if (!session.capture_integrity.empty()) return session.capture_integrity;
  if (!session.playback_change_pending) return std::string();
  auto stored = TRY(integrity::load_integrity(conn, session.id));
  return stored ? std::string() : std::string("playback_change_unconfirmed");
}

core::Status write_integrity_step(storage::Connection& conn, const Session& session) {
  const std::string reason = TRY(integrity_reason(conn, session));
  integrity::WriteRequest request;
  if (!reason.empty()) request.reason = reason;
  // A microphone set to "off" is recorded as muted, whatever the mute flag says.
  request.controls = Controls{session.microphone, session.microphone_muted || session.microphone == "off",
                              session.system_audio, session.output};
  request.busy_timeout = integrity::kUpdateBusyTimeout;
  auto written = integrity::write_integrity(conn, session.id, request);
  // Journaled before the error is returned, so a failed write leaves a trace as well.
  runtime_journal::record("recording.capture", "capture_integrity",
                          {{"session_id", session.id},
                           {"outcome", written ? "ok" : "error"},
                           {"committed", written.has_value()}});
  if (!written) return std::unexpected(written.error());
  return {};
}

bool same_duration(const Value& stored, double known) {
  // Compares exactly, without tolerance. A stored value that is not a number counts as different
  // and is overwritten.
  auto n = core::json::as_number(stored);
  return n && *n == known;
}

// Algorithm 2: the memo is stored already.
core::Result<Value> existing_memo(const SaveContext& ctx, workspace_database::WriterGuard& writer,
                                  const Session& session, const fs::path& audio, bool recovered,
                                  std::optional<double> known_duration) {
  storage::Connection& conn = writer.connection();
  const Value audio_text(audio.string());
  if (known_duration) {
    TRY(begin(conn));
    // The lambda catches the early returns of TRY, so that each failure inside the transaction
    // passes through the rollback below.
    auto updated = [&]() -> core::Status {
      auto found = TRY(workspace_database::find_record(conn, "memo", session.id));
      if (!found) return core::fail(std::string(kMemoMissing));
      const Value& m = *found;
      // The same id is not enough: the row must also point to this audio file, come from a
      // recording and not be in the middle of a purge. Otherwise its duration is left alone.
      if (member(m, "id") != Value(session.id) || member(m, "source_path") != audio_text ||
          !member(m, "recording").is_object() || is_true(member(m, "purging")))
        return core::fail(std::string(kIdentityConflict));
      if (!same_duration(member(m, "duration"), *known_duration))
        TRY(storage::set_memo_duration(conn, session.id, *known_duration));
      return {};
    }();
    if (!updated) {
      rollback(conn);
      return std::unexpected(updated.error());
    }
    TRY(commit(conn));
  }
  // Loaded again so that the caller gets the row as it now stands. The path and recording checks
  // are repeated because the block above is skipped when no duration is known.
  Value memo = TRY(workspace_database::load_record(conn, "memo", session.id));
  if (member(memo, "source_path") != audio_text || !member(memo, "recording").is_object())
    return core::fail(std::string(kIdentityConflict));
  // Released first, so that the pass is not started while this save still holds the writer.
  writer.release();
  start_pass_when_due(ctx, recovered);
  return memo;
}

core::Result<double> audio_duration(const fs::path& audio, std::optional<double> known) {
  // A known duration spares reading the file; otherwise the WAV header gives it.
  if (known) return *known;
  auto header = read_wav_header(audio);
  if (!header) return std::unexpected(captured_audio_error(header.error()));
  return header->duration_seconds();
}

struct Languages {
  std::string template_id;
  std::string summary;
  std::string transcription;
};

Languages choose_languages(const Session& session, const Value& prefs) {
  Languages out;
  auto t = core::json::as_string(member(prefs, "default_summary_template"));
  // A template id that the preferences do not resolve falls back to the general summary.
  out.template_id = t && workspace::import_calls::canonical_template_id(*t, prefs) ? std::string(*t)
                                                                                   : "general-summary";
  std::optional<std::string> summary;
  // A session preference hides the stored default even when it is unsupported: the result is then
  // "follow-interface", not the default from the preferences.
  if (!session.summary_language_preference.empty()) {
    summary = session.summary_language_preference;
  } else if (auto l = core::json::as_string(member(prefs, "default_summary_language"))) {
    summary = std::string(*l);
  }
  out.summary = summary && workspace::is_supported_summary_language(*summary) ? *summary : "follow-interface";
  out.transcription = trimmed(session.transcription_language_preference);
  // Here a blank session preference does fall through to the stored one. The text is trimmed but
  // not checked against a list of languages.
  if (out.transcription.empty())
    if (auto l = core::json::as_string(member(prefs, "transcription_language"))) out.transcription = trimmed(*l);
  if (out.transcription.empty()) out.transcription = "follow-interface";
  return out;
}

// Step 8: the session's highlights plus the draft note while there is room; "notes" keeps the note
// only when the list is full, so a note that found no place as a highlight is not lost.
void place_draft_note(Value& memo, const Session& session) {
  Value bookmarks = Value::array();
  for (const Value& b : session.bookmarks) bookmarks.push_back(b);
  const std::string note = trimmed(session.draft_note);
  if (!note.empty() && bookmarks.size() < kHighlightLimit)
    bookmarks.push_back({{"id", session.id + "-draft"},
                         {"time", finite_or_null(session.draft_note_time)},
                         {"kind", "note"},
                         {"text", note}});
  // The size is taken after the note was added. With two places free, the note takes one and
  // "notes" stays empty; with one place free, the note fills the list and is kept in "notes" as
  // well. The untrimmed text is stored there.
  memo["notes"] = bookmarks.size() > kHighlightLimit - 1 ? session.draft_note : std::string();
  memo["bookmarks"] = std::move(bookmarks);
}

// Algorithm 3.
core::Status apply_processing_intents(storage::Connection& conn, Value& memo, const Session& session) {
  Value prefs = TRY(workspace::import_calls::read_preferences(conn));
  if (!prefs.is_object()) prefs = Value::object();
  const Value& choice = session.transcription_choice;
  const Value& automatic = member(choice, "automatic_processing");
  // The choice made for this session overrides the stored preferences in this local copy; the
  // preferences themselves are not written. True turns on transcription alone, while false turns
  // off both transcription and summary. Any other value leaves them as they are.
  if (automatic == Value(true)) prefs["auto_transcribe"] = true;
  if (automatic == Value(false)) {
    prefs["auto_transcribe"] = false;
    prefs["auto_summarize"] = false;
  }
  pipeline::initial_processing_status(memo, prefs);
  // initial_processing_status leaves its result in the memo. It is taken out, given the session's
  // own choices and put back.
  Value intents = std::move(memo["auto_processing"]);
  intents["explicit_override"] = automatic.is_boolean() ? automatic.get<bool>() : false;
  // Null members are skipped, so they cannot wipe out a value that is already set.
  for (const char* key : {"model", "language", "operation_id"})
    if (choice.is_object() && choice.contains(key) && !choice[key].is_null()) intents[key] = choice[key];
  memo["auto_processing"] = std::move(intents);
  return {};
}

core::Status store(storage::Connection& conn, const Value& memo) {
  TRY(begin(conn));
  auto stored = [&]() -> core::Status {
    TRY(workspace_database::save_record(conn, "memo", memo));
    // A memo without a live transcript has no draft translation to adopt.
    const Value& live = member(member(memo, "recording"), "live_transcript");
    if (!live.is_null()) {
      // The memo and its draft translation are stored together or not at all: a failed save
      // keeps the audio and the session for the retry.
      auto s = save_services();
      if (s->adopt_live_translation) TRY(s->adopt_live_translation(conn, memo, live));
      else TRY(live_translation::adopt_live_draft(conn, memo, live));
    }
    return {};
  }();
  if (!stored) {
    rollback(conn);
    return std::unexpected(stored.error());
  }
  return commit(conn);
}

// Returns a copy, so the checks stay usable if the services are replaced during the save.
CloudDraftChecks cloud_checks() { return save_services()->cloud; }

}  // namespace

void set_save_services(SaveServices services) {
  std::lock_guard lock(services_mu);
  // Installs a new snapshot and leaves the old one unchanged, so a caller that still holds the old
  // one can finish with it.
  services_current = std::make_shared<const SaveServices>(std::move(services));
}

std::shared_ptr<const SaveServices> save_services() {
  std::lock_guard lock(services_mu);
  // Creates an empty set on first use, so callers may use the result without a null check, though
  // its single functions can be unset.
  if (!services_current) services_current = std::make_shared<const SaveServices>();
  return services_current;
}

std::string database_error_text(const core::Error& error) {
  return workspace_database::display_error_message(error);
}

core::Error captured_audio_error(const core::Error& reader_error) {
  return core::Error("Cannot read captured audio: " + reader_error.message);
}

core::Result<Value> save_recording_memo(const SaveContext& ctx, const Session& session, bool recovered,
                                        std::optional<double> known_duration) {
  const fs::path audio = recording_audio_path(ctx.workspace.dir(), session.id);
  auto writer = TRY(workspace_database::lock_writer_checked(ctx.workspace.writer()));
  storage::Connection& conn = writer.connection();

  // Comes before the lookup of the memo, so a repeated save writes the integrity record too.
  TRY(write_integrity_step(conn, session));
  if (TRY(storage::memo_exists(conn, session.id)))
    return existing_memo(ctx, writer, session, audio, recovered, known_duration);

  std::string folder_id = session.folder_id;
  // The folder may have been removed since the recording began; the memo is then saved without
  // one.
  if (!folder_id.empty() && !workspace::load_record(conn, "folder", folder_id)) folder_id.clear();
  const double duration = TRY(audio_duration(audio, known_duration));
  // A header can hold no sample rate only through damage; the duration would not be a number.
  if (!std::isfinite(duration) || duration < 0)
    return std::unexpected(captured_audio_error(core::Error("invalid duration")));

  auto stored_prefs = workspace::load_record(conn, "preferences", "preferences");
  const Value prefs = stored_prefs && stored_prefs->is_object() ? *stored_prefs : Value::object();
  const Languages languages = choose_languages(session, prefs);

  const std::optional<Value> draft = find_live_draft(audio, session, ctx.final_live_transcript);
  // The duration was checked above to be finite and not negative, which the clamping of segment
  // times relies on.
  const std::vector<Value> converted = draft ? live_draft_segments(duration, *draft) : std::vector<Value>{};

  const std::string title = TRY(workspace::unique_recording_source_name(conn, session.title));
  const std::string now = core::now_rfc3339(ctx.clock);
  // A playback change still pending at the save is noted in the memo as unconfirmed, unless the
  // session already gives a reason.
  std::string capture_integrity = session.capture_integrity;
  if (capture_integrity.empty() && session.playback_change_pending) capture_integrity = "playback_change_unconfirmed";
  Value memo = {
      {"id", session.id},
      {"title", title},
      {"source_name", title + ".wav"},
      {"source_path", audio.string()},
      {"source_kind", "local"},
      {"folder_id", folder_id},
      {"status", "draft"},
      {"step", "Saved locally"},
      {"progress", 0},
      {"duration", finite_or_null(duration)},
      {"language", languages.transcription},
      {"transcription_language_preference", languages.transcription},
      {"summary_language", languages.summary},
      {"template", languages.template_id},
      {"diarize", true},
      {"segments", Value::array()},
      {"speaker_names", Value::object()},
      {"starred", false},
      {"deleted_at", nullptr},
      {"created_at", session.started_at},
      {"updated_at", now},
      {"revision", 1},
      {"translations", Value::object()},
      {"error", ""},
      {"warning", recovered ? std::string(kRecoveredWarning) : std::string()},
      {"recording",
       {{"microphone", session.microphone},
        {"microphone_muted", session.microphone_muted},
        {"system_audio", session.system_audio},
        {"output", session.output},
        {"meeting", session.meeting},
        {"recovered", recovered},
        {"playback_change_pending", session.playback_change_pending},
        {"capture_integrity", capture_integrity}}},
  };
  // The order matters from here on. Adoption writes the live transcript that the cloud stage
  // reads, and the cloud stage must follow the processing intents, because it sets transcription
  // to "off" and these would overwrite that.
  place_draft_note(memo, session);
  if (draft) adopt_live_draft(memo, *draft, converted, recovered);
  TRY(apply_processing_intents(conn, memo, session));
  TRY(apply_cloud_draft(memo, audio, duration, cloud_checks()));
  TRY(integrity::attach_integrity(conn, memo));
  // An error up to this point returns without a stored memo, so the save can be tried again.
  TRY(store(conn, memo));
  writer.release();

  const Value& intents = memo["auto_processing"];
  // Journaled after the commit, so the entry never speaks of a memo that failed to be stored.
  if (intents["transcription"] == Value("waiting-model") || intents["summary"] == Value("waiting-transcript"))
    runtime_journal::record("pipeline", "automatic_wait_requested",
                            {{"memo_id", session.id},
                             {"reason_code", "recording_saved"},
                             {"transcription", intents["transcription"]},
                             {"summary", intents["summary"]}});
  start_pass_when_due(ctx, recovered);
  return memo;
}

}  // namespace recording
