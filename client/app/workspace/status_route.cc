/*
 * Answers the front end's status request from the processing service's report, the location facts
 * and two database reads, and stores the release version last seen. The service is asked before
 * the database is locked, and its failure only empties the model part, while a failed database
 * read fails the whole answer. Both routes hold the writer lock in an inner block, so it is
 * released before the answer is built or the journal is written.
 */
#include "workspace/status_route.h"

#include <sys/stat.h>

#include "core/journal.h"
#include "core/unicode.h"
#include "processing_progress/error_class.h"
#include "workspace/whats_new_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;

// A row alone is not enough: the payload must be an object holding one of the listed keys,
// whatever its value. {"batch_model":null} counts, {"auto_summarize":true} does not. Text that
// does not parse is an error, not false, and route_status passes it on.
core::Result<bool> stored_preferences_exist(storage::Connection& conn) {
  storage::Statement stmt =
      TRY(conn.prepare_cached("SELECT payload FROM records WHERE kind='preferences' AND id='preferences'"));
  if (!TRY(stmt.step())) return false;
  Value payload = TRY(core::json::parse(stmt.text_view(0)));
  if (!payload.is_object()) return false;
  for (const char* key : {"batch_model", "batch_model_override", "default_ai_model", "transcription_language",
                          "default_summary_language", "common_languages"})
    if (payload.contains(key)) return true;
  return false;
}

// stat follows symbolic links, so a link to a regular file counts. A failed call, for instance for
// lack of access, reads the same as a missing file.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool valid_build_version(const Value& version) {
  auto text = core::json::as_string(version);
  if (!text || text->size() < 5 || text->size() > 32) return false;
  for (char c : *text)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

core::Result<Value> route_status(const StatusSources& sources, WorkspaceState& ws, const LocationFacts& location) {
  // A replacement character would name another folder: the page gets the paths as they are or an error.
  const std::string data_dir = ws.data_dir().string();
  if (!core::unicode::is_valid_utf8(data_dir) ||
      (location.pending_dir && !core::unicode::is_valid_utf8(*location.pending_dir)))
    return core::fail("JSON error: path contains invalid UTF-8 characters");
  auto ai = sources.ai_status();
  // A processing service that cannot answer leaves the models' status empty rather than failing the page.
  Value models = ai && ai->is_object() ? *ai : Value::object();
  bool preferences_exist = regular_file(ws.data_dir() / "recording" / "preferences.json");
  std::optional<std::string> seen;
  {
    // One hold for both reads: the page asks for the status often.
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
    // A file found on disk settles the question, so the row is then neither read nor able to fail
    // the page.
    if (!preferences_exist) preferences_exist = TRY(stored_preferences_exist(guard.connection()));
    seen = TRY(read_whats_new_seen_version(guard.connection()));
  }
  auto flag = [&](const char* key) {
    return member(models, key).is_boolean() && member(models, key).get<bool>();
  };
  return Value{{"profile", "local"},
               {"services", {{"asr", flag("asr")}, {"model", flag("model")}, {"understanding", false}}},
               {"models", models},
               {"data_dir", data_dir},
               {"data_location_unavailable", location.unavailable},
               {"pending_data_dir", location.pending_dir ? Value(*location.pending_dir) : Value()},
               {"preferences_exist", preferences_exist},
               {"app_version", sources.app_version},
               {"whats_new_last_seen_version", seen ? Value(*seen) : Value()}};
}

core::Result<Value> route_whats_new_seen(WorkspaceState& ws, std::string_view version) {
  core::Status saved;
  {
    // A failed lock returns here without a journal entry; a failed save is kept in `saved` and
    // reported after the guard is gone.
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
    saved = workspace_database::save_record(
        guard.connection(), "whats_new", Value{{"id", "state"}, {"last_seen_version", std::string(version)}});
  }
  if (!saved) {
    // The journal gets the class of the error, while the caller gets the error itself.
    runtime_journal::record("whats-new", "seen_written",
                            {{"app_version", std::string(version)},
                             {"outcome", "failed"},
                             {"error_class", processing_progress::classify_error(saved.error().message)}});
    return core::fail(saved.error());
  }
  runtime_journal::record("whats-new", "seen_written",
                          {{"app_version", std::string(version)}, {"outcome", "ok"}});
  return Value{{"last_seen_version", std::string(version)}};
}

}  // namespace workspace
