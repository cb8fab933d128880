#pragma once
// The registration point through which other subsystems take part in opening a workspace: their
// table creators and the clean-up of work an earlier run left half done. `Workspace::open` calls
// them in one fixed order (see workspace.h); the order lives there, not here.
//
// A step left empty does nothing, as for a workspace that holds none of that subsystem's data, so
// a subsystem plugs in by registering its step without touching the open. Subsystems register
// once at start-up before any workspace opens; tests install their own set and restore the old one.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "storage/sqlite.h"

namespace workspace {

struct OpenSteps {
  using TableStep = std::function<core::Status(storage::Connection& writer)>;
  using RecoveryStep = std::function<void(const std::filesystem::path& dir, storage::Connection& writer)>;

  TableStep trash_schema;                // trash::ensure_schema: trash indexes and `trash_merge_edges`
  TableStep trash_retention_start;       // trash::ensure_retention_start
  TableStep speaker_tables;              // speaker_identity::ensure_speaker_schema
  TableStep summary_tables;              // summaries::ensure_tables
  TableStep redaction_table;             // redaction::ensure_table
  TableStep cloud_ai_tables;             // cloud_ai::create_tables
  TableStep cloud_audio_runs;            // cloud_asr::open_runs_table (marks open runs interrupted)
  TableStep cloud_index_tables;          // cloud_index::ensure_tables
  TableStep result_backup_table;         // asr_result::ensure_backup_table; default creates it
  TableStep mcp_audit_table;             // mcp_audit::ensure_table
  TableStep interrupt_memory_documents;  // memory::interrupt_working_documents
  RecoveryStep recover_merge_staging;    // recording_merge::recover_staging; its failures are its own
  RecoveryStep import_integrity_fallback;  // recording::integrity::import_fallback_files; likewise
  RecoveryStep sweep_cloud_audio_copies;   // cloud_asr::remove_leftover_audio_copies; likewise
  // ask_ai_media::remove_audio_clip_files; a failure is recorded as a trash sweep failure and skipped.
  std::function<core::Status(const std::filesystem::path& dir)> sweep_ask_ai_clips;
  // speaker_identity::voiceprint_key: the workspace's voiceprint key bytes, kept by the open
  // workspace for the life of the process.
  std::function<core::Result<std::string>(const std::filesystem::path& dir)> voiceprint_key;
};

void set_open_steps(OpenSteps steps);
// The current snapshot; never null.
std::shared_ptr<const OpenSteps> open_steps();

// "CREATE TABLE IF NOT EXISTS recording_result_backup(memo_id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
core::Status ensure_result_backup_table(storage::Connection& writer);
// The MCP access service's connection table; only the token's hash is ever stored.
core::Status ensure_mcp_connections_table(storage::Connection& writer);
// The event `trash_sweep` of module "trash" for a failed clean-up at open; never fails.
void record_trash_sweep_failure();

}  // namespace workspace
