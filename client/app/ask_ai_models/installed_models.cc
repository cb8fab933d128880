/*
 * Turns catalogue ids and entries into paths, sizes and digests, and passes them to the file
 * checks in model_verification. Quick queries read stamps and remembered results; files that are
 * present but unproven go to a background run that hashes weights first and projectors after. The
 * run records its verdicts by path and stamp, which is where the quick queries find them later.
 * One running flag keeps scheduled runs from overlapping, and its mutex and condition variable
 * serve the waiters.
 */
#include "ask_ai_models/installed_models.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/blocking_pool.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_models/storage.h"

namespace ask_ai_models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectorOrder[] = {"embeddinggemma-2", "gemma-4-e4b", "gemma-4-e2b"};

// Set by the scheduler before the task is submitted, so verification_running is already true while
// the task waits in the pool.
std::atomic<bool> g_running{false};
std::mutex g_idle_mu;
std::condition_variable g_idle_cv;

core::BlockingPool& verification_pool() {
  static core::BlockingPool pool(1, "model-verify");
  return pool;
}

void set_idle() {
  {
    // Clearing the flag under the mutex closes the gap between a waiter's test of the flag and its
    // sleep; without it the notification could fall in that gap and be missed.
    std::lock_guard lock(g_idle_mu);
    g_running.store(false);
  }
  g_idle_cv.notify_all();
}

// A model without a projector and a path that cannot be formed both come back as nothing.
std::optional<CataloguedFile> projector_file(std::string_view model_id) {
  auto projector = projector_spec(model_id);
  if (!projector) return std::nullopt;
  auto path = projector_path(model_id);
  if (!path) return std::nullopt;
  return CataloguedFile{std::string(model_id), *path, projector->size_bytes, std::string(projector->sha256)};
}

std::optional<FileStamp> stamp_of(const LocalModelEntry& e) {
  auto path = weights_path(e);
  if (!path) return std::nullopt;
  auto stamp = file_stamp(*path);
  if (!stamp) return std::nullopt;
  return *stamp;
}

}  // namespace

local_ai_models::ContinueCheck always_continue() { return local_ai_models::always_continue; }

CataloguedFile weights_file(const LocalModelEntry& e, const fs::path& path) {
  return CataloguedFile{std::string(e.name), path, e.size_bytes, std::string(e.sha256)};
}

core::Result<InstalledModel> verify_model_weights(const LocalModelEntry& e, const local_ai_models::ContinueCheck& check) {
  const fs::path path = TRY(weights_path(e));
  // Calls the overload for a CataloguedFile, which returns the verified path; that path becomes
  // weights_path of the result.
  return InstalledModel{e, TRY(verify_model_weights(weights_file(e, path), check))};
}

core::Result<fs::path> verify_projector(std::string_view model_id, const local_ai_models::ContinueCheck& check) {
  // An empty check means no cancellation. A set one is asked before any lookup or file access.
  if (check) TRY(check());
  const auto projector = TRY(projector_spec(model_id));
  const fs::path path = TRY(projector_path(model_id));
  return verify_projector_file(CataloguedFile{std::string(model_id), path, projector.size_bytes, std::string(projector.sha256)},
                               check);
}

core::Result<InstalledModel> resolve_installed_model(std::string_view model_id, const local_ai_models::ContinueCheck& check) {
  if (check) TRY(check());
  const auto entry = TRY(catalog_entry(model_id));
  if (entry.id == "gemma-4-e2b") TRY(verify_projector(entry.id, check));
  return verify_model_weights(entry, check);
}

core::Result<bool> check_installed_files(const LocalModelEntry& e) {
  const fs::path path = TRY(weights_path(e));
  return check_installed_files(weights_file(e, path));
}

ProjectorState projector_state(std::string_view model_id) {
  auto file = projector_file(model_id);
  if (!file) return ProjectorState::Unavailable;
  return projector_state(*file);
}

core::Result<bool> verified_state(std::string_view model_id) {
  const auto entry = TRY(catalog_entry(model_id));
  // An unverified projector settles the answer as false before the weights are looked at, even
  // when they are already proven.
  if (entry.id == "gemma-4-e2b" && projector_state(entry.id) != ProjectorState::Verified) {
    schedule_verification({entry});
    return false;
  }
  // An error, such as a wrong size or a recorded hash failure, is returned as it is and schedules
  // nothing. Only the present but unproven state requests a run.
  if (TRY(check_installed_files(entry))) return true;
  schedule_verification({entry});
  return false;
}

bool weights_file_present(std::string_view model_id) {
  auto entry = catalog_entry(model_id);
  if (!entry) return false;
  auto path = weights_path(*entry);
  if (!path) return false;
  struct stat st {};
  // Compares type and size alone, so true says nothing about the contents.
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == entry->size_bytes;
}

// A missing or unreadable partial file counts as 0 bytes. The size is not capped here; the
// progress report caps it at the catalogue size.
uint64_t partial_download_bytes(const LocalModelEntry& e) {
  auto path = weights_partial_path(e);
  if (!path) return 0;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void log_verify_outcome(std::string_view attempt_id, std::string_view component, std::optional<std::string_view> model_id,
                        std::string_view outcome) {
  runtime_journal::record("local-ai", "model_verify_outcome",
                          {{"attempt_id", std::string(attempt_id)},
                           {"verification_component", std::string(component)},
                           {"model_id", model_id ? nlohmann::json(std::string(*model_id)) : nlohmann::json(nullptr)},
                           {"outcome", std::string(outcome)}});
}

void schedule_verification(std::vector<LocalModelEntry> entries) {
  // With a live session the request is dropped, not queued; a later call has to ask again.
  if (inference_queue::LIVE_SESSIONS.load(std::memory_order_acquire) != 0) return;
  std::vector<LocalModelEntry> pending;
  for (const auto& e : entries) {
    auto state = check_installed_files(e);
    // Entries with an error are left out along with verified ones, so a recorded failure is not
    // hashed again while the file's stamp is unchanged.
    if (state && !*state) pending.push_back(e);
  }
  // With no weights to hash a run is still worthwhile if some projector is present, because
  // run_verification looks for projectors itself.
  if (pending.empty()) {
    bool any = false;
    for (auto id : kProjectorOrder) any = any || projector_state(id) == ProjectorState::Present;
    if (!any) return;
  }
  // exchange returns the old value, so of two simultaneous callers one sees false and submits,
  // while the other sees true and returns. The loser's entries are not added to the current run.
  if (g_running.exchange(true)) return;
  (void)verification_pool().submit([list = std::move(pending)] { run_verification(list); });
}

void run_verification(const std::vector<LocalModelEntry>& entries, const std::function<uint64_t()>& live_sessions) {
  // Already true when scheduled; a direct call needs it for verification_running and the waiters.
  g_running.store(true);
  const std::string attempt = core::new_uuid_v4();
  const auto started = std::chrono::steady_clock::now();
  runtime_journal::record("local-ai", "model_verify_started", {{"attempt_id", attempt}, {"stage", "verifying"}});
  std::atomic<bool> deferred{false};
  for (const auto& e : entries) {
    // Asked again because the file may have been verified, replaced or removed since the run was
    // scheduled.
    auto state = check_installed_files(e);
    if (!state || *state) continue;
    // The stamps before and after enclose the hash. Equal stamps tie the verdict to the file now
    // on disk; otherwise nothing is recorded and a later run can try again.
    const auto before = stamp_of(e);
    // One flag serves the whole run, so it is cleared per file to keep an earlier deferral from
    // marking the next one.
    deferred.store(false);
    auto verified = verify_model_weights(e, local_ai_models::model_verification_live_check(deferred, live_sessions));
    const std::string_view component = e.role == ModelRole::Embedding ? "embedding" : "answer";
    std::optional<FileStamp> after;
    if (!deferred.load()) after = stamp_of(e);
    if (!deferred.load() && before && after && *before == *after) {
      log_verify_outcome(attempt, component, e.id, verified ? "verified" : "failed");
      if (auto path = weights_path(e))
        record_verification_outcome(*path, *after,
                                    verified ? std::nullopt : std::optional<std::string>(verified.error().message));
    } else {
      // Also covers a file that changed or vanished during the hash, not just one stopped by a
      // live session.
      log_verify_outcome(attempt, component, e.id, "deferred");
    }
  }
  for (auto id : kProjectorOrder) {
    // Skips projectors already verified, absent, of the wrong size or with a failure recorded for
    // their current stamp.
    if (projector_state(id) != ProjectorState::Present) continue;
    deferred.store(false);
    auto verified = verify_projector(id, local_ai_models::projector_verification_live_check(deferred, live_sessions));
    const bool was_deferred = deferred.load();
    std::string_view outcome = verified ? "verified" : (was_deferred ? "deferred" : "failed");
    // A deferral is no verdict on the file, so it leaves no record and the projector stays
    // eligible.
    if (!was_deferred)
      if (auto path = projector_path(id))
        if (auto stamp = file_stamp(*path))
          record_verification_outcome(*path, *stamp,
                                      verified ? std::nullopt : std::optional<std::string>(verified.error().message));
    log_verify_outcome(attempt, "projector", id, outcome);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  runtime_journal::record("local-ai", "model_verify_finished",
                          {{"attempt_id", attempt}, {"stage", "verifying"}, {"elapsed_ms", elapsed.count()}});
  // Has to stay last: a waiter released by it can rely on the outcomes and the finished entry
  // having been handed over.
  set_idle();
}

bool verification_running() { return g_running.load(); }

bool wait_verification_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(g_idle_mu);
  // The predicate is tested before sleeping, so an idle state returns at once, and spurious
  // wakeups do not end the wait. At the deadline the result is its final value.
  return g_idle_cv.wait_for(lock, deadline, [] { return !g_running.load(); });
}

}  // namespace ask_ai_models
