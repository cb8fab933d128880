#pragma once
// The registry of the local model servers this run started, and the start-up sweep that stops
// the ones an earlier run left behind.
//
// A record ("<owner>-<pid>.json" in "local-runtime-orphans" of the application data folder) lives
// from just after a server was spawned until it was stopped and is gone (unregister_child) or a
// later run's sweep settled it. Nothing is signalled unless pid, start time and executable all
// still match the record, and signals go through a pidfd opened before the last check, so a
// process that reused the pid is never hit.
//
// Every registering run holds an advisory lock on "<owner>.lock" in the folder for its whole
// life. The sweep leaves alone the current run's records and those of any owner whose lock is
// still held (another live process sharing the folder, such as an evaluation run), and removes
// the lock files of owners that are gone.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"

namespace local_runtime_orphans {

inline constexpr std::string_view kRegistryFolder = "local-runtime-orphans";
inline constexpr std::string_view kRuntimesFolder = "local-ai-runtimes";
inline constexpr std::string_view kCursorName = "sweep.cursor";
inline constexpr size_t kMaxRecordsPerSweep = 64;
inline constexpr uint64_t kMaxRecordBytes = 262144;

struct ReapSummary {
  uint64_t found = 0, terminated = 0, killed = 0, skipped_mismatch = 0, errors = 0;
  bool operator==(const ReapSummary&) const = default;
};

enum class Outcome { Gone, Mismatch, Terminated, Killed };

class Registry;
core::Status hold_owner_lock(Registry& registry, int dirfd);

class Registry {
 public:
  // Makes `app_data_dir` canonical; a failure is kept and returned by every operation needing it.
  static std::shared_ptr<Registry> create(const std::filesystem::path& app_data_dir, std::string owner);

  core::Result<std::filesystem::path> root() const;
  std::filesystem::path runtimes_dir() const { return root_ok_ / kRuntimesFolder; }
  const std::string& owner() const { return owner_; }
  std::mutex& lock() { return lock_; }
  ~Registry();

 private:
  friend core::Status hold_owner_lock(Registry& registry, int dirfd);
  Registry() = default;
  std::filesystem::path root_ok_;
  core::Error root_error_;
  bool has_root_ = false;
  std::string owner_;
  int owner_lock_ = -1;  // guarded by lock_; held open (flock) for the registry's life
  std::mutex lock_;  // serialises the final rename of a registration and an unregistration's delete
};

// The process-wide registry, once installed.
std::shared_ptr<Registry> installed_registry();
// Installs the registry unless one is there; true when this call installed it.
bool install_registry(std::shared_ptr<Registry> registry);

// Called once at start: installs the registry and starts the thread "local-ai-orphan-reap", which
// sweeps and journals the summary ("local-ai" / "orphan_reap"). Returns at once with the thread,
// which the caller keeps until the sweep may be joined (empty when a registry was installed
// already); `clock` must outlive it.
std::jthread start_reaper(const std::filesystem::path& app_data_dir, const core::Clock& clock = core::real_clock());

// Writes the record of a just-spawned server. Nothing without a registry.
core::Status register_child(pid_t pid);
core::Status register_child(Registry& registry, pid_t pid);
// Deletes this run's record of `pid` once the process is gone; a live or unreadable one stays.
void unregister_child(pid_t pid);
void unregister_child(Registry& registry, pid_t pid);

core::Status sweep(Registry& registry, ReapSummary& summary, const core::Clock& clock = core::real_clock());

struct ChildProcessRecord;
// The guarded stop of one recorded process: SIGTERM, then SIGKILL once 1.9 s have passed.
core::Result<Outcome> terminate_if_same(const std::filesystem::path& runtimes_dir, const ChildProcessRecord& record,
                                        const core::Clock& clock = core::real_clock());

// The path must be absolute and lie below the runtimes folder with plain components, named
// "llama-server" or "whisper-server".
bool executable_path_allowed(const std::filesystem::path& runtimes_dir, const std::string& path);

}  // namespace local_runtime_orphans
