/*
 * Implements the deletion lock and the construction of the shared state. Holds and the lock share
 * one State, so a hold may outlive the DeletionLock object. Blocking requests sleep on the
 * condition variable, while asynchronous ones queue a callback that the releasing thread runs.
 */
#include "workspace/workspace_state.h"

#include "workspace/imports/import_sessions.h"

namespace workspace {

WorkspaceState::WorkspaceState(Workspace db)
    : db_(std::move(db)), import_sessions_(std::make_unique<ImportSessionTable>()) {}

// Defined here because the unique_ptr needs the complete ImportSessionTable to delete it.
WorkspaceState::~WorkspaceState() = default;

// The hold being replaced is released first; self-assignment must not release it.
DeletionLock::Hold& DeletionLock::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

void DeletionLock::Hold::release() {
  if (!state_) return;
  // Moving the pointer out makes a second release() a no-op, and the local copy keeps the mutex
  // alive to the end.
  std::shared_ptr<State> state = std::move(state_);
  std::deque<std::move_only_function<void(Hold)>> granted;
  {
    std::lock_guard lock(state->mu);
    if (exclusive_)
      state->exclusive = false;
    else
      --state->shared;
    // The waiters without a thread go in now unless a writer is next.
    if (!state->exclusive && state->exclusive_waiting == 0) {
      granted.swap(state->shared_waiters);
      // Counted before the mutex is dropped: with three waiters `shared` rises by 3 at once, so no
      // exclusive request can get in before their callbacks run.
      state->shared += static_cast<int>(granted.size());
    }
  }
  state->cv.notify_all();
  // Called without the mutex, since a callback may drop its hold at once and so re-enter
  // release().
  for (auto& g : granted) {
    try {
      g(Hold(state, false));
    } catch (...) {
      // The hold it was given is gone with the unwinding; nothing else to undo.
    }
  }
}

void DeletionLock::lock_shared_async(std::move_only_function<void(Hold)> granted) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->exclusive || state_->exclusive_waiting > 0) {
      state_->shared_waiters.push_back(std::move(granted));
      return;
    }
    ++state_->shared;
  }
  // Also outside the mutex, for the same reason.
  granted(Hold(state_, false));
}

size_t DeletionLock::shared_waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->shared_waiters.size();
}

DeletionLock::Hold DeletionLock::lock_shared() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->exclusive && state_->exclusive_waiting == 0; });
  ++state_->shared;
  return Hold(state_, false);
}

std::optional<DeletionLock::Hold> DeletionLock::try_lock_shared() {
  std::lock_guard lock(state_->mu);
  if (state_->exclusive || state_->exclusive_waiting > 0) return std::nullopt;
  ++state_->shared;
  return Hold(state_, false);
}

DeletionLock::Hold DeletionLock::lock_exclusive() {
  std::unique_lock lock(state_->mu);
  // Announced before waiting, which turns new shared requests away while the present holders
  // drain.
  ++state_->exclusive_waiting;
  state_->cv.wait(lock, [&] { return !state_->exclusive && state_->shared == 0; });
  --state_->exclusive_waiting;
  state_->exclusive = true;
  return Hold(state_, true);
}

std::optional<DeletionLock::Hold> DeletionLock::try_lock_exclusive() {
  std::lock_guard lock(state_->mu);
  // Looks only at actual holders, so it can succeed ahead of an exclusive request that is still
  // waiting to wake.
  if (state_->exclusive || state_->shared > 0) return std::nullopt;
  state_->exclusive = true;
  return Hold(state_, true);
}

int DeletionLock::shared_holders() const {
  std::lock_guard lock(state_->mu);
  return state_->shared;
}

bool DeletionLock::exclusive_held() const {
  std::lock_guard lock(state_->mu);
  return state_->exclusive;
}

}  // namespace workspace
