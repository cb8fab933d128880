#pragma once
// Reads and writes that touch `memo_meta` alone and never parse a body: slim projections built by
// SQLite's json_object, chosen light members, the row inventory, source paths, and targeted
// json_set updates, one of them guarded by the memo's generation.
//
// Ownership by generation: a processing task owns a memo while its `generation.id` equals the id
// the task holds. The guard is part of each worker UPDATE, so there is no window between check
// and write.
//
// All writes run on the writer connection under the writer lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace storage {

using core::json::Value;

inline constexpr std::string_view kTaskLostOwnership = "This processing task no longer owns the recording";

// --- Slim projections (JSON objects; every listed member present, null when the memo lacks it).
// "Record not found" for a missing or purging id; the generation and source views also hide
// trashed memos.
core::Result<Value> load_memo_processing_view(Connection& conn, std::string_view id);
core::Result<Value> load_memo_folder_view(Connection& conn, std::string_view id);
core::Result<Value> load_memo_generation_view(Connection& conn, std::string_view id);
core::Result<Value> load_memo_source_view(Connection& conn, std::string_view id);

struct MemoMetaFields {
  Value fields = Value::object();  // the requested members that the meta part has
  bool needs_full_memo = false;    // a heavy member was asked for, or the memo has body-backed state
};
// Names other than letters, digits and '_' are left out: they would be read as JSON paths.
core::Result<MemoMetaFields> load_memo_meta_fields(Connection& conn, std::string_view id,
                                                   const std::vector<std::string>& names);

struct MemoInventoryRow {
  std::string id;
  bool purging = false;
  std::optional<std::string> updated_at;
  std::optional<std::string> created_at;
  bool oversized = false;  // meta_json longer than 8 MiB characters

  bool operator==(const MemoInventoryRow&) const = default;
};
// Every row (purging and trashed included), ordered by id.
core::Result<std::vector<MemoInventoryRow>> list_memo_inventory(Connection& conn);
// Text `source_path` of every memo that is not purging, newest `seq` first.
core::Result<std::vector<std::string>> list_memo_source_paths(Connection& conn);

// --- Targeted writes

// Sets `updated_at` (and `processing_progress` when given); "Record not found" for a missing or
// purging memo. Not guarded by generation.
core::Status touch_memo_progress(Connection& conn, std::string_view id, const std::optional<Value>& progress,
                                 const core::Clock& clock = core::real_clock());
// Writes top-level light members while the memo is live, not trashed and still owned by
// `expected_generation_id` (null matches a memo without a generation id). Refuses body-backed
// ("cold") members and names that are not plain member names, before anything is written.
core::Status memo_save_worker_fields(Connection& conn, std::string_view id, const Value& expected_generation_id,
                                     const Value& fields, const core::Clock& clock = core::real_clock());
// Non-finite seconds store null. Succeeds whether or not a row changed.
core::Status set_memo_duration(Connection& conn, std::string_view id, double seconds);
// One-way: from now on the memo is frozen against saves and hidden from live reads.
core::Status mark_memo_purging(Connection& conn, std::string_view id);

// Applies `patch` to the meta part and writes it alone when nothing that the body-derived columns
// or translation records depend on changed; otherwise saves the whole memo. Nothing when there is
// no live memo of that id.
using MetaPatch = std::function<void(Value& meta)>;
core::Result<std::optional<Value>> update_memo_meta(Connection& conn, std::string_view id, const MetaPatch& patch);

core::Result<std::optional<Value>> mark_reconstruction_waiting_for_model(Connection& conn, std::string_view id);

// What the workspace open decided for one interrupted memo.
struct RecoveryDecision {
  bool was_active = false;
  Value interrupted_generation_id;  // used only when it is text
  bool resume_when_ready = false;
  bool merged_speakers_pending = false;
  bool restart_interrupted = false;
  std::optional<std::string> action;  // out: "requeue_automatic" or "park_stopped"
};
core::Result<std::optional<Value>> recover_interrupted_memo(Connection& conn, std::string_view id,
                                                            RecoveryDecision& decision,
                                                            const core::Clock& clock = core::real_clock());

// True for a non-empty name of ASCII letters, digits and '_'.
bool is_plain_member_name(std::string_view name);

}  // namespace storage
