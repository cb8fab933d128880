/*
 * Opens the workspace by readying one writer connection before anything else can use it. The
 * schema is brought up to date first, then the tables and recoveries of the registered open steps
 * run on the same connection, and only then is it moved into the shared writer beside a new read
 * pool. Errors travel up as OpenFailure; some sweeps and recoveries cannot fail the open.
 */
#include "workspace/workspace.h"

#include <system_error>

#include "core/fs.h"

#include "storage/backup.h"
#include "workspace/open_steps.h"
#include "workspace/recovery.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
using storage::Connection;

// An open step that nobody registered is empty and counts as done, so the open works without that
// subsystem.
core::Status run(const OpenSteps::TableStep& step, Connection& writer) {
  if (!step) return {};
  return step(writer);
}

core::Result<Connection> open_writer_connection(const fs::path& dir) {
  Connection conn = TRY(Connection::open((dir / kDatabaseFileName).string(),
                                         storage::OpenOptions{.read_only = false, .create = true, .uri = true}));
  conn.set_busy_timeout(kWriterBusyTimeoutMs);
  TRY(conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"));
  // Takes effect only on macOS, where a plain fsync may leave data in the drive's own cache.
  TRY(conn.exec("PRAGMA fullfsync=ON;"));
  return conn;
}

// Steps 4 to 9 of the open, on the writer before it is shared.
core::Status prepare_database(const fs::path& dir, Connection& writer, const core::Clock& clock,
                              std::string& voiceprint_key) {
  auto steps = open_steps();
  TRY(run(steps->trash_schema, writer));
  TRY(run(steps->trash_retention_start, writer));
  TRY(run(steps->speaker_tables, writer));
  TRY(run(steps->summary_tables, writer));
  TRY(run(steps->redaction_table, writer));
  TRY(run(steps->cloud_ai_tables, writer));
  TRY(run(steps->cloud_audio_runs, writer));
  TRY(run(steps->cloud_index_tables, writer));
  // Unlike the other tables, this one has a built-in fallback, so it is ensured even when no step
  // is registered.
  TRY(steps->result_backup_table ? steps->result_backup_table(writer) : ensure_result_backup_table(writer));
  TRY(ensure_mcp_connections_table(writer));
  TRY(workspace_database::ensure_appended_items_table(writer));
  TRY(run(steps->mcp_audit_table, writer));
  TRY(run(steps->interrupt_memory_documents, writer));
  // This and the next two steps return nothing that is checked here, so the open goes on whatever
  // they meet.
  if (steps->recover_merge_staging) steps->recover_merge_staging(dir, writer);
  if (steps->import_integrity_fallback) steps->import_integrity_fallback(dir, writer);
  if (steps->sweep_cloud_audio_copies) steps->sweep_cloud_audio_copies(dir, writer);
  // A registered sweep that answers false is only recorded; a missing one is not a failure.
  if (steps->sweep_ask_ai_clips && !steps->sweep_ask_ai_clips(dir)) record_trash_sweep_failure();
  // A failure here ends the open, whereas a missing step leaves the caller's string empty.
  if (steps->voiceprint_key) voiceprint_key = TRY(steps->voiceprint_key(dir));
  TRY(apply_held_states(writer, dir));
  TRY(recover_interrupted_processing(writer, clock));
  return {};
}

// A replacement of a recording's files (its waveform, its state) killed before its rename leaves
// its temporary file beside them; a live writer's is locked and stays.
void sweep_interrupted_memo_writes(const fs::path& uploads) {
  // A listing error just ends the sweep and the open continues. symlink_status does not follow
  // links, so a linked folder is passed over. The minimum age of zero lets files from a run killed
  // moments ago qualify.
  std::error_code ec;
  for (fs::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory)
      (void)core::fs::sweep_interrupted_writes(it->path(), {.min_age = std::chrono::seconds(0)});
}

}  // namespace

OpenFailure OpenFailure::from_database(storage::DatabaseOpenError e) {
  std::string text = e.display_text();
  // The text is taken before `e` is moved from, so the message is still complete.
  return OpenFailure{std::move(e), core::Error(std::move(text))};
}

OpenFailure OpenFailure::from_error(core::Error e) { return OpenFailure{std::nullopt, std::move(e)}; }

OpenResult<Workspace> Workspace::open(const fs::path& dir, const OpenOptions& options) {
  auto failed = [](core::Error e) { return std::unexpected(OpenFailure::from_error(std::move(e))); };

  std::error_code ec;
  fs::create_directories(dir / kUploadsFolderName, ec);
  if (ec) return failed(core::Error(core::os_error_text(ec.value())));
  // Comes before the database is opened, as it needs nothing but the folder.
  sweep_interrupted_memo_writes(dir / kUploadsFolderName);

  auto writer = open_writer_connection(dir);
  if (!writer) return failed(writer.error());

  storage::OpenResult schema = storage::open_or_migrate(dir, *writer, options.migration);
  if (!schema) return std::unexpected(OpenFailure::from_database(schema.error()));

  std::string voiceprint_key;
  if (auto prepared = prepare_database(dir, *writer, *options.clock, voiceprint_key); !prepared)
    return failed(prepared.error());

  // An open that has just migrated is not recorded as healthy; a later open without a migration
  // is.
  if (!schema->migrated) storage::record_healthy_open(dir, *writer, *options.clock);

  auto pool = std::make_unique<workspace_database::ReadPool>((dir / kDatabaseFileName).string(), *options.clock);
  // `*writer` is moved from here, so every step that needs the bare connection must come earlier.
  auto tracked = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*writer), true, *options.clock);
  Workspace ws(dir, std::move(tracked), std::move(pool));
  ws.voiceprint_key_ = std::move(voiceprint_key);
  return ws;
}

}  // namespace workspace
