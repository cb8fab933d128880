/*
 * Reads one memo inside a single read transaction, hands out per-recording preview mutexes,
 * deletes folders and joins split passage pieces. The snapshot readers pass the transaction
 * readers to light_snapshot as callbacks, so the same loading code runs on whichever connection it
 * supplies. Preview mutexes sit in one process-wide table whose own mutex covers only the lookup,
 * not the work done under a preview lock. Folder deletion opens its own transaction on the
 * caller's writer connection.
 */
#include "workspace/record_access.h"

#include <chrono>
#include <map>

#include "core/journal.h"
#include "processing_progress/error_class.h"
#include "shared_rules/statements.h"
#include "storage/sqlite.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

using storage::Connection;
using storage::Statement;

const Value& member_or_null(const Value& v, std::string_view key) { return core::json::member(v, key); }

// The transaction callback can return only a status, so the value leaves through the captured
// local. A failed read exits through TRY and the local is never returned.
template <class Read>
core::Result<Value> in_read_transaction(Connection& conn, Read read) {
  Value value;
  TRY(workspace_database::detail::run_in_read_transaction(conn, [&]() -> core::Status {
    value = TRY(read());
    return {};
  }));
  return value;
}

}  // namespace

core::Result<Value> load_memo_in_transaction(Connection& conn, std::string_view memo_id) {
  return in_read_transaction(conn, [&] { return workspace_database::load_record(conn, "memo", memo_id); });
}

core::Result<Value> load_memo_state_in_transaction(Connection& conn, std::string_view memo_id) {
  return in_read_transaction(conn, [&]() -> core::Result<Value> {
    Value state = TRY(storage::load_memo_folder_view(conn, memo_id));
    auto hooks = workspace_database::neighbour_hooks();
    // Attached inside the same transaction as the folder view, so both describe the same database
    // state.
    TRY(workspace_database::hooks::attach_integrity(*hooks, conn, state));
    return state;
  });
}

core::Result<Value> read_memo_snapshot(WorkspaceState& ws, std::string_view memo_id,
                                       std::source_location site) {
  std::string id(memo_id);
  return workspace_database::light_snapshot<Value>(
      ws.snapshots(), [&](Connection& conn) { return load_memo_in_transaction(conn, id); }, site);
}

core::Result<Value> read_memo_state_snapshot(workspace_database::SnapshotTarget db, std::string_view memo_id,
                                             std::source_location site) {
  std::string id(memo_id);
  // Passing `site` on keeps the location of the outer caller, where the default argument was
  // evaluated, instead of this wrapper's.
  return workspace_database::light_snapshot<Value>(
      db, [&](Connection& conn) { return load_memo_state_in_transaction(conn, id); }, site);
}

// --- Preview locks

namespace {
struct PreviewTable {
  std::mutex mu;
  // Weak, so the table never keeps a mutex alive: a slot becomes free once the last PreviewLock
  // handle for it is dropped.
  std::map<std::filesystem::path, std::weak_ptr<std::timed_mutex>> entries;  // guarded by mu
};
PreviewTable& preview_table() {
  static PreviewTable table;
  return table;
}
// Call with `mu` held. Erasing returns the next iterator, so the walk stays valid while it removes
// entries.
void prune(PreviewTable& t) {
  for (auto it = t.entries.begin(); it != t.entries.end();)
    it = it->second.expired() ? t.entries.erase(it) : std::next(it);
}
// The id becomes the last component of a path, so "a/b", ".." and an id with an embedded NUL are
// refused.
bool single_normal_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}
}  // namespace

core::Result<PreviewLock> preview_lock(const std::filesystem::path& data_dir, std::string_view memo_id) {
  if (!single_normal_component(memo_id)) return core::fail(std::string(kInvalidRecordingId));
  PreviewTable& t = preview_table();
  std::lock_guard lock(t.mu);
  // Dead entries go first so that they don't count towards the limit below.
  prune(t);
  auto key = data_dir / "uploads" / std::string(memo_id);
  // A handle can be dropped without `mu`, so an entry that survived pruning may still have expired
  // here; lock() decides it atomically.
  if (auto it = t.entries.find(key); it != t.entries.end())
    if (auto live = it->second.lock()) return live;
  // Reached only without a live entry: with 16 memos in use a 17th is refused, while another
  // request for one of the 16 has already returned above.
  if (t.entries.size() >= kMaxPreviewLocks) return core::fail(std::string(kPreviewsBusy));
  auto created = std::make_shared<std::timed_mutex>();
  t.entries[key] = created;
  // Returned unlocked; the caller locks it and, by holding the handle, keeps the entry alive.
  return created;
}

size_t live_preview_locks() {
  PreviewTable& t = preview_table();
  std::lock_guard lock(t.mu);
  prune(t);
  return t.entries.size();
}

// --- Folders

core::Result<FolderDeletion> delete_folder(Connection& writer, std::string_view folder_id,
                                           std::string_view folder_name) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  };
  // Each TRY in here leaves only the lambda, so every failure reaches the one rollback and journal
  // entry below. Call this outside a transaction: BEGIN fails within one, and the rollback would
  // then end the caller's.
  auto body = [&]() -> core::Result<FolderDeletion> {
    TRY(writer.exec("BEGIN"));
    FolderDeletion out;
    {
      // IS NOT 1 also matches a NULL `purging`, which <> 1 would skip.
      Statement move =
          TRY(writer.prepare("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.folder_id', '')\n"
                             "WHERE purging IS NOT 1\n"
                             "AND json_extract(meta_json, '$.folder_id') = ?1\n"
                             "AND json_extract(meta_json, '$.deleted_at') IS NULL"));
      TRY(move.bind_text(1, folder_id));
      out.moved_out = TRY(move.execute());
    }
    {
      // Trashed memos keep their folder_id and store the name as well, because the folder record
      // holding it is deleted next.
      Statement relabel = TRY(
          writer.prepare("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.trashed_folder_name', ?2)\n"
                         "WHERE purging IS NOT 1\n"
                         "AND json_extract(meta_json, '$.folder_id') = ?1\n"
                         "AND json_extract(meta_json, '$.deleted_at') IS NOT NULL"));
      TRY(relabel.bind_text(1, folder_id));
      TRY(relabel.bind_text(2, folder_name));
      out.trashed_relabelled = TRY(relabel.execute());
    }
    {
      // The row count is ignored, so an id without a folder record still succeeds.
      Statement del = TRY(writer.prepare("DELETE FROM records WHERE id=?1 AND kind='folder'"));
      TRY(del.bind_text(1, folder_id));
      TRY(del.execute());
    }
    TRY(shared_rules::db_commit_or_rollback(writer));
    return out;
  };
  auto result = body();
  if (!result) {
    // A failed BEGIN or commit may leave no transaction open, and ROLLBACK would then be an error
    // itself.
    if (writer.in_transaction()) (void)writer.exec("ROLLBACK");
    runtime_journal::record("workspace", "deleted",
                            {{"duration_ms", elapsed_ms()},
                             {"outcome", "failed"},
                             {"error_class", processing_progress::classify_error(result.error().message)}});
    return result;
  }
  // With 3 memos moved out and 2 relabelled, `count` is 5 and `trashed_count` is 2.
  runtime_journal::record("workspace", "deleted",
                          {{"count", result->moved_out + result->trashed_relabelled},
                           {"trashed_count", result->trashed_relabelled},
                           {"duration_ms", elapsed_ms()},
                           {"outcome", "success"}});
  return result;
}

core::Status ensure_folder_exists(Connection& conn, std::string_view folder_id) {
  if (folder_id.empty()) return {};
  TRY(load_record(conn, "folder", folder_id));
  return {};
}

// --- Passage pieces

std::vector<Value> merge_passage_pieces(const std::vector<Value>& segments) {
  std::vector<Value> out;
  auto text_of = [](const Value& s) {
    return std::string(core::json::as_string(member_or_null(s, "text")).value_or(""));
  };
  for (const Value& s : segments) {
    if (!out.empty()) {
      // Compares with the last output piece, not the last input, so a run collapses into one:
      // bytes 0-5, 5-9 and 9-12 become 0-12, while a piece starting at 13 opens a new entry.
      Value& p = out.back();
      const Value& ps = member_or_null(p, "speaker_alignment_source");
      const Value& ss = member_or_null(s, "speaker_alignment_source");
      const bool mergeable = member_or_null(p, "timing_basis") == "original-passage-scope" &&
                             member_or_null(s, "timing_basis") == "original-passage-scope" &&
                             ps.is_object() && ss.is_object() &&
                             member_or_null(ps, "passage") == member_or_null(ss, "passage") &&
                             member_or_null(p, "source_memo_id") == member_or_null(s, "source_memo_id") &&
                             member_or_null(p, "start") == member_or_null(s, "start") &&
                             member_or_null(p, "end") == member_or_null(s, "end") &&
                             member_or_null(ss, "start_byte") == member_or_null(ps, "end_byte");
      if (mergeable) {
        p["text"] = text_of(p) + text_of(s);
        // Moving the end forward is what lets the next piece pass the contiguity test. Other
        // members stay those of the first piece.
        p["speaker_alignment_source"]["end_byte"] = member_or_null(ss, "end_byte");
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

PublicationLabels publication_state_label(PublicationStage stage, CleanupOutcome cleanup) {
  PublicationLabels out;
  // Neither switch has a default, so a new enumerator needs its own case or its label stays empty.
  switch (stage) {
    case PublicationStage::UnpublishedWrite:
      out.publication_state = "unpublished_write";
      break;
    case PublicationStage::BeforePublication:
    case PublicationStage::BeforeRename:
      out.publication_state = "before_publication";
      break;
    case PublicationStage::Published:
      out.publication_state = "published";
      break;
    case PublicationStage::Unknown:
      out.publication_state = "unknown";
      break;
  }
  switch (cleanup) {
    case CleanupOutcome::NotObserved:
      out.cleanup_state = "not_observed";
      break;
    case CleanupOutcome::Completed:
      out.cleanup_state = "completed";
      break;
    case CleanupOutcome::Failed:
      out.cleanup_state = "failed";
      break;
  }
  return out;
}

}  // namespace workspace
