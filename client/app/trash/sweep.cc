/*
 * Deletes expired and interrupted recordings in batches and reports the outcome. run_purge calls
 * sweep_batch until it returns false; the calls share one SweepResult for the counts and one `seq`
 * cursor, and each batch takes its locks and its retention cutoff afresh. sweep_task adds the
 * change event and ends the version access once the sweep is over. check_trash_async runs that
 * task as a pool job and hands the caller's callback to a CheckEnd, which answers even if the job
 * throws or is dropped. check_trash and start_startup_sweep are thin callers of it, one waiting
 * for the answer and one ignoring it.
 */
#include "trash/sweep.h"

#include <mutex>
#include <utility>

#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "trash/permanent_delete.h"
#include "trash/retention.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/writer.h"

namespace trash {

using core::json::Value;

// `scanned` and `stop_reason` are left out on purpose of the answer's shape; run_purge puts them
// in the journal.
Value SweepResult::to_json() const {
  return Value{{"deleted", deleted}, {"failed", failed}, {"outcome", outcome}};
}

namespace {

// The writer guard lives only as long as this call, so it is not held while the batch's recordings
// are removed. With no cutoff in force the text stays empty, and only memos already marked as
// purging are listed.
core::Result<std::vector<storage::PurgeCandidate>> list_batch(workspace::WorkspaceState& ws, int64_t cursor,
                                                              const core::Clock& clock) {
  auto writer = TRY(workspace_database::lock_writer_checked(ws.writer()));
  auto cutoff = TRY(retention_cutoff(writer.connection(), core::SysNanos(clock.wall_now())));
  std::optional<std::string> cutoff_text;
  if (cutoff) cutoff_text = core::format_rfc3339(*cutoff);
  return storage::list_purge_candidates(writer.connection(), cursor, kSweepBatchSize, cutoff_text);
}

// One batch under both holds; false when the sweep stops.
bool sweep_batch(workspace::WorkspaceState& ws, std::string_view operation_id, SweepResult& r,
                 int64_t& cursor, const core::Clock& clock) {
  // Both holds last until this function returns, so they are let go between batches and other work
  // can get in. A busy lock ends the whole sweep; nothing here waits for it.
  auto shared = ws.deletion_lock().try_lock_shared();
  if (!shared) {
    r.stop_reason = "recorder_cleanup_busy";
    return false;
  }
  std::unique_lock purge(ws.purge_lock(), std::try_to_lock);
  if (!purge.owns_lock()) {
    r.stop_reason = "trash_purge_busy";
    return false;
  }
  auto batch = list_batch(ws, cursor, clock);
  if (!batch) {
    r.failed += 1;
    r.stop_reason = "persistence";
    return false;
  }
  for (const auto& candidate : *batch) {
    // Moved on before the removal, so a recording that fails does not hold the next batch at its
    // place. A later sweep has to try it again.
    cursor = candidate.seq;
    r.scanned += 1;
    runtime_journal::record("trash", "trash_purge_started",
                            {{"operation_id", operation_id}, {"memo_id", candidate.id}});
    // A false answer is no failure: it is journaled as "skipped" and adds to neither `deleted` nor
    // `failed`. An error is counted and the batch goes on with the next memo.
    auto deleted = remove_recording_storage(ws, candidate.id, true, clock);
    if (!deleted) {
      record_purge_failure(operation_id, candidate.id);
      r.failed += 1;
      continue;
    }
    runtime_journal::record("trash", "trash_purge_finished",
                            {{"operation_id", operation_id},
                             {"memo_id", candidate.id},
                             {"outcome", *deleted ? "completed" : "skipped"}});
    if (*deleted) r.deleted += 1;
  }
  // A full batch may have more behind it. With 40 candidates the batches are 16, 16 and 8, and the
  // third ends the sweep; with 32, a third, empty batch does.
  return static_cast<int64_t>(batch->size()) >= kSweepBatchSize;
}

}  // namespace

SweepResult run_purge(workspace::WorkspaceState& ws, std::string_view operation_id, std::string_view trigger,
                      const core::Clock& clock) {
  runtime_journal::record("trash", "trash_sweep_started",
                          {{"operation_id", operation_id}, {"stage", trigger}});
  SweepResult r;
  int64_t cursor = std::numeric_limits<int64_t>::min();
  while (sweep_batch(ws, operation_id, r, cursor, clock)) {
  }
  // The order of the tests matters. A "persistence" stop has also raised `failed`, so it ends as
  // "failed" or "partial", and "skipped" is left for the two busy reasons. A sweep that deleted 16
  // and then found a lock busy is "skipped" as well.
  if (r.failed > 0 && r.deleted > 0) {
    r.outcome = "partial";
  } else if (r.failed > 0) {
    r.outcome = "failed";
  } else if (!r.stop_reason.empty()) {
    r.outcome = "skipped";
  } else {
    r.outcome = "completed";
  }
  Value fields = {{"operation_id", operation_id}, {"stage", trigger},   {"scanned", r.scanned},
                  {"deleted", r.deleted},         {"failed", r.failed}, {"outcome", r.outcome}};
  if (!r.stop_reason.empty()) fields["reason_code"] = r.stop_reason;
  runtime_journal::record("trash", "trash_sweep", std::move(fields));
  return r;
}

SweepResult sweep_task(workspace::WorkspaceState& ws, workspace::EventEmitter& events,
                       std::string operation_id, std::string trigger, version_access::VersionAccess access,
                       const core::Clock& clock) {
  SweepResult r = run_purge(ws, operation_id, trigger, clock);
  // Sent while the version access is still held; the block below then ends the access before the
  // result goes back, and so before the answer is given.
  if (r.deleted > 0) (void)events.emit(std::string(kTrashChangedEvent), Value());
  { auto done = std::move(access); }
  return r;
}

namespace {

// The check's answer, given once: the sweep's result, or the failure when the sweep never ran.
class CheckEnd {
 public:
  CheckEnd(std::string operation_id, CheckDone done) : operation_id_(std::move(operation_id)), done_(std::move(done)) {}
  // A moved-from function object need not be empty, so it is swapped for null; otherwise the
  // destructor of the moved-from CheckEnd could answer too.
  CheckEnd(CheckEnd&& o) noexcept : operation_id_(std::move(o.operation_id_)), done_(std::exchange(o.done_, nullptr)) {}
  CheckEnd& operator=(CheckEnd&&) = delete;
  // Reached with `done_` still set when the pool destroys the job without running it.
  ~CheckEnd() {
    if (done_) fail();
  }
  // Empties `done_` before calling it, so the destructor finds nothing left to answer. Call either
  // this or fail(), and only once.
  void answer(const SweepResult& result) { std::exchange(done_, nullptr)(result.to_json()); }
  void fail() {
    runtime_journal::record(
        "trash", "trash_sweep",
        {{"operation_id", operation_id_}, {"outcome", "failed"}, {"reason_code", "persistence"}});
    std::exchange(done_, nullptr)(core::fail(std::string(kTrashCleanupFailed)));
  }

 private:
  std::string operation_id_;
  CheckDone done_;
};

}  // namespace

// `ws`, `events` and `clock` are captured by reference and must outlive the job.
void check_trash_async(core::BlockingPool& pool, workspace::WorkspaceState& ws, workspace::EventEmitter& events,
                       std::string trigger, CheckDone done, const core::Clock& clock) {
  auto access = version_access::acquire_version_access(false);
  if (!access) return done(core::fail(access.error()));
  std::string operation_id = core::new_uuid_v4();
  (void)pool.submit([&ws, &events, &clock, operation_id, trigger = std::move(trigger),
                     access = std::move(*access), end = CheckEnd(operation_id, std::move(done))]() mutable {
    SweepResult result;
    try {
      result = sweep_task(ws, events, operation_id, std::move(trigger), std::move(access), clock);
    } catch (...) {
      return end.fail();
    }
    // Outside the try block, so an exception thrown by the callback itself does not lead to fail()
    // and a second answer.
    end.answer(result);
  });
}

core::Result<Value> check_trash(core::BlockingPool& pool, workspace::WorkspaceState& ws,
                                workspace::EventEmitter& events, std::string trigger, const core::Clock& clock) {
  auto [tx, rx] = core::make_oneshot<Value>();
  check_trash_async(pool, ws, events, std::move(trigger),
                    [tx = std::move(tx)](core::Result<Value> answer) mutable { tx.send(std::move(answer)); }, clock);
  // Blocks the calling thread; it can rely on an answer because CheckEnd gives one even for a
  // dropped job.
  return rx.wait();
}

std::string trigger_of(const Value& body) {
  // A body that says "startup" is still "opened", which keeps that trigger for
  // start_startup_sweep.
  const Value& trigger = core::json::member(body, "trigger");
  return trigger.is_string() && trigger.get<std::string>() == "periodic" ? "periodic" : "opened";
}

void start_startup_sweep(core::BlockingPool& pool, workspace::WorkspaceState& ws, workspace::EventEmitter& events) {
  check_trash_async(pool, ws, events, "startup", [](core::Result<Value>) {});
}

}  // namespace trash
