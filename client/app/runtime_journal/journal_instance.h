#pragma once
// One journal: its record context, its state and its writer thread. The process has one, started
// by initialize(); tests make their own over temporary folders.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/oneshot.h"

namespace runtime_journal {

// One line ready for the file (encoded on the caller's thread, without its line feed), with what a
// failure report needs of it; or a flush request.
struct JournalMessage {
  std::string line;
  uint64_t seq = 0;
  std::string event;
  std::string task_id;  // the fields' canonical task_id, or empty
  std::optional<core::OneShotSender<bool>> reply;
};

struct JournalCounters {
  std::atomic<uint64_t> invalid_records{0};
  std::atomic<uint64_t> field_dropped{0};
  std::atomic<uint64_t> truncated{0};
  std::atomic<uint64_t> queue_drops{0};
  std::atomic<uint64_t> flush_requests{0};
  std::atomic<uint64_t> flush_completed{0};
  std::atomic<bool> last_flush{false};
  std::atomic<uint64_t> rotation_failures{0};
  std::atomic<uint64_t> lock_failures{0};
  std::atomic<uint64_t> panic_fallback{0};
};

// Set once at start; read without locks.
struct JournalContext {
  std::shared_ptr<core::BoundedQueue<JournalMessage>> queue;
  std::string run_id;
  std::string process_instance_id;
  std::string app_binary_uuid;
  std::optional<std::string> process_launch_at;
  std::optional<std::string> started_at;
  std::chrono::steady_clock::time_point mono_start;
  std::shared_ptr<std::atomic<uint64_t>> seq;
  uint32_t pid = 0;
};

struct JournalState {
  std::optional<uint64_t> previous_pid;
  std::string binary_sha256 = "pending";
  std::optional<std::filesystem::path> file;
  nlohmann::json last_write_failure;
  nlohmann::json previous_identity;
  std::string last_error = "starting";
  std::string previous_session;
  uint64_t write_failed = 0;
  uint64_t rotated = 0;
  uint64_t failures_by_phase[6] = {0, 0, 0, 0, 0, 0};  // encode gate rotate retention append sync
  bool writable = false;
  bool last_write_ok = false;
  uint64_t fault_fields_dropped = 0;
};

struct JournalOptions {
  const core::Clock* clock = &core::real_clock();
  std::string app_binary_uuid;  // empty: probe the running program
  std::optional<std::string> process_launch_at;
  bool probe_identity = true;
  bool hash_executable = true;
};

class Journal {
 public:
  // Never fails: a start failure leaves a journal that counts every record as a queue drop.
  static std::shared_ptr<Journal> start(const std::filesystem::path& app_data_dir, std::string_view launch_kind,
                                        JournalOptions options = {});

  void record_at_level(std::string_view module, std::string_view event, nlohmann::json fields,
                       std::string_view level) noexcept;
  bool flush_within(std::chrono::nanoseconds timeout);
  nlohmann::json status();
  nlohmann::json previous_identity_snapshot();
  nlohmann::json identity_snapshot();
  // The fault hook's body: never waits for the state lock or the queue.
  void observe_panic(std::string_view file, uint32_t line, std::string_view thread);

  const JournalContext& context() const { return ctx_; }
  JournalCounters& counters() { return counters_; }
  std::mutex& state_mutex() { return state_mu_; }
  const std::filesystem::path& journal_dir() const { return dir_; }

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  Journal() = default;

 private:
  struct Writer;
  void run_writer(std::unique_ptr<Writer> w);
  void write_record(Writer& w, const JournalMessage& message);
  // Encodes a record and offers it to the queue; false when the queue refused it.
  bool enqueue(std::string_view module, std::string_view event, std::string_view level, nlohmann::json fields,
               bool size_limit);
  void start_hash_thread();

  JournalContext ctx_;
  JournalCounters counters_;
  std::mutex state_mu_;
  JournalState state_;  // guarded by state_mu_
  std::filesystem::path dir_;
  const core::Clock* clock_ = &core::real_clock();
};

// The process's journal once initialize() published it, else nullptr.
Journal* process_journal();

}  // namespace runtime_journal
