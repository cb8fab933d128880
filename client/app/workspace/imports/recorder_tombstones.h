#pragma once
// Records that keep a permanently deleted recorder recording from coming back: the deletion clock,
// one tombstone per deleted recorder memo and one history entry per imported source copy, all rows
// of `records`. The checks here run on the writer connection the caller holds.
//
// A matching tombstone (same playable audio, same source identity, or same device when one side
// has no identity) blocks an import that carries no batch generation, an import whose batch was
// prepared before the deletion, and every automatic import while the source is still suppressed.
// A manual import clears the suppression.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

inline constexpr std::string_view kDeletionClockKind = "recorder_deletion_clock";
inline constexpr std::string_view kDeletionClockId = "recorder-deletion-clock";
inline constexpr std::string_view kTombstoneKind = "recorder_deleted_memo";
inline constexpr std::string_view kTombstonePrefix = "recorder-deleted:";
inline constexpr std::string_view kHistoryKind = "recorder_history";

inline constexpr std::string_view kIntentionallyDeleted =
    "This recording was intentionally deleted. Select the recorder file again to create a new recording.";
inline constexpr std::string_view kAutomaticImportSuppressed =
    "Intentional local deletion suppresses this automatic import. Select the recorder file manually to "
    "download "
    "again.";
inline constexpr std::string_view kInvalidDeletionClock = "Invalid recorder deletion clock";

// The tombstone predicate shared by the check and the suppression update (?1 identity, ?2 playable
// SHA-256, ?3 device id).
extern const char* const kTombstonePredicate;

// The recorder members of import options as the checks read them.
struct RecorderImportOptions {
  std::optional<std::string> identity;   // empty counts as absent
  std::optional<std::string> sha256;     // empty counts as absent
  std::optional<std::string> device_id;  // empty counts as absent
  bool automatic = false;
  std::optional<int64_t> generation;
  static RecorderImportOptions read(const core::json::Value& options);
  bool source_checks_apply() const { return sha256 && (identity || device_id); }
};

// Before a recorder import creates or reuses memo `memo_id`.
core::Status check_recorder_tombstones(storage::Connection& conn, std::string_view memo_id,
                                       const core::json::Value& options);

// Inside the caller's open transaction; commits on success and rolls back on every failure.
core::Status record_recorder_history(storage::Connection& conn, std::string_view memo_id,
                                     const core::json::Value& options, bool existing);

// The stored generation (0 when absent), or "Invalid recorder deletion clock".
core::Result<int64_t> read_recorder_deletion_clock(storage::Connection& conn);

// Module "trash", event "trash_recorder_import"; never fails.
void journal_recorder_import_decision(std::string_view memo_id, std::string_view outcome,
                                      std::string_view reason_code);

// Any failure counts as nothing.
std::optional<core::json::Value> load_memo_if_present(storage::Connection& writer, std::string_view memo_id);

core::json::Value mark_recorder_import_created(core::json::Value memo);

}  // namespace workspace
