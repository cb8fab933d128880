/*
 * Keeps a cloud_runs row in step with one cloud request, and tracks running requests in memory so
 * that they can be cancelled. record_run_submission inserts the row; begin_send_attempt belongs
 * before each send, record_sent_response after its reply, and mark_run_generated at the end. A
 * CloudRun dropped before that last step is written as cancelled or failed by its destructor.
 * mark_local_result_saved works later from the run id alone. The registry of running requests has
 * its own mutex, apart from the writer lock, and is not stored.
 */
#include "cloud_ai/runs.h"

#include <sqlite3.h>

#include <map>
#include <mutex>

#include "chain_log/chain_log.h"
#include "cloud_ai/config.h"
#include "cloud_ai/tables.h"
#include "core/time.h"
#include "cloud_index/store.h"
#include "core/uuid.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {

using core::json::member;

namespace {

std::unexpected<core::Error> poisoned() { return core::fail(std::string(workspace_database::kPoisonedLockText)); }

// Turns a poisoned writer lock into an ordinary error, so callers can use TRY and hold the guard
// just for their own block.
core::Result<workspace_database::WriterGuard> lock(workspace_database::WorkspaceWriter& writer) {
  auto locked = workspace_database::lock_writer(writer);
  if (locked.poisoned) {
    locked.guard.release();
    return poisoned();
  }
  return std::move(locked.guard);
}

// The recording's current state: its trash mark and whether the target's generation still holds.
struct MemoCheck {
  bool trashed = false;
  bool same_generation = false;
};

core::Result<MemoCheck> check_memo(storage::Connection& conn, std::string_view memo_id, const Value& target) {
  const Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  MemoCheck check;
  check.trashed = !member(memo, "deleted_at").is_null();
  // same_generation stays false on this path, so callers must test trashed first to report the
  // right reason.
  if (check.trashed) return check;
  const Value& generation = member(target, "memo_generation");
  const int64_t current = TRY(memo_lifecycle_generation(conn, memo_id));
  // A target whose generation is missing or not an integer counts as changed, as does one holding
  // 4 when the recording is now at 5.
  check.same_generation = generation.is_number_integer() && generation.get<int64_t>() == current;
  return check;
}

// A missing or unusable count starts at 1; a stored 2 becomes 3.
int64_t count_plus_one(const Value& v) {
  auto n = core::json::as_unsigned(v);
  return n ? static_cast<int64_t>(*n) + 1 : 1;
}

}  // namespace

// Keeps pointers to the writer and the clock, which must both outlive the run because the
// destructor still uses them.
CloudRun::CloudRun(workspace_database::WorkspaceWriter& writer, Value p, std::function<bool()> cancelled,
                   const core::Clock& clock)
    : payload(std::move(p)), writer_(&writer), cancelled_(std::move(cancelled)), clock_(&clock) {}

CloudRun::CloudRun(CloudRun&& other) noexcept
    : payload(std::move(other.payload)),
      completed(other.completed),
      writer_(other.writer_),
      cancelled_(std::move(other.cancelled_)),
      clock_(other.clock_) {
  // A null writer marks the source as empty. Without it the source's destructor would record the
  // run as failed while its new owner is still working.
  other.writer_ = nullptr;
}

CloudRun::~CloudRun() {
  if (writer_ != nullptr) finish_cloud_run_on_drop(*this);
}

core::Result<CloudRun> record_run_submission(workspace_database::WorkspaceWriter& writer, std::string_view run_id,
                                             std::string_view memo_id, std::string_view conversation_id,
                                             const Value& target, const Value& redaction,
                                             std::function<bool()> cancelled, const core::Clock& clock) {
  Value payload = Value::object();
  payload["run_id"] = run_id;
  payload["memo_id"] = memo_id;
  payload["conversation_id"] = conversation_id;
  payload["status"] = "submitted";
  payload["transmission"] = "not-sent";
  payload["send_attempts"] = 0;
  payload["sent_responses"] = 0;
  payload["target"] = clone_resolved_model(target);
  payload["redaction"] = redaction;
  payload["created_at"] = core::now_rfc3339(clock);
  payload["updated_at"] = core::now_rfc3339(clock);
  payload["contract_version"] = "cloud-text-v1";
  {
    // The recording check and the insert share one guard, so nothing that goes through this writer
    // can trash the recording between them.
    auto guard = TRY(lock(writer));
    storage::Connection& conn = guard.connection();
    const MemoCheck check = TRY(check_memo(conn, memo_id, payload["target"]));
    if (check.trashed) return core::fail("Restore this recording before sending");
    if (!check.same_generation)
      return core::fail("This recording was removed after submission; start a new request explicitly");
    storage::Statement st = TRY(conn.prepare_cached(
        "INSERT INTO cloud_runs(id,memo_id,conversation_id,payload,created_at) VALUES(?1,?2,?3,?4,?5)"));
    TRY(st.bind_text(1, run_id));
    TRY(st.bind_text(2, memo_id));
    TRY(st.bind_text(3, conversation_id));
    TRY(st.bind_text(4, core::json::write_compact(payload)));
    TRY(st.bind_text(5, core::now_rfc3339(clock)));
    if (auto inserted = st.execute(); !inserted) {
      // Only a second row under the same id is a repeated submission; a full disk or a busy
      // database keeps its own text.
      if (sqlite3_extended_errcode(conn.raw()) == SQLITE_CONSTRAINT_PRIMARYKEY) return core::fail(std::string(kDuplicateRun));
      return core::fail(inserted.error().message);
    }
  }
  // Reached only once the row is in and the guard is released. The CloudRun is built last, so a
  // refused submission leaves no object whose drop would write a status.
  chain_log::record_cloud_receipt("cloud_run", payload);
  return CloudRun(writer, std::move(payload), std::move(cancelled), clock);
}

core::Status update_run_payload(CloudRun& run) {
  run.payload["updated_at"] = core::now_rfc3339(run.clock());
  {
    auto guard = TRY(lock(run.writer()));
    const int64_t changed = TRY(write_run_payload(guard.connection(), run.payload));
    // Exactly one row must change; 0 means the write found no row it may update. The payload in
    // memory keeps its new values even when the save fails.
    if (changed != 1) return core::fail(std::string(kRunNotSaved));
  }
  chain_log::record_cloud_receipt("cloud_run", run.payload);
  return {};
}

core::Status begin_send_attempt(CloudRun& run) {
  {
    // The conditions are tested again for each attempt, since the recording may have been trashed
    // or purged after submission or between two sends.
    auto guard = TRY(lock(run.writer()));
    storage::Connection& conn = guard.connection();
    const std::string memo_id = core::json::member_text(run.payload, "memo_id");
    const Value& target = member(run.payload, "target");
    const MemoCheck check = TRY(check_memo(conn, memo_id, target));
    if (check.trashed) return core::fail("The recording was deleted; sending stopped");
    if (!check.same_generation) return core::fail("This recording was removed after submission; sending stopped");
    // Runs without an index binding skip this check.
    if (const Value& binding = member(run.payload, "index_binding"); binding.is_object())
      TRY(cloud_index::check_question_binding(conn, memo_id, binding));
    // Only an automatic submission depends on the stored permission. The configuration is loaded
    // afresh here, so a permission withdrawn after submission stops the next attempt.
    if (core::json::text_is(member(target, "submission"), "automatic")) {
      const Value config = TRY(load_cloud_config(conn));
      if (!is_destination_authorized(config, "summary", target))
        return core::fail("Automatic cloud summary permission was revoked or its destination changed");
    }
  }
  // The guard's block has ended by now because update_run_payload takes the writer lock itself.
  run.payload["send_attempts"] = count_plus_one(member(run.payload, "send_attempts"));
  run.payload["status"] = "running";
  // Saved ahead of the send: if the program stops before a reply, the row says "uncertain" and not
  // "not-sent". A further attempt also takes "sent" back to "uncertain" until its own reply
  // arrives.
  run.payload["transmission"] = "uncertain";
  return update_run_payload(run);
}

core::Status record_sent_response(CloudRun& run) {
  // Counted apart from the attempts: 3 attempts with 2 responses mean that one send has no
  // recorded reply.
  run.payload["sent_responses"] = count_plus_one(member(run.payload, "sent_responses"));
  run.payload["transmission"] = "sent";
  return update_run_payload(run);
}

core::Status mark_run_generated(CloudRun& run) {
  run.payload["status"] = "generated";
  // Set before the save, so if that save fails the destructor does not go on to write "failed"
  // over a generated run.
  run.completed = true;
  return update_run_payload(run);
}

void finish_cloud_run_on_drop(CloudRun& run) {
  if (run.completed) return;
  // A requested cancel takes precedence over failure. The result of the save below is dropped, as
  // a destructor has no caller to report it to.
  run.payload["status"] = run.cancelled() ? "cancelled" : "failed";
  run.payload["error"] = kReleaseText;
  (void)update_run_payload(run);
}

core::Status mark_local_result_saved(storage::Connection& conn, std::string_view run_id, const core::Clock& clock) {
  storage::Statement st = TRY(conn.prepare_cached("SELECT payload FROM cloud_runs WHERE id=?1"));
  TRY(st.bind_text(1, run_id));
  auto row = st.step();
  // A failed read and a missing row give the same error.
  if (!row || !*row) return core::fail(std::string(kRunRecordUnavailable));
  Value payload = TRY(core::json::parse(st.text_view(0)));
  // The payload is parsed before this reset because text_view refers to the statement's current
  // row.
  st.reset();
  payload["status"] = "complete";
  payload["local_result_saved"] = true;
  payload["updated_at"] = core::now_rfc3339(clock);
  payload["run_id"] = run_id;
  // Not guarded by "invalidated": the summary is saved by now, so a run its recording's trash
  // cancelled (and a restore brought back) still records that its result was kept.
  storage::Statement update = TRY(conn.prepare_cached("UPDATE cloud_runs SET payload=?2 WHERE id=?1"));
  TRY(update.bind_text(1, run_id));
  TRY(update.bind_text(2, core::json::write_compact(payload)));
  TRY(update.execute());
  return {};
}

namespace {

// The flag is shared with the handle given to the caller: 0 while the request is wanted, 1 once it
// is cancelled.
struct Inflight {
  std::string conversation_id;
  std::shared_ptr<std::atomic<int32_t>> flag;
};

std::mutex registry_mu;
std::map<std::string, Inflight> registry;  // guarded by registry_mu

}  // namespace

InflightCloudRequest::InflightCloudRequest(std::string key, std::shared_ptr<std::atomic<int32_t>> flag)
    : key_(std::move(key)), flag_(std::move(flag)) {}

InflightCloudRequest::InflightCloudRequest(InflightCloudRequest&& other) noexcept
    : key_(std::move(other.key_)), flag_(other.flag_) {
  // A moved-from string has no guaranteed content, so it is emptied explicitly; the destructor
  // takes an empty key to mean that nothing is owned.
  other.key_.clear();
}

InflightCloudRequest::~InflightCloudRequest() {
  if (key_.empty()) return;
  std::lock_guard lock(registry_mu);
  auto it = registry.find(key_);
  // Comparing the flag pointer as well as the id makes sure that a handle removes only the entry
  // it registered.
  if (it != registry.end() && it->second.flag == flag_) registry.erase(it);
}

core::Result<InflightCloudRequest> register_inflight_request(std::string_view run_id, std::string_view conversation_id) {
  std::string key(run_id);
  // The checks and the insert run under one lock, so two callers cannot both pass for the same
  // conversation.
  std::lock_guard lock(registry_mu);
  if (registry.contains(key)) return core::fail("This cloud request identifier is already active");
  // A question the person stopped waiting for no longer holds its conversation: its late answer
  // is dropped before the save, so the next question cannot collide with it.
  for (const auto& [id, entry] : registry)
    if (entry.conversation_id == conversation_id && entry.flag->load(std::memory_order_acquire) == 0)
      return core::fail("This conversation already has a pending message");
  // Cancelled requests still count towards the limit until their handles are destroyed.
  if (registry.size() >= kMaxInflightRequests) return core::fail("Too many pending cloud requests");
  auto flag = std::make_shared<std::atomic<int32_t>>(0);
  registry.emplace(key, Inflight{std::string(conversation_id), flag});
  return InflightCloudRequest(std::move(key), std::move(flag));
}

// True means that the flag is set, not that the work has ended: the entry stays until its handle
// goes, and a second cancel before then returns true again.
core::Result<bool> request_cancel(std::string_view conversation_id, std::string_view run_id) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(std::string(run_id));
  if (it == registry.end()) return core::fail("This cloud request is no longer running");
  if (it->second.conversation_id != conversation_id) return core::fail("This cloud request belongs to another conversation");
  // The release store pairs with the acquire load in register_inflight_request.
  it->second.flag->store(1, std::memory_order_release);
  return true;
}

// Conversations without a running request are passed over, whereas request_cancel reports an
// error.
void cancel_conversation_requests(const std::vector<std::string>& conversation_ids) {
  std::lock_guard lock(registry_mu);
  for (auto& [id, entry] : registry)
    for (const auto& c : conversation_ids)
      if (entry.conversation_id == c) entry.flag->store(1, std::memory_order_release);
}

// Starts no transaction of its own, so whether the deletes and the configuration change take
// effect together is up to the caller.
core::Status delete_recording_cloud_data(storage::Connection& conn, std::string_view memo_id, const core::Clock& clock) {
  Value config = TRY(load_cloud_config(conn));
  std::vector<std::string> conversations;
  {
    // The ids are collected before the rows are deleted, as both the cancelling and the clean-up
    // of selections need them.
    storage::Statement st = TRY(conn.prepare_cached("SELECT id FROM cloud_conversations WHERE memo_id=?1"));
    TRY(st.bind_text(1, memo_id));
    while (TRY(st.step())) conversations.push_back(st.text(0));
  }
  cancel_conversation_requests(conversations);
  config["selections"]["memos"].erase(std::string(memo_id));
  for (const auto& c : conversations) config["selections"]["conversations"].erase(c);
  // A table name cannot be a bound parameter, so it is joined into the SQL from this fixed list;
  // the recording id is bound.
  for (std::string_view table : {"cloud_messages", "cloud_conversations", "cloud_runs"}) {
    storage::Statement st = TRY(conn.prepare("DELETE FROM " + std::string(table) + " WHERE memo_id=?1"));
    TRY(st.bind_text(1, memo_id));
    TRY(st.execute());
  }
  // Saved last, so a failed delete returns before the stored selections change.
  return save_cloud_config(conn, config, clock);
}

}  // namespace cloud_ai
