/*
 * Keeps the process-wide set of open steps as an immutable snapshot that registration swaps and
 * readers share, and supplies two table creators and the journal entry for a failed sweep. The
 * mutex covers only the pointer, so steps run without it.
 */
#include "workspace/open_steps.h"

#include <mutex>

#include "core/journal.h"
#include "core/uuid.h"

namespace workspace {

namespace {

std::mutex& steps_mu() {
  static std::mutex mu;
  return mu;
}

// Touch the slot only with `steps_mu` held. It starts as an empty set, so a reader before any
// registration still gets a non-null pointer.
std::shared_ptr<const OpenSteps>& steps_slot() {
  static std::shared_ptr<const OpenSteps> slot = std::make_shared<const OpenSteps>();
  return slot;
}

}  // namespace

// Replaces the whole set, not single steps. A caller still holding the previous snapshot keeps it
// alive and unchanged.
void set_open_steps(OpenSteps steps) {
  auto snapshot = std::make_shared<const OpenSteps>(std::move(steps));
  std::lock_guard lock(steps_mu());
  steps_slot() = std::move(snapshot);
}

std::shared_ptr<const OpenSteps> open_steps() {
  std::lock_guard lock(steps_mu());
  return steps_slot();
}

core::Status ensure_result_backup_table(storage::Connection& writer) {
  return writer.exec("CREATE TABLE IF NOT EXISTS recording_result_backup(memo_id TEXT PRIMARY KEY,payload TEXT NOT NULL);");
}

core::Status ensure_mcp_connections_table(storage::Connection& writer) {
  return writer.exec(
      "CREATE TABLE IF NOT EXISTS mcp_connections (id TEXT PRIMARY KEY, name TEXT NOT NULL, client TEXT NOT NULL, "
      "token_hash TEXT NOT NULL UNIQUE, workspace_ids TEXT NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT)");
}

void record_trash_sweep_failure() {
  runtime_journal::record("trash", "trash_sweep",
                          {{"operation_id", core::new_uuid_v4()},
                           {"outcome", "failed"},
                           {"error_class", "permanent_delete_failed"},
                           {"reason_code", "trash_orphan_recovery"}});
}

}  // namespace workspace
