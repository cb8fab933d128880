/*
 * Holds the shared state of memo processing: cancel flags by memo id, the waiting queue, the one
 * active job, the status document and memo states that are not stored yet. Each part has its own
 * mutex; where taking one can fail, most calls then do nothing or report nothing. Cancelling means
 * setting a flag and waking whoever waits, after which the job has to notice the flag itself.
 * Unsaved memos are retried by a flusher thread and written a last time at quit.
 */
#include "pipeline/ai_service.h"

#include <algorithm>
#include <system_error>

#include "core/journal.h"
#include "pipeline/json_lookup.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace pipeline {

using core::json::Value;

// Until a status is merged in or put in its place, readers see "checking" as true and both
// services as not ready.
AiService::AiService(AiServiceEnvironment env)
    : env_(std::move(env)),
      inference_(inference_queue::InferenceQueue::create()),
      status_(Value{{"checking", true}, {"asr", false}, {"model", false}}) {}

// Background threads use this object, so they are joined before any member goes away. The flusher
// is moved out under the lock but joined without it, because it takes unsaved_mu_ itself before it
// ends and would otherwise deadlock.
AiService::~AiService() {
  join_background();
  flusher_stop_.cancel();
  std::thread flusher;
  {
    std::lock_guard lock(unsaved_mu_);
    flusher = std::move(flusher_);
  }
  if (flusher.joinable()) flusher.join();
}

void AiService::raise_shutdown_flag() {
  // Set before the notification, so that a waiter woken by it already finds the flag.
  shutting_down_.store(true);
  inference_queue::notify_waiters(inference_);
}

void AiService::shutdown() {
  raise_shutdown_flag();
  // Cancel flags are set before the paused job is woken, so it finds its flag on waking. The plain
  // store also turns an interrupted job into a cancelled one. Nothing is joined or taken off the
  // queue here.
  if (auto g = jobs_mu_.lock())
    for (auto& [memo, cancel] : jobs_) cancel->store(kJobCancelled);
  if (auto g = active_mu_.lock())
    if (active_ && active_->pause) active_->pause->notify_state_changed();
  if (env_.speech) env_.speech->clear_runtime_state();
}

// Takes the locks one after another, so the parts may stem from slightly different moments. Ports,
// active job and downloads are worked out per call and replace members of the same name in the
// stored document.
Value AiService::status_json() const {
  Value out = Value::object();
  if (auto g = status_mu_.lock()) out = status_;
  auto port = [](std::optional<uint16_t> p) { return p ? Value(*p) : Value(); };
  out["ports"] = {{"asr", port(env_.speech ? env_.speech->try_port() : std::nullopt)},
                  {"llm", port(env_.llm_port ? env_.llm_port() : std::nullopt)}};
  Value active;
  if (auto g = active_mu_.lock())
    if (active_) active = active_->memo_id;
  out["active_job"] = std::move(active);
  const Value& model = json_lookup::at(out, "/asr_model");
  // The default model only serves the download query; it is not written into the result.
  const std::string model_id = model.is_string() ? model.get<std::string>() : std::string(kDefaultAsrModel);
  Value downloads;
  if (env_.whisper_download_state)
    if (auto state = env_.whisper_download_state(model_id)) downloads = std::move(*state);
  out["downloads"] = std::move(downloads);
  return out;
}

// A shallow merge: a nested object replaces the old one whole, and members not named stay as they
// are.
void AiService::merge_status(const Value& members) {
  if (!members.is_object()) return;
  if (auto g = status_mu_.lock())
    for (auto it = members.begin(); it != members.end(); ++it) status_[it.key()] = it.value();
}

void AiService::replace_status(Value document) {
  if (auto g = status_mu_.lock()) status_ = std::move(document);
}

// Counts registered jobs, so one that is still waiting in the queue is enough for true.
bool AiService::has_active_job() const {
  auto g = jobs_mu_.lock();
  return g && !jobs_.empty();
}

std::vector<std::string> AiService::queued_jobs() const {
  std::vector<std::string> out;
  auto g = queue_mu_.lock();
  if (!g) return out;
  for (const auto& job : queue_) out.push_back(job->memo_id);
  return out;
}

// The lock is held from the checks to the reply, so the request cannot reach a job that became
// active in between. A task id, when given, must match the running one, which refuses a request
// meant for an earlier run of the same memo. A set cancel flag wins over pausing.
core::Result<Value> AiService::request_transcription_pause(std::string_view memo_id,
                                                           const std::optional<std::string>& task_id, bool pause) {
  auto g = TRY(active_mu_.lock());
  if (!active_ || active_->memo_id != memo_id || !active_->pause ||
      (task_id && *task_id != active_->pause->context_task_id()))
    return core::fail(std::string(asr_pause::kNotRunning));
  if (active_->cancel->load() != 0) return core::fail(std::string(asr_pause::kCancelled));
  TRY(active_->pause->request_change(pause));
  const auto state = active_->pause->current_state_name();
  return Value{{"asr_pause", state ? Value(std::string(*state)) : Value()}};
}

// Leaves the memo untouched unless its status, id and generation id all match the active,
// uncancelled job, so a record of an earlier run does not get the pause state of the current one.
void AiService::annotate_transcription_pause(Value& memo) const {
  if (json_lookup::at(memo, "/status") != "transcribing") return;
  auto g = active_mu_.lock();
  if (!g || !active_ || !active_->pause || active_->cancel->load() != 0) return;
  if (json_lookup::at(memo, "/id") != active_->memo_id) return;
  if (json_lookup::at(memo, "/generation/id") != active_->pause->context_task_id()) return;
  if (const auto state = active_->pause->current_state_name()) memo["asr_pause"] = std::string(*state);
}

void AiService::pause_active_job() {
  std::string memo;
  std::shared_ptr<asr_pause::AsrPauseControl> pause;
  {
    auto g = active_mu_.lock();
    if (!g || !active_) return;
    int32_t running = kJobRunning;
    // Changes the flag only while it still says running, so an earlier cancellation is not
    // weakened to an interruption.
    active_->cancel->compare_exchange_strong(running, kJobInterrupted);
    if (active_->pause) active_->pause->notify_state_changed();
    memo = active_->memo_id;
    pause = active_->pause;
  }
  std::lock_guard lock(background_mu_);
  background_.emplace_back([this, memo = std::move(memo), pause = std::move(pause)] {
    auto g = active_mu_.lock();
    // The job may have ended before this thread runs, and clearing the runtime would then hit its
    // successor. Holding the control keeps its address from being reused, so the pointer
    // comparison tells two runs of one memo apart. The lock stays held while clearing, which makes
    // set_active wait.
    if (!g || !active_ || active_->memo_id != memo || active_->pause != pause) return;
    if (env_.speech) env_.speech->clear_runtime_state();
  });
}

// Joins outside background_mu_, on a list swapped out under it. The caller must not hold
// active_mu_, which these threads need in order to finish.
void AiService::join_background() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(background_mu_);
    threads.swap(background_);
  }
  for (auto& t : threads) t.join();
}

// Replaces an existing entry of the same memo, after which cancel_registered reaches only the new
// job's flag.
void AiService::register_job(const std::shared_ptr<ProcessingJob>& job) {
  if (auto g = jobs_mu_.lock()) jobs_[job->memo_id] = job->cancel;
}

// Keeps an existing entry and returns false for it, so check and registration are one step under
// the lock.
core::Result<bool> AiService::register_job_if_absent(const std::shared_ptr<ProcessingJob>& job) {
  auto g = TRY(jobs_mu_.lock());
  return jobs_.emplace(job->memo_id, job->cancel).second;
}

void AiService::unregister_job(std::string_view memo_id) {
  if (auto g = jobs_mu_.lock())
    if (auto it = jobs_.find(memo_id); it != jobs_.end()) jobs_.erase(it);
}

void AiService::enqueue(std::shared_ptr<ProcessingJob> job) {
  if (auto g = queue_mu_.lock()) queue_.push_back(std::move(job));
}

void AiService::enqueue_front(std::shared_ptr<ProcessingJob> job) {
  if (auto g = queue_mu_.lock()) queue_.push_front(std::move(job));
}

// The job stays in the queue. Another thread may withdraw it or put one ahead of it before the
// caller acts, which is why pop_queued_if_front compares the pointer again.
std::shared_ptr<ProcessingJob> AiService::front_queued() const {
  auto g = queue_mu_.lock();
  if (!g || queue_.empty()) return nullptr;
  return queue_.front();
}

bool AiService::pop_queued_if_front(const std::shared_ptr<ProcessingJob>& job) {
  auto g = queue_mu_.lock();
  if (!g || queue_.empty() || queue_.front() != job) return false;
  queue_.pop_front();
  return true;
}

// Empties the queue only; the drained jobs stay registered and their tickets are not withdrawn.
std::deque<std::shared_ptr<ProcessingJob>> AiService::drain_queued() {
  std::deque<std::shared_ptr<ProcessingJob>> drained;
  if (auto g = queue_mu_.lock()) drained.swap(queue_);
  return drained;
}

void AiService::set_active(std::optional<ActiveJob> active) {
  if (auto g = active_mu_.lock()) active_ = std::move(active);
}

// Resets the mutexes alone; the queue, the registrations and the active job keep their contents.
void AiService::clear_poison() {
  queue_mu_.clear_poison();
  jobs_mu_.clear_poison();
  active_mu_.clear_poison();
}

// Only sets the flag. A transcription waiting in a pause is woken separately, by
// wake_transcription_of.
bool AiService::cancel_registered(std::string_view memo_id) {
  auto g = jobs_mu_.lock();
  if (!g) return false;
  auto it = jobs_.find(memo_id);
  if (it == jobs_.end()) return false;
  it->second->store(kJobCancelled);
  return true;
}

// Takes out every queued job of the memo and keeps the order of the rest: from A1, B1, A2,
// withdrawing A returns A1 and A2 and leaves B1.
std::vector<std::shared_ptr<ProcessingJob>> AiService::withdraw_queued(std::string_view memo_id) {
  std::vector<std::shared_ptr<ProcessingJob>> removed;
  if (auto g = queue_mu_.lock()) {
    std::deque<std::shared_ptr<ProcessingJob>> kept;
    for (auto& job : queue_) {
      if (job->memo_id == memo_id) removed.push_back(std::move(job));
      else kept.push_back(std::move(job));
    }
    queue_.swap(kept);
  }
  // Returns before unregistering, so a job of this memo that already left the queue can still be
  // cancelled.
  if (removed.empty()) return removed;
  // Tickets are withdrawn before the notification, so that woken waiters see the change.
  for (const auto& job : removed)
    if (job->ticket) job->ticket->withdraw();
  inference_queue::notify_waiters(inference_);
  unregister_job(memo_id);
  return removed;
}

// Sets no cancel flag itself. True means that the active job was woken, even if the thread that
// clears the speech runtime could not be started.
bool AiService::wake_transcription_of(std::string_view memo_id) {
  std::shared_ptr<asr_pause::AsrPauseControl> pause;
  {
    auto g = active_mu_.lock();
    if (!g || !active_ || active_->memo_id != memo_id || !active_->pause) return false;
    active_->pause->notify_state_changed();
    pause = active_->pause;
  }
  std::lock_guard lock(background_mu_);
  try {
    background_.emplace_back([this, memo = std::string(memo_id), pause = std::move(pause)] {
      auto g = active_mu_.lock();
      if (!g || !active_ || active_->memo_id != memo || active_->pause != pause) return;
      if (env_.speech) env_.speech->clear_runtime_state();
    });
  } catch (const std::system_error&) {
    // The runtime stays as it is; the woken job still sees its cancel flag.
  }
  return true;
}

namespace {

// A held state counts only while the stored record is the one it was made from. With base "t1", a
// record updated at "t1" matches and one at "t2" does not; an empty base also matches a record
// without a text in "updated_at".
bool made_from(const UnsavedMemo& state, const Value& stored) {
  return core::json::member(stored, "updated_at") == Value(state.base_updated_at) ||
         (state.base_updated_at.empty() && !core::json::member(stored, "updated_at").is_string());
}

// Once a job's flag has left running, its cancelled form applies, if it has one. The result refers
// into `state`, so callers copy it before releasing unsaved_mu_.
const Value& current_form(const UnsavedMemo& state) {
  if (state.cancel && state.if_cancelled && state.cancel->load() != kJobRunning) return *state.if_cancelled;
  return state.memo;
}

}  // namespace

// A state without a cancel flag is for the flusher to write; one with a flag belongs to a job and
// is only held for readers. Writer and clock are kept by address and must outlive the flusher.
void AiService::hold_unsaved(std::string memo_id, UnsavedMemo state, workspace_database::WorkspaceWriter* writer,
                             const core::Clock& clock, std::chrono::milliseconds retry) {
  std::lock_guard lock(unsaved_mu_);
  // Read before `state` is moved from on the next line.
  const bool written_here = !state.cancel;
  unsaved_[std::move(memo_id)] = std::move(state);
  if (!written_here || flushing_ || writer == nullptr || shutting_down()) return;
  // A flusher that ended has nothing left to do once it cleared its flag under this lock.
  if (flusher_.joinable()) flusher_.join();
  flushing_ = true;
  try {
    flusher_ = std::thread([this, writer, clock = &clock, retry] { flush_unsaved(writer, clock, retry); });
  } catch (const std::system_error&) {
    flushing_ = false;  // held for the readers; written by the next stop that can
  }
}

void AiService::drop_unsaved(std::string_view memo_id) {
  std::lock_guard lock(unsaved_mu_);
  if (auto it = unsaved_.find(memo_id); it != unsaved_.end()) unsaved_.erase(it);
}

std::optional<Value> AiService::unsaved_memo(const Value& stored) const {
  const auto id = core::json::as_string(core::json::member(stored, "id"));
  if (!id) return std::nullopt;
  std::lock_guard lock(unsaved_mu_);
  auto it = unsaved_.find(*id);
  if (it == unsaved_.end() || !made_from(it->second, stored)) return std::nullopt;
  return current_form(it->second);
}

// Unlike unsaved_memo, this does not compare the held state with a stored record.
std::optional<Value> AiService::unsaved_memo_of(std::string_view memo_id) const {
  std::lock_guard lock(unsaved_mu_);
  auto it = unsaved_.find(memo_id);
  if (it == unsaved_.end()) return std::nullopt;
  return current_form(it->second);
}

std::vector<std::string> AiService::unsaved_ids() const {
  std::vector<std::string> out;
  std::lock_guard lock(unsaved_mu_);
  for (const auto& [id, state] : unsaved_) out.push_back(id);
  return out;
}

void AiService::flush_unsaved(workspace_database::WorkspaceWriter* writer, const core::Clock* clock,
                              std::chrono::milliseconds retry) {
  for (;;) {
    // Sleeps first, so the first attempt comes one retry interval after the state was held. A stop
    // leaves what is still held to settle_unsaved_at_quit.
    if (clock->sleep_for(retry, &flusher_stop_) == false || flusher_stop_.cancelled() || shutting_down()) break;
    if (!write_unsaved_once(*writer, false)) {
      std::lock_guard lock(unsaved_mu_);
      // A state held meanwhile either found this flag still set or starts a flusher of its own.
      if (std::none_of(unsaved_.begin(), unsaved_.end(), [](const auto& e) { return !e.second.cancel; })) {
        flushing_ = false;
        return;
      }
    }
  }
  std::lock_guard lock(unsaved_mu_);
  flushing_ = false;
}

// Returns whether there was anything to write, not whether it was stored. Works on copies, so
// readers are not blocked by database work; a state that cannot be written stays held for the next
// round.
bool AiService::write_unsaved_once(workspace_database::WorkspaceWriter& writer, bool jobs_ended) {
  // What each held state is to store; a job's own state too once no job is left to write it.
  std::vector<std::pair<std::string, UnsavedMemo>> pending;
  {
    std::lock_guard lock(unsaved_mu_);
    for (const auto& [id, state] : unsaved_)
      if (!state.cancel || jobs_ended) pending.emplace_back(id, UnsavedMemo{state.base_updated_at, current_form(state), nullptr, std::nullopt});
  }
  if (pending.empty()) return false;
  for (auto& [id, state] : pending) {
    auto guard = workspace_database::lock_writer_checked(writer);
    if (!guard) continue;
    auto stored = workspace_database::load_record(guard->connection(), "memo", id);
    // Written since by someone else, or gone: the held state has nothing left to say.
    bool settled = !stored || !made_from(state, *stored);
    if (!settled && workspace_database::save_record(guard->connection(), "memo", state.memo)) settled = true;
    if (!settled) continue;
    // Taken while the writer is still locked, so code that holds unsaved_mu_ must not lock the
    // writer.
    std::lock_guard lock(unsaved_mu_);
    // Only the state written here: a newer one held meanwhile stays.
    if (auto it = unsaved_.find(id); it != unsaved_.end() && (!it->second.cancel || jobs_ended) &&
                                     it->second.base_updated_at == state.base_updated_at &&
                                     current_form(it->second) == state.memo)
      unsaved_.erase(it);
  }
  return true;
}

// The flusher is stopped and joined first, leaving this thread as the only one that settles
// states. Call it after the jobs have ended, since it writes their states too. What could not be
// stored is returned in its final form, without cancel flags, and also stays held.
std::vector<std::pair<std::string, UnsavedMemo>> AiService::settle_unsaved_at_quit(
    workspace_database::WorkspaceWriter& writer) {
  flusher_stop_.cancel();
  std::thread flusher;
  {
    std::lock_guard lock(unsaved_mu_);
    flusher = std::move(flusher_);
  }
  if (flusher.joinable()) flusher.join();
  (void)write_unsaved_once(writer, true);
  std::vector<std::pair<std::string, UnsavedMemo>> left;
  std::lock_guard lock(unsaved_mu_);
  for (const auto& [id, state] : unsaved_)
    left.emplace_back(id, UnsavedMemo{state.base_updated_at, current_form(state), nullptr, std::nullopt});
  return left;
}

}  // namespace pipeline
