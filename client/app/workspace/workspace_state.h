#pragma once
// The workspace service's managed state: the open workspace (directory, writer, read pool) and the
// locks that the service's routes share.
//
// Lock order: the deletion lock (shared) before the purge lock before the writer lock. The writer
// is never held while files are removed.
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/poison_mutex.h"
#include "workspace/workspace.h"

namespace workspace {

class ImportSessionTable;

// A read-write lock whose holds are values that can move to another thread (a task on the blocking
// pool takes over the router's hold). Shared holders: trash moves and permanent deletions, the
// trash sweep (which only tries). Exclusive holders: deletions of recorder originals on the device.
// Writers are preferred: once an exclusive request waits, new shared requests wait behind it.
class DeletionLock {
  struct State;

 public:
  // Released exactly once: when destroyed, or by release().
  class Hold {
   public:
    Hold(Hold&& o) noexcept : state_(std::move(o.state_)), exclusive_(o.exclusive_) {}
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class DeletionLock;
    Hold(std::shared_ptr<State> s, bool exclusive) : state_(std::move(s)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_;
  };

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int shared = 0;             // guarded by mu
    bool exclusive = false;     // guarded by mu
    int exclusive_waiting = 0;  // guarded by mu
    // Shared requests that wait without a thread, granted in arrival order.
    std::deque<std::move_only_function<void(Hold)>> shared_waiters;  // guarded by mu
  };

 public:
  DeletionLock() : state_(std::make_shared<State>()) {}

  Hold lock_shared();
  std::optional<Hold> try_lock_shared();
  // Hands a shared hold to `granted`: at once on this thread when the lock is free for it,
  // otherwise later on the thread whose release frees it. `granted` must not block; nothing
  // waits meanwhile.
  void lock_shared_async(std::move_only_function<void(Hold)> granted);
  Hold lock_exclusive();
  std::optional<Hold> try_lock_exclusive();

  // Diagnostics and tests.
  int shared_holders() const;
  bool exclusive_held() const;
  size_t shared_waiting() const;

 private:
  std::shared_ptr<State> state_;
};

class WorkspaceState {
 public:
  explicit WorkspaceState(Workspace db);
  ~WorkspaceState();
  WorkspaceState(const WorkspaceState&) = delete;
  WorkspaceState& operator=(const WorkspaceState&) = delete;

  const std::filesystem::path& data_dir() const { return db_.dir(); }
  Workspace& database() { return db_; }
  workspace_database::WorkspaceWriter& writer() { return db_.writer(); }
  workspace_database::ReadPool& read_pool() { return db_.read_pool(); }
  workspace_database::SnapshotTarget snapshots() { return db_.snapshots(); }
  DeletionLock& deletion_lock() { return deletion_lock_; }
  // The workspace's voiceprint key bytes, read or made at the open.
  const std::string& voiceprint_key() const { return db_.voiceprint_key(); }
  // The trash purge mutex: permanent deletions wait for it, the sweep only tries it.
  std::mutex& purge_lock() { return purge_lock_; }

  // The open import sessions of this workspace (imports/import_sessions.h).
  ImportSessionTable& import_sessions() { return *import_sessions_; }
  // One batch action at a time; the processing service's batch runs share it.
  core::PoisonableMutex& batch_lock() { return batch_lock_; }

 private:
  Workspace db_;
  DeletionLock deletion_lock_;
  std::mutex purge_lock_;
  core::PoisonableMutex batch_lock_;
  // Behind a pointer: the table's header needs this one.
  std::unique_ptr<ImportSessionTable> import_sessions_;
};

}  // namespace workspace
