#pragma once
// The language-model server children of this process: spawned under one registry lock so that
// `shutdown_all` either finds a new child or refuses its spawn, with the start's fields kept per
// child (at most 128) for the stop events, and stopped with SIGKILL and a reap.
//
// Lock order: the registry lock, then the fields table lock, then a child's own lock.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"
#include "core/process.h"
#include "local_ai_runtime/capability_gate.h"

namespace ask_ai_runtime {

inline constexpr std::string_view kSpawnRefused = "Ask AI was cancelled or the application is shutting down";
inline constexpr std::string_view kCouldNotStart = "The local AI runtime could not start. Try again.";
inline constexpr size_t kMaxRuntimeFields = 128;

// One spawned child, shared by its server (strong) and the registry (weak).
struct RuntimeChild {
  std::mutex mu;
  std::optional<core::process::Child> process;  // guarded by mu
  pid_t pid = -1;
  // Once reaped, what ended it (guarded by mu).
  std::optional<core::process::ExitStatus> exit;
  // From the spawn until the stop (guarded by mu).
  std::optional<local_ai_runtime::LanguageServerRun> running;
};
using RuntimeChildPtr = std::shared_ptr<RuntimeChild>;

// Under the child's lock: whether it exited (reaping it when it did), or the state query's error.
core::Result<bool> child_has_exited(RuntimeChild& child);

// Where a spawned child is recorded so that a later run can reap it after a crash of ours.
struct OrphanRecords {
  std::function<void(pid_t)> record;
  std::function<void(pid_t)> forget;
};

class RuntimeChildRegistry {
 public:
  explicit RuntimeChildRegistry(OrphanRecords orphans = {});
  RuntimeChildRegistry(const RuntimeChildRegistry&) = delete;
  RuntimeChildRegistry& operator=(const RuntimeChildRegistry&) = delete;

  core::Result<RuntimeChildPtr> spawn_registered_child(const core::process::SpawnOptions& command,
                                                       const core::CancelFlag* cancel,
                                                       const nlohmann::json& attempt_fields);
  void stop_server(RuntimeChild& child);
  void mark_ready(const RuntimeChildPtr& child, uint16_t port);
  bool is_shutting_down();
  void shutdown_all();

  struct EntryView {
    RuntimeChildPtr child;  // null when gone
    bool ready = false;
    uint16_t port = 0;
  };
  std::vector<EntryView> entries();
  std::optional<nlohmann::json> runtime_fields(const RuntimeChild& child);
  // The port of the newest ready child that still runs and listens on it. Never waits for a
  // lock: a lock held elsewhere answers nothing (for the status, which must not hang).
  std::optional<uint16_t> newest_listening_port();
  size_t runtime_fields_count();

 private:
  struct Entry {
    std::weak_ptr<RuntimeChild> child;
    bool ready = false;
    uint16_t port = 0;
  };
  void stop_locked_order(RuntimeChild& child);

  OrphanRecords orphans_;
  std::mutex mu_;
  bool shutting_down_ = false;  // guarded by mu_; never cleared
  std::vector<Entry> entries_;   // guarded by mu_
  std::mutex table_mu_;
  std::map<const RuntimeChild*, nlohmann::json> table_;  // guarded by table_mu_
};

// The process's registry (orphans recorded in the reaper's registry).
RuntimeChildRegistry& program_child_registry();
// The process's registry when something created it already, else null (never creates it).
RuntimeChildRegistry* program_child_registry_if_created();
bool is_shutting_down();
// Stops every child of the process's registry and refuses new starts from now on.
void shutdown_all();

// The journal's `exit_code` and `signal` of a wait status.
void add_exit_status(nlohmann::json& fields, const core::process::ExitStatus& status);

}  // namespace ask_ai_runtime
