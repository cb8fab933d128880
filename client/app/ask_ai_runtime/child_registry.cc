/*
 * Spawns server processes, remembers them and kills them on request. spawn_registered_child
 * returns the owning pointer and keeps only a weak one, so a child lives as long as its holder
 * wants; mark_ready later adds the port that newest_listening_port searches for. The journal
 * fields given at the spawn wait in a table keyed by the child's address until stop_locked_order
 * takes them out for the stop events. Both stop_server and shutdown_all end in that one method.
 */
#include "ask_ai_runtime/child_registry.h"

#include <atomic>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "core/journal.h"
#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime/orphan_records.h"
#include "local_runtime_orphans/reaper.h"
#include "processing_progress/failure_reason.h"

namespace ask_ai_runtime {

using nlohmann::json;

core::Result<bool> child_has_exited(RuntimeChild& child) {
  // A process can be reaped only once, so the stored status answers every later call without
  // another wait.
  if (child.exit) return true;
  if (!child.process) return true;
  // A zero timeout only polls: an empty result means the child is still running.
  auto state = child.process->wait(std::chrono::nanoseconds(0));
  if (!state) return std::unexpected(state.error());
  if (state->has_value()) {
    child.exit = **state;
    return true;
  }
  return false;
}

void add_exit_status(json& fields, const core::process::ExitStatus& status) {
  fields["exit_code"] = status.code ? json(*status.code) : json(nullptr);
  // Both keys are written even when there is no value. Signal 9 is kept as 9, while 0 or 127 falls
  // outside the range and becomes null.
  fields["signal"] = status.signal && *status.signal >= 1 && *status.signal <= 126 ? json(*status.signal) : json(nullptr);
}

RuntimeChildRegistry::RuntimeChildRegistry(OrphanRecords orphans) : orphans_(std::move(orphans)) {}

core::Result<RuntimeChildPtr> RuntimeChildRegistry::spawn_registered_child(const core::process::SpawnOptions& command,
                                                                           const core::CancelFlag* cancel,
                                                                           const json& attempt_fields) {
  std::lock_guard lock(mu_);
  // The cancel flag is read only here, so a cancellation that arrives later does not stop this
  // spawn.
  if (shutting_down_ || (cancel && cancel->cancelled())) return core::fail(std::string(kSpawnRefused));
  // Only an object accepts string keys, so null or any other JSON type is replaced by an empty
  // object.
  const json base = attempt_fields.is_object() ? attempt_fields : json::object();
  runtime_journal::record("runtime_logs", "runtime_spawn_requested", base);
  auto spawned = core::process::Child::spawn(command);
  if (!spawned) {
    const std::string text = spawned.error().message;
    // The journal gets the classified outcome and reason, while the caller gets the full error
    // text.
    auto [outcome, reason] = recording::classify_failure_reason(text);
    json failed = base;
    failed["outcome"] = outcome;
    failed["reason_code"] = reason;
    failed["child_spawned"] = false;
    runtime_journal::record("runtime_logs", "runtime_spawn_failed", std::move(failed));
    return core::fail(text);
  }
  auto child = std::make_shared<RuntimeChild>();
  // Read before the next line moves the process out of spawned.
  child->pid = spawned->pid();
  child->process.emplace(std::move(*spawned));
  child->running.emplace();
  json child_fields = base;
  child_fields["child_pid"] = child->pid;
  child_fields["child_spawned"] = true;
  {
    std::lock_guard table(table_mu_);
    // When 128 rows are held, the next child still runs but gets no row, so its stop later writes
    // neither runtime_stop_requested nor child_exit.
    if (table_.size() >= kMaxRuntimeFields) {
      json detail = child_fields;
      detail["outcome"] = "partial";
      detail["reason_code"] = "runtime_context_capacity";
      runtime_journal::record("runtime_logs", "stage_detail", std::move(detail));
    } else {
      // The key is a bare address, so the child has to be stopped, which removes the row, before
      // it is freed.
      table_[child.get()] = child_fields;
    }
  }
  runtime_journal::record("runtime_logs", "child_spawn", child_fields);
  // Drops entries whose child was freed, so the list does not grow with every restart.
  std::erase_if(entries_, [](const Entry& e) { return e.child.expired(); });
  entries_.push_back(Entry{child, false, 0});
  {
    // The stop forgets the pid under this same lock, so recording and forgetting one child cannot
    // overlap.
    std::lock_guard child_lock(child->mu);
    if (orphans_.record) orphans_.record(child->pid);
  }
  return child;
}

void RuntimeChildRegistry::stop_server(RuntimeChild& child) { stop_locked_order(child); }

// Once exit is set, a further call neither kills nor waits, and it writes no events because the
// first call took the fields. Callers may therefore stop a child that shutdown_all has already
// stopped.
void RuntimeChildRegistry::stop_locked_order(RuntimeChild& child) {
  std::optional<json> fields;
  {
    // Held only for the lookup, so the long wait below does not block other users of the table.
    std::lock_guard table(table_mu_);
    auto it = table_.find(&child);
    if (it != table_.end()) {
      fields = std::move(it->second);
      table_.erase(it);
    }
  }
  std::lock_guard lock(child.mu);
  if (fields) {
    json requested = *fields;
    requested["cleanup_requested"] = true;
    requested["reason_code"] = "stop";
    runtime_journal::record("runtime_logs", "runtime_stop_requested", std::move(requested));
  }
  // A child already reaped by child_has_exited counts as waited for, and the kill is skipped.
  bool waited = child.exit.has_value();
  if (child.process && !child.exit) {
    // SIGKILL through the pidfd: the process itself, even if its pid was reused since.
    if (child.process->pidfd() >= 0)
      (void)::syscall(SYS_pidfd_send_signal, child.process->pidfd(), SIGKILL, nullptr, 0);
    // The wait reaps the child but gives up after 30 seconds. In that case waited stays false and
    // the exit is journalled as unknown.
    auto status = child.process->wait(std::chrono::seconds(30));
    if (status && status->has_value()) {
      child.exit = **status;
      waited = true;
    }
  }
  child.running.reset();
  // An unconfirmed exit leaves the pid on record, so that a later run can still reap it.
  if (waited && orphans_.forget) orphans_.forget(child.pid);
  if (fields) {
    json exit = *fields;
    exit["cleanup_requested"] = true;
    exit["cleanup_complete"] = waited;
    exit["child_exited"] = waited;
    exit["cleanup_ok"] = waited;
    exit["outcome"] = waited ? "complete" : "unknown";
    exit["reason_code"] = waited ? "stop" : "cleanup_completion_unknown";
    if (waited && child.exit) add_exit_status(exit, *child.exit);
    runtime_journal::record("runtime_logs", "child_exit", std::move(exit));
  }
}

void RuntimeChildRegistry::mark_ready(const RuntimeChildPtr& child, uint16_t port) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_)
    if (e.child.lock() == child) {
      e.ready = true;
      e.port = port;
    }
}

bool RuntimeChildRegistry::is_shutting_down() {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

void RuntimeChildRegistry::shutdown_all() {
  // Held until the last child is stopped. Children are stopped one by one, each waiting up to 30
  // seconds, and meanwhile spawns and is_shutting_down block while newest_listening_port answers
  // nothing.
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  std::vector<Entry> taken = std::move(entries_);
  entries_.clear();
  for (auto& e : taken)
    if (auto child = e.child.lock()) stop_locked_order(*child);
}

std::vector<RuntimeChildRegistry::EntryView> RuntimeChildRegistry::entries() {
  std::lock_guard lock(mu_);
  std::vector<EntryView> out;
  for (const auto& e : entries_) out.push_back(EntryView{e.child.lock(), e.ready, e.port});
  return out;
}

std::optional<json> RuntimeChildRegistry::runtime_fields(const RuntimeChild& child) {
  std::lock_guard table(table_mu_);
  auto it = table_.find(&child);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

size_t RuntimeChildRegistry::runtime_fields_count() {
  std::lock_guard table(table_mu_);
  return table_.size();
}

namespace {
std::atomic<RuntimeChildRegistry*> g_program_registry{nullptr};
}  // namespace

RuntimeChildRegistry& program_child_registry() {
  static RuntimeChildRegistry registry(OrphanRecords{
      [](pid_t pid) { local_ai_runtime::record_child_for_reaping(pid); },
      [](pid_t pid) { local_runtime_orphans::unregister_child(pid); }});
  // The release store pairs with the acquire load in program_child_registry_if_created, so a
  // reader that sees the pointer also sees a fully built registry.
  g_program_registry.store(&registry, std::memory_order_release);
  return registry;
}

RuntimeChildRegistry* program_child_registry_if_created() {
  return g_program_registry.load(std::memory_order_acquire);
}

std::optional<uint16_t> RuntimeChildRegistry::newest_listening_port() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return std::nullopt;
  // New entries are appended, so walking backwards visits the newest first.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->ready) continue;
    auto child = it->child.lock();
    if (!child) continue;
    std::unique_lock child_lock(child->mu, std::try_to_lock);
    if (!child_lock) continue;
    // Looks without waiting; an exited child is reaped here and passed over.
    auto exited = child_has_exited(*child);
    if (!exited || *exited) continue;
    // Only an answer of exactly 1 counts as owning the port. If the newest child no longer
    // listens, the search goes on to an older one.
    if (::ql_owns_loopback_listener(child->pid, it->port) == 1) return it->port;
  }
  return std::nullopt;
}

bool is_shutting_down() { return program_child_registry().is_shutting_down(); }

// Creates the registry if there is none yet, so that the flag is set and later starts are refused.
void shutdown_all() { program_child_registry().shutdown_all(); }

}  // namespace ask_ai_runtime
