#include "workspace/workspace_state.h"

#include "workspace/imports/import_sessions.h"

namespace workspace {

WorkspaceState::WorkspaceState(Workspace db)
    : db_(std::move(db)), import_sessions_(std::make_unique<ImportSessionTable>()) {}

WorkspaceState::~WorkspaceState() = default;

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
  {
    std::lock_guard lock(state_->mu);
    if (exclusive_)
      state_->exclusive = false;
    else
      --state_->shared;
  }
  state_->cv.notify_all();
  state_.reset();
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
  ++state_->exclusive_waiting;
  state_->cv.wait(lock, [&] { return !state_->exclusive && state_->shared == 0; });
  --state_->exclusive_waiting;
  state_->exclusive = true;
  return Hold(state_, true);
}

std::optional<DeletionLock::Hold> DeletionLock::try_lock_exclusive() {
  std::lock_guard lock(state_->mu);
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
