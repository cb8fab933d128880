/*
 * Removes the traces and embedding records that depend on purged recordings. The sweep first scans
 * the whole trace folder and only collects what to delete and which runs to mark; it then commits
 * the markers, and deletes the files last. An error met while reading entries therefore returns
 * with nothing changed. The embedding purge is a single SQL statement on the caller's connection
 * and touches no files.
 */
#include "ask_ai/trace_purge.h"

#include <sys/stat.h>

#include <cerrno>

#include "assistant_history/history_store.h"
#include "ask_ai/memo_references.h"
#include "ask_ai/trace_store.h"
#include "core/fs.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "shared/owned_paths.h"

namespace ask_ai {

namespace fs = std::filesystem;
namespace json = core::json;
using json::Value;

namespace {

// For a missing member json_type gives SQL NULL, so the record is deleted; for a JSON null it
// gives the text 'null', which matches neither branch, so the record stays. The affected ids
// arrive as one JSON array in ?1, which lets a single parameter carry a set of any size.
constexpr std::string_view kPurgeEmbeddingsSql = R"sql(DELETE FROM records
WHERE kind IN ('ask_ai_embedding', 'ask_ai_multimodal_embedding')
  AND (json_type(payload, '$.source_memo_ids') IS NULL
       OR (json_type(payload, '$.source_memo_ids') = 'array'
           AND EXISTS (SELECT 1 FROM json_each(payload, '$.source_memo_ids') AS s
                       WHERE s.value IN (SELECT value FROM json_each(?1))))))sql";

// Whether the trace's run is to be marked purged: its result, its request or an input source of a
// step cites an affected recording.
bool marks_run(const Value& trace, const AffectedIds& affected) {
  if (references_purged_memo(affected, json::member(trace, "result"))) return true;
  if (references_purged_memo(affected, json::member(trace, "request"))) return true;
  // Ids of the snapshot items that steps used as input. Values of another type are passed over, so
  // an odd step adds nothing.
  std::set<std::string> inputs;
  if (const Value& steps = json::member(trace, "steps"); steps.is_array())
    for (const Value& step : steps)
      if (const Value& listed = json::member(json::member(step, "data"), "input_sources"); listed.is_array())
        for (const Value& id : listed)
          if (id.is_string()) inputs.insert(id.get<std::string>());
  const Value& snapshot = json::member(trace, "source_snapshot");
  // An item counts when its id is among the inputs and it cites an affected recording. If a step
  // used s2 and only s1 cites one, the result is false. With no inputs nothing can match.
  return snapshot.is_array() && any_item_refers_to({&snapshot.get_ref<const Value::array_t&>()}, inputs, affected);
}

// Work collected by the scan. A file can be listed without its run, when it does not parse or
// cites the recording outside the parts that marks_run looks at.
struct Scheduled {
  std::vector<fs::path> files;
  std::vector<std::string> runs;  // canonical
};

}  // namespace

core::Status sweep_traces_for_purged_memos(const fs::path& workspace_dir, workspace_database::WorkspaceWriter& writer,
                                           const AffectedIds& affected) {
  // Held until the function returns, so no trace write that takes this lock can add or replace a
  // file between the scan and the deletions.
  auto store = TRY(trace_store_lock().lock());
  const fs::path dir = workspace_dir / kTraceFolder;
  struct stat st {};
  // lstat reports a link as a link, so a linked trace folder fails the directory check below
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(core::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::fail(std::string(kInvalidTraceDirectory), "invalid_data");

  Scheduled scheduled;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::os_error_text(ec.value()));
    const fs::path path = it->path();
    const std::string ext = path.extension().string();
    const std::string stem = path.stem().string();
    // Temporary files are included, since they can hold the same citations as a finished trace.
    if (ext != ".json" && ext != ".tmp") continue;
    // File names are arbitrary bytes on POSIX systems, so the stem is checked before it is parsed
    // as a UUID.
    if (!core::unicode::is_valid_utf8(stem)) continue;
    auto run = core::canonical_uuid(stem);
    if (!run) continue;
    const auto status = it->symlink_status(ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // Before any marker or deletion: a folder or link of a trace's name is not ours to judge.
    if (!fs::is_regular_file(status)) return core::fail(std::string(kInvalidTraceFile), "invalid_data");
    auto bytes = core::fs::read_file(path, std::nullopt, /*follow_symlinks=*/false);
    if (!bytes) {
      // A file that vanished after it was listed needs no deletion. Any other read failure stops
      // the sweep, because the file might cite an affected recording.
      if (!fs::exists(fs::symlink_status(path))) continue;
      return std::unexpected(bytes.error());
    }
    auto trace = json::parse(*bytes);
    // Without a parse the citations cannot be checked, so the file is deleted, and there is no
    // ground for marking its run.
    if (!trace) {
      scheduled.files.push_back(path);
      continue;
    }
    if (!references_purged_memo(affected, *trace)) continue;
    scheduled.files.push_back(path);
    if (marks_run(*trace, affected)) scheduled.runs.push_back(*run);
  }

  // All markers go into one transaction, so either every collected run is marked or none. The
  // block ends before the deletions, which releases the writer; with no runs to mark it is not
  // locked at all.
  if (!scheduled.runs.empty()) {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    auto& conn = guard.connection();
    auto tx = TRY(storage::Transaction::begin(conn));
    for (const auto& run : scheduled.runs) TRY(assistant_history::mark_run_purged(conn, run));
    TRY(tx.commit());
  }
  // Stops at the first failure. The files left over still cite the recording, so a later sweep
  // collects them again.
  for (const auto& path : scheduled.files) TRY(shared::remove_owned_path(path, /*expect_dir=*/false));
  // Syncs the directory so that the removals themselves survive a crash.
  return core::fs::fsync_dir(dir);
}

core::Status purge_orphan_embeddings(storage::Connection& conn, const AffectedIds& affected) {
  // With no affected ids this is an empty array: no record matches by id, but those lacking a
  // source list are still deleted.
  Value ids = Value::array();
  for (const auto& id : affected) ids.push_back(id);
  auto stmt = TRY(conn.prepare(kPurgeEmbeddingsSql));
  TRY(stmt.bind_text(1, json::write_compact(ids)));
  // The statement runs as it is stepped; a DELETE returns no rows, so the body stays empty.
  while (TRY(stmt.step())) {
  }
  return {};
}

}  // namespace ask_ai
