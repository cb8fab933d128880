#pragma once
// The diagnostics ZIP: a preview collects the evidence of the chosen scope, writes one complete
// ZIP into the staging folder and answers a token naming it; an export moves exactly that staged
// ZIP to the user's destination (never over an existing file, never into the data folder).
//
// Staged archives live in <data>/diagnostic-staging as <token>.zip; each preview and export first
// prunes archives older than an hour and all but the four newest.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/zip_writer.h"
#include "diagnostics/document_redaction.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"

namespace diagnostics {

struct DiagnosticExportOptions {
  std::string scope = "24h";  // "24h", "7d" or "task"
  std::optional<std::string> task_id;
  bool redact_personal = false;
  bool include_media = false;
};
core::Result<DiagnosticExportOptions> parse_export_options(const core::json::Value& options);

inline constexpr uint64_t kZipLimitBytes = 268'435'456;
inline constexpr std::string_view kBudgetText =
    "The selected diagnostics exceed 256 MiB. Choose one task or turn off source media.";
inline constexpr std::string_view kStaleText =
    "Diagnostics changed or have not been reviewed. Refresh the estimate before exporting.";
inline constexpr std::string_view kVerifyText =
    "The diagnostic ZIP could not be verified. Choose another folder and retry.";

struct CollectedEntry {
  std::string name;
  std::string bytes;
};
struct CollectedMedia {
  std::string recording_id;
  std::string name;
  std::filesystem::path source;
  uint64_t size = 0;
};

// The journal's field check: (member name, value) -> whether the value may stand under the name.
using FieldCheck = std::function<bool(std::string_view, const core::json::Value&)>;

// Task ids and recording ids related to the selected task: hyphenated UUID texts (either case),
// at most 4000 of each.
struct JournalScopeFilter {
  static constexpr size_t kLimit = 4000;
  std::set<std::string> task_ids;
  std::set<std::string> recording_ids;
  void add_task_id(std::string_view id);
  void add_recording_id(std::string_view id);
};

struct DiagnosticCollection {
  std::vector<CollectedEntry> entries;
  std::vector<CollectedMedia> media;
  std::vector<core::json::Value> task_options;
  std::set<std::string> recording_ids;
  std::set<std::string> selectable;
  std::set<std::string> warnings;
  core::json::Value journal;
  core::json::Value os_crash;
  JournalScopeFilter filter;
  bool selected_found = false;
  uint64_t model_calls = 0;
  // Absent: no member passes, so a metadata-only form keeps nothing it cannot vouch for.
  FieldCheck field_ok;
};

uint64_t estimated_bytes(const DiagnosticCollection& c);
core::Status check_size_budget(const DiagnosticCollection& c);
// <section>/<n>.json with the value pretty-printed; the budget applies after appending.
core::Status add_json_entry(DiagnosticCollection& c, std::string_view section, const core::json::Value& value);
// The lock the task-diagnostics writer holds while it writes and prunes; the export only tries it.
std::mutex& task_diagnostics_lock();
// Task events the writer dropped, and writes that failed, in this process.
uint64_t task_events_dropped();
uint64_t task_write_failures();
// Where the dropped count comes from: the writer's queue, which set-up hands down.
std::function<uint64_t()>& task_events_dropped_counter();
// Task events handed to the writer and not yet written or dropped; the writer raises it before
// each offer and lowers it after the write, so an export that waits for zero sees every earlier
// event.
std::atomic<uint64_t>& task_events_pending();
inline constexpr std::chrono::seconds kPendingWritesWait{5};
inline constexpr std::chrono::milliseconds kPendingWritesPoll{10};
// The task lineage pre-pass reads at most this much history in all.
inline constexpr uint64_t kLineageReadBudget = 134'217'728;

core::Status add_section_record(DiagnosticCollection& c, std::string_view section, const core::json::Value& value,
                                bool redact_personal);

// What the export reads from the layers above it.
struct ExportContext {
  // The workspace's data folder: Ask AI traces, source media, the staging folder.
  std::filesystem::path data_dir;
  // Where the task history, recorder diagnostics, logs and the runtime journal live; the
  // workspace's data folder when empty.
  std::filesystem::path storage_root;
  // The workspace database (recordings, cloud receipts); absent, those sources are left out.
  workspace_database::WorkspaceWriter* writer = nullptr;
  // Its read connections, for the long reads; set together with `writer`.
  workspace_database::ReadPool* pool = nullptr;
  std::shared_ptr<void> keep_alive;
  std::string app_version;
  // Fixed when the program was built; "unavailable" where the build could not tell.
  std::string build_id = "unavailable";
  std::string source_commit = "unavailable";
  std::string source_dirty = "unavailable";
  // The diagnostic SDK's health (or its "not initialized" form).
  std::function<core::json::Value()> sdk_status;
  // Told of each preview staged: its estimated size, its number of media files and its receipt.
  std::function<void(uint64_t bytes, uint64_t media, const core::json::Value& receipt)> preview_built;
  // The running binary's SHA-256 as the journal knows it.
  std::function<std::optional<std::string>()> binary_sha256;
  // The clock of the scope windows (the real clock when absent).
  const core::Clock* clock = nullptr;
  FieldCheck field_ok;
  // The runtime journal's events of a window, or of a task with its lineage.
  struct JournalExport {
    std::vector<core::json::Value> events;
    uint64_t malformed = 0;
    uint64_t over_limit = 0;
    uint64_t unreadable = 0;
    core::json::Value coverage;  // has a "health" member
  };
  std::function<JournalExport(const std::optional<std::string>& task_id, const JournalScopeFilter& filter,
                              int64_t start, int64_t end)>
      journal_events;
  // The crash evidence of the window: {available, report: {faulting_stack, ...}, ...}.
  std::function<core::json::Value(int64_t start, int64_t end)> os_crash_evidence;
  // Re-reads a report's faulting stack; nothing when it does not hold together.
  std::function<std::optional<core::json::Value>(const core::json::Value& stack)> check_stack;
  // The recorder's own export form of one journal row; nothing when the row does not reduce.
  std::function<std::optional<core::json::Value>(const core::json::Value& row)> reduce_recorder_row;
};

core::Result<std::filesystem::path> staging_dir(const std::filesystem::path& data_dir);
void prune_staging(const std::filesystem::path& staging);
std::filesystem::path partial_path(const std::filesystem::path& target);
core::Status verify_staged_zip(const std::filesystem::path& path, size_t expected_entries);
inline constexpr std::string_view kZipNotWrittenText =
    "The diagnostic ZIP could not be written. Choose another folder and retry.";
// The user's text for a failed write: by the operating system's code.
std::string write_error_text(int err);

// Over the JSON entries whose names start with `prefix`, in collection order: the SHA-256 of their
// names and bytes run together, their number, and the first parsed (null when none or it does not
// parse).
struct SectionDigest {
  std::string digest;
  uint64_t entries = 0;
  core::json::Value first;
};
SectionDigest digest_section(const DiagnosticCollection& c, std::string_view prefix);
// What a staged preview holds, for the diagnostic SDK's record of it.
core::json::Value preview_receipt(const DiagnosticCollection& c, const std::string& token);
// For a ZIP writer failure: the text of the I/O error under it, or the generic text.
std::string zip_error_text(const core::ZipWriter& zip);

core::Result<core::json::Value> plan_export(const ExportContext& context, const core::json::Value& options);
core::Result<core::json::Value> export_zip(const ExportContext& context, const core::json::Value& options,
                                           const std::string& destination, std::string& stage);

}  // namespace diagnostics
