#pragma once
// The integrity record of a recording session: one row of `records` (kind "recording_integrity",
// id "recording-integrity:<session id>") saying whether and why the capture is flagged, the state
// of the current playback-output change, and the last capture controls.
//
// Writes run in short IMMEDIATE transactions with a bounded busy timeout (the connection's own is
// restored afterwards), so capture never stalls behind the workspace's writer; a durable fallback
// file (integrity_fallback.h) carries the flag across a write that failed, and is folded in by the
// next write or load on a writable connection, and by the sweep when a workspace opens.
//
// Playback-change outcome transitions (stored -> given):
//   ""          : "prepared" accepted (its id becomes current); anything else "playback_output_stale"
//   "prepared"  : "prepared" replaces the id; others accepted for the current id
//   "pending"   : "prepared" -> "playback_output_busy"; others accepted for the current id
//   "confirmed" : "prepared" accepted (an empty reason becomes "playback_route_change");
//                 only "confirmed" again for the current id, else stale
//   "unchanged", "rejected": "prepared" accepted; only the same outcome again, else stale
//   "unconfirmed": "prepared" -> busy; only "unconfirmed" again, else stale
// A reason, once stored, never changes.
//
// A fallback file that cannot be valid (oversized, malformed, another session's) is moved aside to
// "<id>.<uuid>.invalid" in the same folder and journaled, so the recording stays readable.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "recording/integrity_fallback.h"
#include "recording/integrity_receipt.h"
#include "storage/sqlite.h"

namespace recording::integrity {

inline constexpr const char* kPlaybackBusy = "playback_output_busy";
inline constexpr const char* kPlaybackStale = "playback_output_stale";
inline constexpr std::string_view kRecordKind = "recording_integrity";
inline constexpr std::chrono::milliseconds kUpdateBusyTimeout{250};
inline constexpr std::chrono::seconds kCreateBusyTimeout{5};

std::string record_id(std::string_view session_id);
bool is_known_outcome(std::string_view outcome);  // the six outcomes (not the empty one)
bool controls_valid(const Controls& controls);

// A second connection to "voice.sqlite3" of the workspace folder (which must exist), synchronous
// FULL, 250 ms busy timeout.
core::Result<storage::Connection> open_connection(const std::filesystem::path& workspace_dir);

struct Operation {
  std::string operation_id;
  std::string outcome;
};

struct WriteRequest {
  std::optional<std::string> reason;            // absent when empty
  std::optional<std::string> secondary_reason;  // tried after `reason`
  std::optional<Operation> operation;
  std::optional<Controls> controls;
  std::chrono::milliseconds busy_timeout = kUpdateBusyTimeout;
  bool create_only = false;
};

core::Result<Receipt> write_integrity(storage::Connection& conn, std::string_view session_id, const WriteRequest& request);
// On a connection that may not write (inside a transaction, read-only, query-only) a fallback file
// is merged into the answer without writing.
core::Result<std::optional<Receipt>> load_integrity(storage::Connection& conn, std::string_view session_id);
// Copies the stored integrity into the memo's "recording" object (made an object when it is not).
core::Status attach_integrity(storage::Connection& conn, core::json::Value& memo);
// Deletes the row only while it still holds exactly `receipt`; never waits for a lock.
core::Result<bool> clear_integrity(storage::Connection& conn, const Receipt& receipt);
// Deletes the session's fallback file, then its row, whatever they hold: for a recording that
// never held a sample and is removed. The file goes first, so a failure leaves nothing that could
// bring the row back without the folder.
core::Status discard_integrity(storage::Connection& conn, const std::filesystem::path& workspace_dir,
                               std::string_view session_id);
// store_fallback with its journal event.
core::Status write_fallback(const std::filesystem::path& workspace_dir, std::string_view session_id,
                            std::string_view reason);
// Loads every session that has a fallback file, folding the files in; errors are ignored.
void reconcile_fallbacks(const std::filesystem::path& workspace_dir, storage::Connection& conn);

// Registers reconcile_fallbacks as the workspace-open step, and attach_integrity as the memo
// stores' and list views' decoration.
void install_services();

// Tests: the set of sessions whose "pending" reconciliation was journaled.
void forget_pending_reports_for_tests();

}  // namespace recording::integrity
