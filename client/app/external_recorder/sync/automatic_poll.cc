/*
 * Paces automatic reconnects to a recorder and picks the recordings for an automatic batch. A run
 * makes at most one reconnect call, and the attempt count, backoff deadline and authorization flag
 * carry over to the next run. Selection works from a history grouped by source key: it drops
 * excluded, canceled, already held and recovery-bound files, then judges the rest against the time
 * boundary. The chosen ids finally go into a batch request.
 */
#include "external_recorder/sync/automatic_poll.h"

#include <algorithm>
#include <unordered_set>

#include "core/uuid.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/sync_records.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

// Takes backoff_mu_ itself, so run() calls it only where it no longer holds that lock.
void TrustedReconnectSchedule::reset() {
  attempts_.store(0, std::memory_order_release);
  std::lock_guard lock(backoff_mu_);
  backoff_until_.reset();
}

void TrustedReconnectSchedule::run(std::string_view device_id) {
  const bool undetermined = ports_.authorization_undetermined && ports_.authorization_undetermined();
  // The exchange yields the previous answer, so a journal line is written when waiting starts or
  // ends and not on each run in between.
  const bool was_waiting = waiting_authorization_.exchange(undetermined, std::memory_order_acq_rel);
  if (undetermined) {
    if (!was_waiting) service_.journal_event("trusted_reconnect_waiting_authorization", Value::object());
    return;
  }
  if (was_waiting) service_.journal_event("trusted_reconnect_authorization_resolved", Value::object());
  const uint64_t attempt = attempts_.load(std::memory_order_acquire);
  // Once the limit is reached nothing more is tried until the count is reset.
  if (attempt >= kAutomaticReconnectAttempts) return;
  {
    std::lock_guard lock(backoff_mu_);
    if (backoff_until_ && clock_.mono_now() < *backoff_until_) return;
  }
  // Worked out from the count read before the reconnect, which raises it. Attempts 0, 1 and 2 give
  // one, two and four times the first backoff.
  const auto backoff = kFirstReconnectBackoff * (1u << attempt);
  // Without a reconnect port the result is the recovery-changed error, which ends the run below
  // with no backoff, journal line or state change.
  core::Status reconnected = ports_.reconnect ? ports_.reconnect(device_id) : core::fail(kRecoveryChangedText);
  if (reconnected) {
    reset();
    return;
  }
  if (reconnected.error().message == kRecoveryChangedText) return;
  {
    std::lock_guard lock(backoff_mu_);
    // The wait is measured from the end of the failed attempt, so a slow reconnect does not use up
    // its own backoff.
    backoff_until_ = clock_.mono_now() + backoff;
  }
  // The reconnect counted the attempt itself (and a reconnect that got as far as ready reset it).
  const uint64_t wait_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
  service_.journal_event("trusted_reconnect_failed", Value{{"device_id", std::string(device_id)},
                                                           {"attempt", attempt + 1},
                                                           {"wait_ms", wait_ms},
                                                           {"error", reconnected.error().message}});
  service_.update_and_publish([&](Value& live) {
    // The published number counts from 1. The phase turns from waiting to failed when that number
    // reaches the limit.
    live["reconnect"] =
        Value{{"phase", attempt + 1 < kAutomaticReconnectAttempts ? "waiting" : "failed"}, {"attempt", attempt + 1}};
  });
}

// A missing, textual or fractional boundary gives nullopt and not zero, so no boundary stays
// distinct from one at time zero.
std::optional<int64_t> boundary_of(const Value& preferences) {
  const Value& boundary = json::member(preferences, "auto_sync_boundary_ms");
  if (boundary.is_number_integer()) return boundary.get<int64_t>();
  if (boundary.is_number_unsigned() && boundary.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(boundary.get<uint64_t>());
  return std::nullopt;
}

namespace {

bool history_tombstoned(const std::vector<Value>& records) {
  return std::any_of(records.begin(), records.end(),
                     [](const Value& r) { return json::is_true(json::member(r, "tombstone")); });
}

// Whether the workspace already holds this source (so the file is passed over), in the order the
// checks are cheapest and the service's set is looked at again after each that may add to it.
core::Result<bool> source_already_held(const CandidateInput& input, std::unordered_set<std::string>& imported,
                                       const std::string& key, const transport::DeviceFile& file) {
  static const std::vector<Value> kNoHistory;
  const auto found = input.history.find(key);
  const std::vector<Value>& records = found == input.history.end() ? kNoHistory : found->second;
  const bool tombstoned = history_tombstoned(records);
  // Looks in this pass's own set first and then asks the service, whose answer may change between
  // two calls.
  auto in_set = [&] { return imported.contains(key) || (input.imported_now && input.imported_now(key)); };
  if (in_set()) {
    if (tombstoned) return true;
    // A tombstoned source is held without looking at its copy. Otherwise a copy that is not intact
    // does not settle the matter, and the checks below still get their say; with no such check
    // provided, the copy counts as intact.
    if (!input.imported_copy_intact || TRY(input.imported_copy_intact(key))) return true;
  }
  if (input.confirm_retained_copy && TRY(input.confirm_retained_copy(file))) {
    imported.insert(key);
    return true;
  }
  if (tombstoned && in_set()) return true;
  // A history record speaks for this file only when its original hashed equal in this session.
  const auto observed = input.observed_hashes.find(key);
  // With no hash observed in this session, the history alone cannot hold a file back, not even
  // through a tombstone.
  if (observed == input.observed_hashes.end()) return false;
  for (const Value& record : records) {
    if (!json::text_is(json::member(json::member(record, "source_copy"), "sha256"), observed->second)) continue;
    // A matching record holds the source if it is a tombstone, or if its playable hash still leads
    // to a memo. Only the memo path reports an association; both report the source as imported.
    bool held = json::is_true(json::member(record, "tombstone"));
    if (!held && input.memo_for_source)
      if (const auto playable = json::as_string(json::member(record, "playable_sha256")))
        if (const std::optional<std::string> memo = TRY(input.memo_for_source(key, *playable))) {
          held = true;
          if (input.note_association) input.note_association(key, *memo, *playable);
        }
    if (held) {
      imported.insert(key);
      if (input.note_imported) input.note_imported(key);
      return true;
    }
  }
  return false;
}

}  // namespace

// Records of other recorders and records without a source identity are dropped; the rest keep
// their order within each source.
SourceHistory history_by_source(const std::vector<Value>& records, std::string_view device_id) {
  SourceHistory out;
  for (const Value& record : records)
    if (json::text_is(json::member(record, "device_id"), device_id))
      if (auto identity = json::as_string(json::member(record, "source_identity")))
        out[std::string(*identity)].push_back(record);
  return out;
}

// An exclusion lapses only when both hashes are known and differ. Recorded a1 against observed b2
// no longer applies, while a1 with nothing observed still does.
bool exclusion_applies(const Value& entry, const std::optional<std::string>& observed_sha256) {
  if (!entry.is_object()) return false;
  const auto recorded = json::as_string(json::member(entry, "source_sha256"));
  return !(recorded && observed_sha256 && *recorded != *observed_sha256);
}

core::Result<SourceHistory> read_source_history(batches::ManagementDocument& document, std::string_view device_id) {
  workspace_database::WorkspaceWriter* writer = document.writer();
  // With no writer the history is empty, which callers cannot tell from a recorder that has none.
  if (writer == nullptr) return SourceHistory();
  // A light snapshot: the pass reads beside the writer, which it takes only when the pool refuses.
  workspace_database::ReadPool* pool = document.read_pool();
  std::vector<Value> records =
      pool ? TRY(workspace_database::read_recorder_history({*pool, *writer}))
           : TRY(batches::light_workspace_read<std::vector<Value>>(
                 document, [](storage::Connection& c) { return workspace_database::list_records(c, kHistoryKind); }));
  return history_by_source(records, device_id);
}

// A failure while checking one file ends the whole selection with that error, so no partial choice
// is returned.
core::Result<CandidateChoice> select_automatic_candidates(const CandidateInput& input) {
  CandidateChoice choice;
  // A copy, so that sources found during this pass can be added without changing the input.
  std::unordered_set<std::string> imported(input.imported_this_session.begin(), input.imported_this_session.end());
  // Recordings that wait for manual recovery in a batch of this recorder.
  std::unordered_set<std::string> awaiting_recovery;
  if (input.batches.is_array())
    for (const Value& batch : input.batches) {
      if (!json::is_true(json::member(batch, "manual_recovery_required")) ||
          !json::text_is(json::member(batch, "device_id"), input.device_id))
        continue;
      const Value& items = json::member(batch, "items");
      if (!items.is_array()) continue;
      for (const Value& item : items)
        if (auto identity = json::as_string(json::member(item, "identity"));
            identity && !json::text_is(json::member(item, "import_status"), "imported"))
          awaiting_recovery.emplace(*identity);
    }
  for (const transport::DeviceFile& file : input.files) {
    const auto key = batches::recorder_source_key(input.device_id, file);
    if (!key) {
      // Without a key the file cannot be matched against anything, so it is passed over and
      // reported, once for each such file.
      choice.incomplete_metadata = true;
      if (input.publish_incomplete_metadata) input.publish_incomplete_metadata();
      continue;
    }
    const auto seen = input.observed_hashes.find(*key);
    const std::optional<std::string> observed =
        seen == input.observed_hashes.end() ? std::nullopt : std::optional<std::string>(seen->second);
    // Exclusions and cancellations come first because they need only values already in hand, while
    // the next check may call out through the input's callbacks.
    if (exclusion_applies(json::member(input.excluded, *key), observed) ||
        exclusion_applies(json::member(input.canceled, *key), observed))
      continue;
    // The held check runs first even for a file awaiting recovery, so whatever it learns about
    // imports is still reported.
    if (TRY(source_already_held(input, imported, *key, file)) || awaiting_recovery.contains(*key)) continue;
    switch (judge_against_boundary(file.name, input.policy_in_force, input.boundary_ms, input.clock,
                                   input.started_ms)) {
      case BoundaryVerdict::Candidate:
        choice.file_ids.push_back(file.id);
        break;
      // A file that cannot be judged is counted but not chosen; one before the boundary is dropped
      // without a count.
      case BoundaryVerdict::Unverifiable:
        ++choice.unverifiable;
        break;
      case BoundaryVerdict::BeforeBoundary:
        break;
    }
  }
  return choice;
}

// Each call makes a new request id, even for the same files. The two options default differently:
// a missing auto_transcribe means true, since only an explicit false turns it off, while
// auto_reconstruct must be explicitly true.
Value automatic_batch_request(const Value& snapshot, const Value& preferences, const std::vector<std::string>& file_ids) {
  Value ids = Value::array();
  for (const auto& id : file_ids) ids.push_back(id);
  return Value{{"request_id", core::new_uuid_v4()},
               {"session_id", json::member(snapshot, "session_id")},
               {"file_ids", std::move(ids)},
               {"folder_id", json::member(preferences, "target_folder_id")},
               {"auto_process", json::member(preferences, "auto_transcribe") != Value(false)},
               {"auto_reconstruct", json::is_true(json::member(preferences, "auto_reconstruct"))},
               {"automatic", true}};
}

}  // namespace external_recorder::sync
