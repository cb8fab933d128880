/*
 * Runs translation jobs one at a time on a worker thread that enqueue() starts and that ends when
 * the queue is empty. For each job run_job() marks the record running, resumes from its
 * checkpoint, translates segment by segment and saves the record as ready; an error leads either
 * back to the queue or to record_failure(). The writer lock is taken for short stretches and not
 * held while the engine translates, so the job token is compared again after each gap in which
 * something was written. mutex_ guards the queue and the worker's state.
 */
#include "translation/jobs.h"

#include "core/time.h"
#include "core/unicode.h"
#include "translation/checkpoint.h"
#include "translation/language.h"
#include "translation/passages.h"
#include "translation/records.h"
#include "translation/source.h"
#include "translation/upkeep.h"
#include "workspace_database/record_store.h"

namespace translation {

using core::json::member;
using core::json::Value;
namespace wdb = workspace_database;

namespace {

constexpr std::chrono::milliseconds kLivePoll{150};
constexpr std::string_view kCheckpointSegments = "work_checkpoint.segments";

// An unset port and a null writer both become an error, so callers need no check of their own.
core::Result<wdb::WriterGuard> lock(const JobPorts& ports) {
  wdb::WorkspaceWriter* writer = ports.writer ? ports.writer() : nullptr;
  if (!writer) return core::fail("The workspace is not open");
  return wdb::lock_writer_checked(*writer);
}

bool live(const JobPorts& ports) { return ports.live_session_count && ports.live_session_count() != 0; }

// Dropping the inner `previous` keeps the history one level deep; otherwise each finished run
// would nest all the earlier ones.
Value previous_of(Value record) {
  record.erase("previous");
  record.erase("work_checkpoint");
  record["status"] = "ready";
  record["requested_source_hash"] = member(record, "source_hash");
  record["error"] = "";
  return record;
}

}  // namespace

TranslationJobQueue::~TranslationJobQueue() { shutdown(); }

void TranslationJobQueue::shutdown() {
  stopping_.store(true);
  std::thread worker;
  {
    std::lock_guard guard(mutex_);
    // The thread is moved out and joined without the lock, because the worker takes mutex_ itself
    // and a join under it would deadlock.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  // An enqueue meanwhile saw the stop and started nothing; from here on it finds no engine.
  std::lock_guard guard(mutex_);
  ports_ = JobPorts{};
  // Lets the queue work again once new ports are set. Jobs still queued are kept.
  stopping_.store(false);
}

void TranslationJobQueue::set_ports(JobPorts ports) {
  std::lock_guard guard(mutex_);
  ports_ = std::move(ports);
}

size_t TranslationJobQueue::queued() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

void TranslationJobQueue::enqueue(TranslationJob job) {
  std::lock_guard guard(mutex_);
  // Only waiting jobs are compared. The running job has left the queue, so it can be queued again,
  // which run_job() relies on when it steps aside.
  for (const auto& queued_job : queue_)
    if (queued_job.memo_id == job.memo_id && queued_job.translation_id == job.translation_id) return;
  queue_.push_back(std::move(job));
  // The job stays queued even when no worker may start. A call from the worker itself returns here
  // too, as worker_running_ is still true, and so does not reach the join of its own thread.
  if (worker_running_ || !ports_.engine || stopping_.load()) return;
  worker_running_ = true;
  if (worker_.joinable()) worker_.join();  // the previous worker has finished its last step
  worker_ = std::thread([this] { run_worker(); });
}

// Waits for the worker to end, not for an empty queue: after a stop, jobs may remain.
void TranslationJobQueue::wait_idle() {
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [this] { return !worker_running_; });
}

void TranslationJobQueue::emit(const std::string& memo_id, const Value& record) {
  if (ports_.emit_updated) ports_.emit_updated(Value{{"memo_id", memo_id}, {"translation", record}});
}

void TranslationJobQueue::run_worker() {
  auto stop = [this] {
    std::lock_guard guard(mutex_);
    worker_running_ = false;
    idle_.notify_all();
  };
  while (true) {
    if (stopping_.load() || (ports_.shutting_down && ports_.shutting_down())) return stop();
    // Waits without taking a job, so the queue keeps its order and a stop is noticed within about
    // one poll.
    if (live(ports_)) {
      ports_.clock->sleep_for(kLivePoll);
      continue;
    }
    std::optional<TranslationJob> job;
    {
      // The empty check and the cleared flag share one lock with enqueue(): a job added at this
      // moment is either seen here or starts a new worker.
      std::lock_guard guard(mutex_);
      if (queue_.empty()) {
        worker_running_ = false;
        idle_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Read before the run so that record_failure() can tell whether the record still belongs to
    // it. It stays empty if the lock or the load fails, and then no failure is recorded.
    std::optional<Value> token;
    if (auto held = lock(ports_)) {
      if (auto record = wdb::load_record(held->connection(), kRecordKind, job->translation_id))
        token = member(*record, "job_token");
    }
    // Compared again after an error: 7 before and 8 after puts the job back in the queue even if
    // no session is live by then.
    const uint64_t generation = ports_.live_session_generation ? ports_.live_session_generation() : 0;
    auto run = run_job(*job);
    if (!run) {
      const bool displaced =
          live(ports_) || (ports_.live_session_generation && ports_.live_session_generation() != generation);
      if (displaced) {
        enqueue(std::move(*job));
        continue;
      }
      record_failure(*job, token, run.error().message);
    }
  }
}

void TranslationJobQueue::record_failure(const TranslationJob& job, const std::optional<Value>& token,
                                         const std::string& error) {
  auto held = lock(ports_);
  if (!held) return;
  auto record = wdb::load_record(held->connection(), kRecordKind, job.translation_id);
  // A changed token means a newer request owns the record, and this run's error must not mark it
  // failed.
  if (!record || !token || member(*record, "job_token") != *token) return;
  const Value& status = member(*record, "status");
  if (status != "running" && status != "pending") return;
  (*record)["status"] = "failed";
  (*record)["error"] = error;
  if (wdb::save_record(held->connection(), kRecordKind, *record)) emit(job.memo_id, *record);
}

// Success does not mean finished: a trashed memo, a replaced token and a requeued job also return
// it, which keeps run_worker() from recording a failure.
core::Status TranslationJobQueue::run_job(const TranslationJob& job) {
  // Held until the function returns, so the turn covers the whole job.
  std::shared_ptr<void> turn = ports_.acquire_turn ? ports_.acquire_turn() : nullptr;
  if (ports_.check_version_access) TRY(ports_.check_version_access());
  if (live(ports_)) {
    enqueue(job);
    return {};
  }

  Value record;
  Value source;
  std::string hash;
  Value token;
  std::string token_key;
  Value finished = Value::array();
  std::vector<std::string> texts;
  std::string target;
  std::string model;
  DatabaseChangeWatch watch;
  {
    auto held = TRY(lock(ports_));
    storage::Connection& conn = held.connection();
    Value memo = TRY(wdb::load_record(conn, "memo", job.memo_id));
    if (in_trash(memo)) {
      if (auto trashed = wdb::load_record(conn, kRecordKind, job.translation_id)) {
        (*trashed)["status"] = "failed";
        (*trashed)["resume_on_restore"] = true;
        (*trashed)["error"] = std::string(kTrashedTranslation);
        TRY(wdb::save_record(conn, kRecordKind, *trashed));
      }
      // The failed state is already saved; an error here would send the job on to the failure
      // handling.
      return {};
    }
    record = TRY(wdb::load_record(conn, kRecordKind, job.translation_id));
    source = TRY(transcript_translation_source(memo));
    hash = content_hash_without_revision(source);
    if (member(record, "status") == "ready" && member(record, "source_hash") == hash) return {};
    record["status"] = "running";
    TRY(wdb::save_record(conn, kRecordKind, record));
    token = member(record, "job_token");
    // Noted after the save, or the job's own write would look like a change.
    watch.note(conn);
  }
  // The rows are keyed by the token's JSON text, so a string token abc is looked up with its
  // quotes.
  token_key = core::json::write_compact(token);
  target = std::string(core::json::as_string(member(record, "target_language")).value_or("auto"));
  auto requested = core::json::as_string(member(record, "requested_model"));
  model = requested ? std::string(*requested) : ports_.preferred_model();

  {
    // Resume from the checkpoint of this very run: the record read whole, then the rows an earlier
    // version kept in a table of the job's own. The save takes them all into the head.
    auto held = TRY(lock(ports_));
    storage::Connection& conn = held.connection();
    // The lock was free since the first block, so a write in between calls for a fresh record and
    // a new look at the token.
    if (!watch.unchanged(conn)) {
      Value current = TRY(wdb::load_record(conn, kRecordKind, job.translation_id));
      if (member(current, "job_token") != token) return {};
      record = std::move(current);
    }
    const Value& checkpoint = member(record, "work_checkpoint");
    // All three must match. A different model or an edited transcript starts again from the first
    // segment instead of mixing two runs.
    if (member(checkpoint, "job_token") == token && member(checkpoint, "source_hash") == hash &&
        member(checkpoint, "model") == model) {
      if (member(checkpoint, "segments").is_array()) finished = checkpoint["segments"];
      // Rows an earlier version appended after the head carry on the same run.
      for (Value& row : TRY(load_checkpoint_segments(conn, job.translation_id, token_key)))
        finished.push_back(std::move(row));
    }
    for (const auto& done : finished) texts.emplace_back(core::json::as_string(member(done, "text")).value_or(""));
    record["work_checkpoint"] =
        Value{{"job_token", token}, {"source_hash", hash}, {"model", model}, {"segments", finished}};
    TRY(wdb::save_record(conn, kRecordKind, record));
    TRY(clear_checkpoint_segments(conn, job.translation_id));
    watch.note(conn);
  }

  // Blank segments are never in `finished`, so they must not use up the skip. With A, blank, B, C
  // and two finished, A and B are skipped and C is translated first.
  size_t skip = finished.size();
  for (const Value& segment : source["segments"]) {
    auto text = core::json::as_string(member(segment, "text"));
    if (!text || core::unicode::is_blank(*text)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (live(ports_)) {
      // What is finished is already in the checkpoint, so the later run carries on from this
      // segment.
      enqueue(job);
      return {};
    }
    // Resolved from each segment's own text, so the pair can differ within one transcript.
    const LanguagePair pair = TRY(resolve_language_pair(*text, target));
    std::string joined;
    for (const std::string& passage : split_translation_passages(*text)) {
      // Nothing raises this fresh cancel flag; as the request is not live, it gives way to live
      // sessions and to shutdown.
      TranslationRequest request{passage, pair.target, model, "", false, std::make_shared<core::CancelFlag>()};
      TranslationOutput out = TRY(ports_.engine->translate(request));
      if (!joined.empty()) joined += "\n";
      joined += out.text;
    }
    texts.push_back(joined);
    // A source id of 7 is kept twice: as the text "7" in `id` and as the value 7 in `source_id`,
    // which the export matches on.
    finished.push_back(Value{{"id", core::json::write_compact(member(segment, "id"))},
                             {"source_id", member(segment, "id")},
                             {"source_revision", member(source, "revision")},
                             {"start", member(segment, "start")},
                             {"end", member(segment, "end")},
                             {"source_text", member(segment, "text")},
                             {"text", joined},
                             {"source_language", pair.source},
                             {"target_language", pair.target},
                             {"finalized", true},
                             {"speaker", member(segment, "speaker")}});

    auto held = TRY(lock(ports_));
    storage::Connection& conn = held.connection();
    // Nothing written since the last checkpoint leaves the token, the Trash and the record's head
    // as they were; only a write in between makes the whole record and memo worth reading again.
    bool head_holds_the_rest = true;
    if (!watch.unchanged(conn)) {
      Value current = TRY(wdb::load_record(conn, kRecordKind, job.translation_id));
      Value memo = TRY(wdb::load_record(conn, "memo", job.memo_id));
      // Stops without writing: the record now belongs to another run, or its memo is in the Trash.
      if (member(current, "job_token") != token || in_trash(memo)) return {};
      const Value& checkpoint = member(current, "work_checkpoint");
      // The stored list must hold all but the newest segment: with 5 finished it needs 4. Any
      // other count rewrites the whole list of 5, and the append below is then skipped, or the
      // fifth would be stored twice.
      head_holds_the_rest = member(checkpoint, "job_token") == token && member(checkpoint, "source_hash") == hash &&
                            member(checkpoint, "model") == model && member(checkpoint, "segments").is_array() &&
                            checkpoint["segments"].size() + 1 == finished.size();
      if (!head_holds_the_rest) {
        current["work_checkpoint"] =
            Value{{"job_token", token}, {"source_hash", hash}, {"model", model}, {"segments", finished}};
        TRY(wdb::save_record(conn, kRecordKind, current));
      }
    }
    // The finished segment is appended to the record's checkpoint as a row of its own, one synced
    // commit whatever the record holds: a crash or a power cut loses at most the segment in
    // progress, and the record reads back with the whole finished list.
    if (head_holds_the_rest)
      TRY(wdb::append_record_item(conn, kRecordKind, job.translation_id, kCheckpointSegments, finished.back()));
    // Takes in the job's own write, so the next segment can skip the reload if nobody else writes.
    watch.note(conn);
  }

  // Held from this last check through the final save, so another holder of the writer lock cannot
  // change the memo or the record in between.
  auto held = TRY(lock(ports_));
  storage::Connection& conn = held.connection();
  Value memo = TRY(wdb::load_record(conn, "memo", job.memo_id));
  Value reloaded = TRY(wdb::load_record(conn, kRecordKind, job.translation_id));
  Value now_source = TRY(transcript_translation_source(memo));
  if (content_hash_without_revision(now_source) != hash || member(reloaded, "job_token") != token || in_trash(memo)) {
    // Let go first, so that enqueue() does not take mutex_ under the writer lock. The next run
    // loads everything afresh and decides by hash and token what it can keep.
    held.release();
    enqueue(job);
    return {};
  }
  // The transcript-sized values move into the finished record: copying them cost more than the
  // rest of the finish.
  const int64_t next = next_revision(member(reloaded, "revision"));
  auto old_text = core::json::as_string(member(record, "text"));
  // `reloaded` is moved away here, so its revision had to be read before. A first translation has
  // no old text and gets no `previous`.
  if (old_text && !old_text->empty()) record["previous"] = previous_of(std::move(reloaded));
  record.erase("work_checkpoint");
  std::string all;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) all += "\n\n";
    all += texts[i];
  }
  record["segments"] = std::move(finished);
  record["text"] = std::move(all);
  record["source_hash"] = hash;
  // Must come before the next line, which moves `source` into the record.
  record["source_revision"] = member(source, "revision");
  record["source_snapshot"] = std::move(source);
  record["status"] = "ready";
  record["user_edited"] = false;
  record["manual_review_required"] = false;
  record["error"] = "";
  record["model"] = model;
  // Null if the model was released after the last segment.
  record["runtime"] = ports_.engine->resident_runtime_descriptor();
  record["revision"] = next;
  record["updated_at"] = core::now_rfc3339(*ports_.clock);
  TRY(wdb::save_record(conn, kRecordKind, record));
  // Released before the emit, so the listener does not run under the writer lock.
  held.release();
  emit(job.memo_id, record);
  return {};
}

}  // namespace translation
