/*
 * Keeps the current set of hooks as one shared immutable snapshot and forwards calls through it.
 * Registration swaps the pointer under a mutex, and a reader copies the pointer under the same
 * mutex, then calls hooks without any lock. The functions in `hooks` take the snapshot as a
 * parameter, so one operation can use the same set throughout, and they supply the neutral result
 * when a hook is empty.
 */
#include "workspace_database/neighbour_hooks.h"

#include <mutex>

namespace workspace_database {
namespace {

std::mutex g_hooks_mu;
// A function-local static is built on first use, so registration during static initialisation
// works too, and it starts with an empty set, so the pointer is never null. The returned reference
// may only be used while `g_hooks_mu` is held.
std::shared_ptr<const NeighbourHooks>& hooks_slot() {
  static std::shared_ptr<const NeighbourHooks> slot = std::make_shared<const NeighbourHooks>();
  return slot;
}

}  // namespace

void set_neighbour_hooks(NeighbourHooks hooks) {
  // Allocated before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<const NeighbourHooks>(std::move(hooks));
  std::lock_guard lock(g_hooks_mu);
  hooks_slot() = std::move(next);
}

// Returns a copy of the pointer, so the old set lives on until its last reader lets go.
std::shared_ptr<const NeighbourHooks> neighbour_hooks() {
  std::lock_guard lock(g_hooks_mu);
  return hooks_slot();
}

namespace hooks {

core::Status load_summary_state(const NeighbourHooks& h, storage::Connection& conn, Value& memo) {
  if (h.load_summary_state) return h.load_summary_state(conn, memo);
  return {};
}

void annotate_merge_sources(const NeighbourHooks& h, storage::Connection& conn, Value& memo) {
  if (h.annotate_merge_sources) h.annotate_merge_sources(conn, memo);
}

void timing_validation_view(const NeighbourHooks& h, Value& memo) {
  if (h.timing_validation_view) h.timing_validation_view(memo);
}

std::optional<Value> project_memo_timing(const NeighbourHooks& h, const Value& memo) {
  if (h.project_memo_timing) return h.project_memo_timing(memo);
  return std::nullopt;
}

bool projected_timing_current(const NeighbourHooks& h, const Value& memo) {
  return h.projected_timing_current ? h.projected_timing_current(memo) : false;
}

std::optional<std::string> source_hash_of_memo(const NeighbourHooks& h, const Value& memo) {
  if (h.source_hash_of_memo) return h.source_hash_of_memo(memo);
  return std::nullopt;
}

core::Status reconcile_memo_translations(const NeighbourHooks& h, storage::Connection& conn, const Value& memo) {
  if (h.reconcile_memo_translations) return h.reconcile_memo_translations(conn, memo);
  return {};
}

Value artifact_summaries(const NeighbourHooks& h, const std::vector<Value>& records,
                         const std::optional<std::string>& source_hash) {
  if (h.artifact_summaries) return h.artifact_summaries(records, source_hash);
  // Records [a (new), b, a (old)] give an object with the new a and b; records without a text `id`
  // are left out.
  Value out = Value::object();
  for (const Value& record : records) {
    const Value& id = core::json::member(record, "id");
    // Newest first: an older record with the same id does not replace the newer one.
    if (id.is_string() && !out.contains(id.get_ref<const std::string&>())) out[id.get<std::string>()] = record;
  }
  return out;
}

void attach_translation_artifacts(const NeighbourHooks& h, storage::Connection& conn, Value& memo) {
  if (h.attach_translation_artifacts) h.attach_translation_artifacts(conn, memo);
}

core::Status attach_integrity(const NeighbourHooks& h, storage::Connection& conn, Value& memo) {
  if (h.attach_integrity) return h.attach_integrity(conn, memo);
  return {};
}

std::vector<Value> collect_alignment_and_timing_basis(const NeighbourHooks& h, const std::vector<Value>& segments) {
  if (h.collect_alignment_and_timing_basis) return h.collect_alignment_and_timing_basis(segments);
  return segments;
}

}  // namespace hooks
}  // namespace workspace_database
