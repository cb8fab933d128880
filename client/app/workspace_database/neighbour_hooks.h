#pragma once
// The registration point through which other subsystems plug their memo-related services into the
// memo store, the record store and the list views.
//
// Each hook is registered by the subsystem named beside it, once at start-up before any workspace
// is opened. A hook left empty behaves as for a workspace that holds none of that subsystem's data:
// nothing is attached, nothing is stored, no hash is computed. The memo store never fails because a
// subsystem is absent.
//
// Thread safety: `set_neighbour_hooks` swaps an immutable snapshot under a lock; readers take a
// snapshot once per operation, so a registration never tears an operation in half.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace storage {
class Connection;
}

namespace workspace_database {

using core::json::Value;

struct NeighbourHooks {
  // --- Summary documents and export: `summaries::load_summary_state`. Adds the memo's summary
  // documents, selected summary and mind-map state. Default: nothing attached.
  std::function<core::Status(storage::Connection&, Value& memo)> load_summary_state;

  // --- Recording merge and media import: `recording_merge::annotate_merge_sources`. Never fails.
  // Default: nothing attached.
  std::function<void(storage::Connection&, Value& memo)> annotate_merge_sources;

  // --- Cloud speech recognition and transcript timing.
  // `transcript_timing::timing_validation_view`; never fails. Default: nothing attached.
  std::function<void(Value& memo)> timing_validation_view;
  // `transcript_timing::project_memo_timing`; pure. Default: no projection applies.
  std::function<std::optional<Value>(const Value& memo)> project_memo_timing;
  // `transcript_timing::projected_timing_current`; pure. Default: false.
  std::function<bool(const Value& memo)> projected_timing_current;

  // --- Translation.
  // `translation::source_hash_of_memo`; pure. Default: no hash (nothing to translate).
  std::function<std::optional<std::string>(const Value& memo)> source_hash_of_memo;
  // `translation::reconcile_memo_translations`; runs inside the save's savepoint, an error rolls
  // the save back. Default: nothing to reconcile.
  std::function<core::Status(storage::Connection&, const Value& memo)> reconcile_memo_translations;
  // `translation::artifact_summaries`; never fails. Default: each record with a text `id`, keyed
  // by it and unannotated. Long memo lists call it from several threads at once: it must be pure.
  std::function<Value(const std::vector<Value>& records, const std::optional<std::string>& source_hash)>
      artifact_summaries;
  // `translation::attach_translation_artifacts`; never fails. Default: nothing attached.
  std::function<void(storage::Connection&, Value& memo)> attach_translation_artifacts;

  // --- Recording session: `recording::integrity::attach_integrity`. On failure the memo is left as
  // it was and the caller's read fails. Default: nothing attached.
  std::function<core::Status(storage::Connection&, Value& memo)> attach_integrity;

  // --- Workspace service: `workspace::collect_alignment_and_timing_basis`, which joins adjacent
  // pieces of one original passage. Default: the segments unchanged.
  std::function<std::vector<Value>(const std::vector<Value>& segments)> collect_alignment_and_timing_basis;
};

// Replaces the registered hooks as a whole. Subsystems register at start-up; tests install their
// own and restore the previous set afterwards.
void set_neighbour_hooks(NeighbourHooks hooks);
// The current snapshot; never null.
std::shared_ptr<const NeighbourHooks> neighbour_hooks();

// Calls through a snapshot with the neutral behaviour for empty hooks.
namespace hooks {
core::Status load_summary_state(const NeighbourHooks& h, storage::Connection& conn, Value& memo);
void annotate_merge_sources(const NeighbourHooks& h, storage::Connection& conn, Value& memo);
void timing_validation_view(const NeighbourHooks& h, Value& memo);
std::optional<Value> project_memo_timing(const NeighbourHooks& h, const Value& memo);
bool projected_timing_current(const NeighbourHooks& h, const Value& memo);
std::optional<std::string> source_hash_of_memo(const NeighbourHooks& h, const Value& memo);
core::Status reconcile_memo_translations(const NeighbourHooks& h, storage::Connection& conn, const Value& memo);
Value artifact_summaries(const NeighbourHooks& h, const std::vector<Value>& records,
                         const std::optional<std::string>& source_hash);
void attach_translation_artifacts(const NeighbourHooks& h, storage::Connection& conn, Value& memo);
core::Status attach_integrity(const NeighbourHooks& h, storage::Connection& conn, Value& memo);
std::vector<Value> collect_alignment_and_timing_basis(const NeighbourHooks& h, const std::vector<Value>& segments);
}  // namespace hooks

}  // namespace workspace_database
