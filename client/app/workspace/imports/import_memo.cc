/*
 * Builds a memo from the session's file, the caller's options, the stored preferences and the
 * probed duration, then saves it and hands it on for processing. Recorder and local imports part
 * ways after build_memo: a recorder import gets tombstone and id checks and a disk flush, a local
 * one gets a duplicate name check and its automatic-processing intents. The session is erased and
 * both locks are dropped before the reporting and processing services are called.
 */
#include "workspace/imports/import_memo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/fault.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "processing_status/auto_processing.h"
#include "processing_status/busy_status.h"
#include "trash/transaction_steps.h"
#include "workspace/imports/import_services.h"
#include "workspace/imports/recorder_tombstones.h"
#include "workspace/workspace.h"
#include "workspace_database/load_record.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace fs = std::filesystem;
using core::json::member;

namespace {

using core::json::is_true;
bool is_false(const Value& v) { return v.is_boolean() && !v.get<bool>(); }

std::string trim(std::string_view s) { return std::string(core::unicode::trim(s)); }

using core::json::text_or_empty;

// Opens the path just to fsync it, for a folder as well as a file. With full_flush the injected
// fault can replace the fsync, and errors carry the final-flush prefix; folder syncs do neither.
core::Status sync_open(const fs::path& path, int flags, bool full_flush) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  // The error is kept in err before the close, which may overwrite errno.
  int rc = 0, err = 0;
  if (full_flush) {
    if (auto injected = core::fault::hit("import.final_flush")) {
      rc = -1;
      err = *injected;
    } else if (::fsync(fd) != 0) {
      rc = -1;
      err = errno;
    }
  } else if (::fsync(fd) != 0) {
    rc = -1;
    err = errno;
  }
  ::close(fd);
  if (rc != 0) {
    if (full_flush) return core::fail(std::string(kFinalFlushFailed) + core::os_error_text(err));
    return core::fail(core::os_error_text(err));
  }
  return {};
}

// The session folder and `uploads` reach the disk, then the file's data and the device cache.
core::Status durable_flush(const fs::path& data_dir, const fs::path& file) {
  fs::path folder = file.parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::exists(folder, ec)) return core::fail(std::string(kMissingImportDirectory));
  // Syncing a file does not by itself persist its directory entry under POSIX. The session folder
  // is synced for the file's name, and the uploads folder for the session folder's name.
  TRY(sync_open(folder, O_RDONLY | O_DIRECTORY, false));
  TRY(sync_open(data_dir / kUploadsFolderName, O_RDONLY | O_DIRECTORY, false));
  TRY(sync_open(file, O_RDONLY, true));
  return {};
}

// A template named in the options is taken as it is; a stored default must pass the catalogue
// check first, so a default that is no longer accepted falls back to "general-summary".
std::string choose_template(const Value& options, const Value& stored) {
  if (auto t = core::json::as_string(member(options, "template"))) return std::string(*t);
  if (auto t = core::json::as_string(member(stored, "default_summary_template")))
    if (import_calls::canonical_template_id(*t, stored)) return std::string(*t);
  return "general-summary";
}

// As with the template, just the stored default is checked against the supported list; a string in
// the options wins unchecked.
std::string choose_summary_language(const Value& options, const Value& stored) {
  if (auto l = core::json::as_string(member(options, "summary_language"))) return std::string(*l);
  if (auto l = core::json::as_string(member(stored, "default_summary_language")))
    if (is_supported_summary_language(*l)) return std::string(*l);
  return "follow-interface";
}

// Blank text counts as not set at both levels. With "  " in the options and " de " stored, the
// result is "de".
std::string choose_language(const Value& options, const Value& stored) {
  if (auto l = core::json::as_string(member(options, "language"))) {
    std::string t = trim(*l);
    if (!t.empty()) return t;
  }
  if (auto l = core::json::as_string(member(stored, "transcription_language"))) {
    std::string t = trim(*l);
    if (!t.empty()) return t;
  }
  return "follow-interface";
}

Value copy_or_null(const Value& options, const char* key) { return member(options, key); }

Value build_memo(const std::string& id, const ImportSession& s, const Value& options, const Value& stored,
                 const ProbedDuration& probe, const std::string& now) {
  const Value& title_opt = member(options, "title");
  // Trimming is just for the blank test: " Call " keeps its spaces, while "   " gives way to the
  // file name.
  std::string title = title_opt.is_string() && !trim(title_opt.get<std::string>()).empty()
                          ? title_opt.get<std::string>()
                          : s.file_name;
  // Three outcomes: an unknown duration is stored as 0, a known finite one as its seconds, and a
  // known but infinite or NaN one as null, because JSON has no such number.
  Value duration = 0;
  if (probe.known) duration = std::isfinite(probe.seconds) ? Value(probe.seconds) : Value();
  std::string language = choose_language(options, stored);
  const Value& bookmarks = member(options, "bookmarks");
  Value memo = {
      {"id", id},
      {"title", title},
      {"source_name", s.file_name},
      {"source_path", (probe.audio.empty() ? s.path : probe.audio).string()},
      {"source_kind", "local"},
      {"folder_id", text_or_empty(member(options, "folder_id"))},
      {"status", "draft"},
      {"step", "Saved locally"},
      {"progress", 0},
      {"duration", duration},
      {"language", language},
      {"transcription_language_preference", language},
      {"summary_language", choose_summary_language(options, stored)},
      {"template", choose_template(options, stored)},
      {"diarize", true},
      {"segments", Value::array()},
      {"speaker_names", Value::object()},
      {"translations", Value::object()},
      {"notes", ""},
      {"starred", false},
      {"deleted_at", nullptr},
      {"created_at", now},
      {"updated_at", now},
      {"revision", 1},
      {"bookmarks", bookmarks.is_array() ? bookmarks : Value::array()},
      {"error", ""},
      {"warning", ""},
  };
  for (const char* key : {"recorder_source_identity", "recorder_source_sha256", "recorder_device_id",
                          "recorder_file", "recorder_auto_transcribe", "recorder_auto_summary"})
    memo[key] = copy_or_null(options, key);
  memo["recorder_transcription_state"] =
      is_true(member(options, "recorder_auto_transcribe")) ? Value("pending") : Value();
  memo["recorder_summary_state"] =
      is_true(member(options, "recorder_auto_summary")) ? Value("pending") : Value();
  // Reconstruction needs both the enabled flag as a boolean true and a device id string.
  if (is_true(member(options, "recorder_reconstruction_enabled")) &&
      member(options, "recorder_device_id").is_string()) {
    memo["recorder_reconstruction_intent"] = {
        {"enabled", true}, {"captured_at", now}, {"policy_version", "conversation-reconstruction-policy-v2"}};
    memo["recorder_capture_qualification"] = member(options, "recorder_capture_qualification");
    memo["recorder_reconstruction"] = {{"state", "preparing"},
                                       {"device_id", member(options, "recorder_device_id")}};
    // Replaces the "pending" or null set above, so this must stay after that assignment.
    memo["recorder_summary_state"] = "held_for_reconstruction";
  }
  return memo;
}

// The automatic-processing intents of a local import.
core::Status apply_processing_intents(storage::Connection& conn, Value& memo, const Value& options) {
  Value prefs = TRY(import_calls::read_preferences(conn));
  const Value& automatic = member(options, "automatic_processing");
  if (is_true(automatic)) prefs["auto_transcribe"] = true;
  if (is_true(member(options, "local_import"))) prefs["auto_summarize"] = member(options, "auto_summarize");
  if (is_false(automatic) || (!automatic.is_boolean() && is_false(member(options, "process")))) {
    prefs["auto_transcribe"] = false;
    prefs["auto_summarize"] = false;
  }
  pipeline::initial_processing_status(memo, prefs);
  Value intents = std::move(memo["auto_processing"]);
  // True only for an explicit true; an explicit false and a missing option both give false here.
  intents["explicit_override"] = automatic.is_boolean() ? automatic.get<bool>() : false;
  if (is_true(member(options, "local_import"))) {
    intents["local_import"] = true;
    // Read from the adjusted preferences, not from the options, so a switched-off summary stays
    // off in the stored intents too.
    intents["auto_summarize"] = member(prefs, "auto_summarize");
  }
  // The model is copied whenever the key is present, even with a null value; an absent key adds
  // nothing. The language below must be a string.
  if (options.is_object() && options.contains("model")) intents["model"] = options["model"];
  if (options.is_object() && options.contains("operation_id"))
    intents["operation_id"] = options["operation_id"];
  if (member(options, "language").is_string()) intents["language"] = options["language"];
  memo["auto_processing"] = std::move(intents);
  return {};
}

// Compares case-sensitively, which works because upload_begin lowercases the extension it puts in
// the file name. "audio.mp4" gives "video" and "audio.m4a" gives "audio".
std::string media_kind(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (const char* v : {"mp4", "mov", "mkv", "avi", "webm"})
    if (ext == v) return "video";
  return "audio";
}

// Runs after the memo is saved, so a failed submission becomes a warning on the memo instead of a
// failed import. The caller must have released the writer, since it is locked again here.
core::Result<Value> submit_or_warn(ImportContext ctx, const std::string& id, const Value& options) {
  auto answer = import_calls::submit_processing(id, options);
  if (answer) return answer;
  auto writer = TRY(workspace_database::lock_writer_checked(ctx.ws.writer()));
  // Loaded again, because the record may have changed since the import let go of the writer. If it
  // is busy by now, it is returned as it stands and the warning is not saved over it.
  Value memo = TRY(workspace_database::load_record(writer.connection(), "memo", id));
  if (pipeline::is_busy_status(text_or_empty(member(memo, "status")))) return memo;
  memo["warning"] = answer.error().message;
  TRY(workspace_database::save_record(writer.connection(), "memo", memo));
  return memo;
}

}  // namespace

bool is_supported_summary_language(std::string_view language) {
  for (const char* l : {"auto", "English", "日本語", "简体中文", "Русский", "follow-interface"})
    if (language == l) return true;
  return false;
}

core::Result<Value> create_memo_from_import(ImportContext ctx, std::string id, const Value& options) {
  auto sessions = TRY(ctx.sessions.lock());
  // The iterator and the reference taken from it stay valid because the table remains locked until
  // the session is erased.
  auto it = sessions.sessions.find(id);
  if (it == sessions.sessions.end()) return core::fail(std::string(kSessionNotFound));
  const ImportSession& session = it->second;
  if (session.received != session.expected_size) return core::fail(std::string(kNotFinishedSaving));
  // The file on disk must hold exactly the counted bytes: anything more is damage from a failed
  // write, anything less a file changed behind the session's back.
  {
    std::error_code ec;
    const auto on_disk = fs::file_size(session.path, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    if (on_disk != session.received) return core::fail(std::string(kBadChunk));
  }
  // The file is probed before the writer is locked, so a long check does not hold up other
  // database writes.
  ProbedDuration probe = TRY(import_calls::validate_import_file(session.path, id));
  const std::string kind = media_kind(session.path);
  // Copied now, like the kind above, because the reports at the end need them after the session is
  // gone.
  const uint64_t received = session.received;

  auto writer = TRY(workspace_database::lock_writer_checked(ctx.ws.writer()));
  storage::Connection& conn = writer.connection();
  // Checked under the writer lock that also covers the save. A missing or empty folder id means no
  // folder and skips the check.
  if (auto folder = core::json::as_string(member(options, "folder_id")); folder && !folder->empty())
    TRY(workspace::load_record(conn, "folder", *folder));
  const std::string now = core::now_rfc3339(*ctx.clock);
  auto stored_prefs = workspace::load_record(conn, "preferences", "preferences");
  // Preferences that cannot be loaded do not stop the import: an empty object leads the choosers
  // to their built-in defaults.
  const Value stored = stored_prefs ? *stored_prefs : Value::object();
  Value memo = build_memo(id, session, options, stored, probe, now);

  const bool recorder = member(options, "recorder_device_id").is_string() ||
                        member(options, "recorder_source_identity").is_string();
  if (recorder && !probe.audio.empty()) {
    // The recorder's receipts name its own file: that stays the recording's audio.
    std::error_code ec;
    fs::remove(probe.audio, ec);
    probe.audio.clear();
    // build_memo had already pointed source_path at the decoded copy just removed, so it is set
    // back to the uploaded file.
    memo["source_path"] = session.path.string();
  }
  if (recorder) {
    TRY(check_recorder_tombstones(conn, id, options));
    // Here a successful load is the failure: a memo with this id exists and must not be
    // overwritten.
    if (workspace_database::load_record(conn, "memo", id)) return core::fail(std::string(kRecorderIdExists));
    // Done before the transaction opens, so no recorder memo is written for audio that could not
    // be flushed.
    TRY(durable_flush(ctx.ws.data_dir(), session.path));
  }
  TRY(trash::begin_deferred(conn));
  // TRY inside the lambda returns from the lambda alone, so each failure in it reaches the single
  // rollback below.
  auto written = [&]() -> core::Status {
    if (!recorder) {
      TRY(check_duplicate_name(conn, session.file_name, id));
      TRY(apply_processing_intents(conn, memo, options));
    }
    return workspace_database::save_record(conn, "memo", memo);
  }();
  if (!written) {
    trash::rollback_if_open(conn);
    return std::unexpected(written.error());
  }
  TRY(record_recorder_history(conn, id, options, false));

  // Recorder memos are given no `auto_processing` above, so this event concerns local imports.
  const Value& intents = member(memo, "auto_processing");
  if (member(intents, "transcription") == Value("waiting-model") ||
      member(intents, "summary") == Value("waiting-transcript")) {
    runtime_journal::record("pipeline", "automatic_wait_requested",
                            {{"memo_id", id},
                             {"reason_code", "import_requested"},
                             {"transcription", member(intents, "transcription")},
                             {"summary", member(intents, "summary")}});
  }
  // Ends the life of `session` and `it`; nothing below may use them.
  sessions.sessions.erase(it);  // releases the session's version access
  writer.release();
  sessions.guard.unlock();

  auto services = import_services();
  if (services->finish_import) {
    // Stays empty when the duration is null. An unknown duration was stored as 0 and is reported
    // as 0 seconds.
    std::optional<double> seconds;
    if (auto d = core::json::as_number(member(memo, "duration"))) seconds = *d;
    services->finish_import("import:" + id, "success", received, seconds, kind, "none");
  }
  if (services->record_import_committed) services->record_import_committed(id, id, received);

  // An explicit request submits this memo and returns that answer; otherwise the general scan is
  // started, if installed, and the memo is returned as saved.
  if (is_true(member(options, "process"))) return submit_or_warn(ctx, id, options);
  if (services->resume_automatic_processing) services->resume_automatic_processing();
  return memo;
}

}  // namespace workspace
