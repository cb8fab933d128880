/*
 * Moves shared entries between a deque of waiters and a single holder slot, both under one mutex.
 * enqueue() parks an entry at the tail, wait_turn() moves it into the slot and returns a Turn, and
 * dropping that Turn calls release(), which empties the slot and broadcasts. try_claim() fills the
 * slot without passing through the deque. Ticket and Turn each share ownership of the queue, so it
 * lives as long as either does.
 */
#include "inference_queue/inference_queue.h"

#include <algorithm>

namespace inference_queue {

std::string_view kind_label(const InferenceOwner& owner) {
  struct Label {
    std::string_view operator()(const MemoJob& j) const {
      return j.stage == Stage::Summary ? "summary" : "transcription";
    }
    std::string_view operator()(const Chat&) const { return "chat"; }
    std::string_view operator()(const LiveRecording&) const { return "live_recording"; }
    std::string_view operator()(const LocalInference&) const { return "local_inference"; }
  };
  return std::visit(Label{}, owner);
}

bool owners_equal(const EntryPtr& a, const EntryPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->owner == b->owner;
}

std::string_view phase_label(const WaitStatus& status) {
  if (status.waiting_for && std::holds_alternative<LiveRecording>(status.waiting_for->owner))
    return "waiting-realtime";
  return "waiting";
}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // Gives up the turn held so far before taking over the other. The moved-from Turn is left with
    // a null handle, so each claim is released once.
    if (queue_) queue_->release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Turn::~Turn() {
  if (queue_) queue_->release();
}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Without this the old entry would stay in the deque with no ticket to remove it, and would
    // block those behind it once it reached the head.
    withdraw();
    queue_ = std::move(other.queue_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Ticket::~Ticket() { withdraw(); }

void Ticket::withdraw() {
  if (!queue_ || !entry_) return;
  {
    std::lock_guard lock(queue_->mu_);
    auto it = std::find(queue_->waiting_.begin(), queue_->waiting_.end(), entry_);
    // The entry has taken the turn or was withdrawn before, which makes an explicit call followed
    // by the destructor harmless.
    if (it == queue_->waiting_.end()) return;
    queue_->waiting_.erase(it);
  }
  // Those behind moved up a place, and the new head may be able to take a free turn.
  queue_->wake_.notify_all();
}

std::optional<Turn> Ticket::wait_turn(const StopCheck& stop, bool yield_to_live, const StatusCallback& on_status) {
  InferenceQueue& q = *queue_;
  std::optional<WaitStatus> last;
  std::unique_lock lock(q.mu_);
  for (;;) {
    // Tested before the claim, so a stop wins even when the turn is free.
    if (stop && stop()) return std::nullopt;
    auto it = std::find(q.waiting_.begin(), q.waiting_.end(), entry_);
    // Also the result of waiting again after taking the turn without requeue_front() in between.
    if (it == q.waiting_.end()) return std::nullopt;
    const size_t index = static_cast<size_t>(it - q.waiting_.begin());
    const bool held_back = yield_to_live && LIVE_SESSIONS.load() != 0;
    if (index == 0 && !q.holder_ && !held_back) {
      q.holder_ = q.waiting_.front();
      q.waiting_.pop_front();
      // Everyone behind moved up a place and now waits for a new holder: let them report it.
      q.wake_.notify_all();
      return Turn(queue_);
    }
    // A real holder is reported ahead of live work. In the last case the index is above 0, because
    // a head that is free to go has already returned, so the front is another entry.
    WaitStatus status;
    if (q.holder_)
      status.waiting_for = q.holder_;
    else if (held_back)
      status.waiting_for = std::make_shared<const Entry>(Entry{LiveRecording{}});
    else
      status.waiting_for = q.waiting_.front();
    status.position = static_cast<unsigned>(index + 1);
    // Compares owners by content, because the LiveRecording entry is built anew on each pass; by
    // address it would differ every time and the loop would report without ever sleeping.
    if (last && last->position == status.position && owners_equal(last->waiting_for, status.waiting_for)) {
      q.wake_.wait(lock);
      continue;
    }
    // The callback may block or call the queue. Changes made meanwhile are not lost, since the
    // loop tests everything again after relocking before it can sleep.
    lock.unlock();
    if (on_status) on_status(status);
    last = std::move(status);
    lock.lock();
  }
}

void Ticket::requeue_front(Turn turn) {
  {
    std::lock_guard lock(queue_->mu_);
    // Pushed while the slot is still taken, so when the release wakes the waiters this entry is
    // already ahead of them.
    if (queue_->holder_) queue_->waiting_.push_front(queue_->holder_);
  }
  // Dropping the turn empties the holder slot and wakes the waiters.
  Turn released = std::move(turn);
}

QueueHandle InferenceQueue::create() { return QueueHandle(new InferenceQueue()); }

size_t InferenceQueue::waiting_count() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

EntryPtr InferenceQueue::holder() const {
  std::lock_guard lock(mu_);
  return holder_;
}

void InferenceQueue::release() {
  {
    std::lock_guard lock(mu_);
    holder_.reset();
  }
  wake_.notify_all();
}

Ticket enqueue(const QueueHandle& queue, InferenceOwner owner) {
  auto entry = std::make_shared<const Entry>(Entry{std::move(owner)});
  {
    std::lock_guard lock(queue->mu_);
    // A new tail changes neither the position nor the awaited owner of those ahead, so no
    // broadcast is needed.
    queue->waiting_.push_back(entry);
  }
  return Ticket(queue, std::move(entry));
}

Turn acquire(const QueueHandle& queue) {
  Ticket ticket = enqueue(queue, LocalInference{});
  // With no stop check the wait ends only with the turn: the entry leaves `waiting_` only by
  // taking the turn or by this ticket's own withdrawal.
  return *ticket.wait_turn(nullptr, false, nullptr);
}

std::optional<Turn> try_claim(const QueueHandle& queue, InferenceOwner owner, bool may_jump) {
  std::lock_guard lock(queue->mu_);
  // Jumping skips the waiters but not a holder.
  if (queue->holder_ || (!may_jump && !queue->waiting_.empty())) return std::nullopt;
  queue->holder_ = std::make_shared<const Entry>(Entry{std::move(owner)});
  return Turn(queue);
}

void notify_waiters(const QueueHandle& queue) {
  // The live counters change outside the mutex. Taking it here keeps the broadcast from falling
  // between a waiter's test of the old value and its sleep.
  std::lock_guard lock(queue->mu_);
  queue->wake_.notify_all();
}

void begin_live_session(const QueueHandle& queue, bool recogniser) {
  LIVE_SESSIONS.fetch_add(1);
  // Counts starts only; ending a session leaves it alone, so a changed value shows that one began
  // in between.
  LIVE_EPOCH.fetch_add(1);
  if (recogniser) LIVE_RECOGNISERS.fetch_add(1);
  notify_waiters(queue);
}

void end_live_session(const QueueHandle& queue, bool recogniser) {
  LIVE_SESSIONS.fetch_sub(1);
  // The flag must match the one given at the start: ending with true after starting with false
  // would wrap the unsigned counter from 0 to its maximum.
  if (recogniser) LIVE_RECOGNISERS.fetch_sub(1);
  notify_waiters(queue);
}

bool yields_to_live(User user) {
  switch (user) {
    case User::PipelineJob:
    case User::MemoryContradictionReview:
    case User::MemoryExtraction:
    case User::AskAiTurn:
      return true;
    case User::ConversationReconstruction:
    case User::LiveTranslation:
    case User::ModelRemoval:
    case User::LiveRecogniser:
      return false;
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new user is not listed.
  return false;
}

}  // namespace inference_queue
