#pragma once
// Product analytics: the user's consent, the analytics library's start and the collection switch.
//
// States of the one process-wide `Analytics` (published once by `initialize`):
//   not initialised  — the slot is empty: the snapshot says unavailable, switches fail with
//                      "analytics_unavailable", events are dropped;
//   off              — `enabled` false (the library may or may not have been started);
//   on               — `enabled` true: the library was started, collection switched on and the
//                      consent file says enabled;
//   switching        — between the start of a switch and its reply `enabled` is false and the
//                      generation has moved on, so events made earlier are dropped;
//   unavailable      — `available` false after the event worker failed to start or gave up;
//                      switching on is refused for the rest of the process.
//
// With no consent file yet, collection starts on whenever the backend configuration allows it (the
// record is written off, then on once collection is on); a file that cannot be used leaves analytics
// off, asks for attention and is never rewritten at start.
//
// The analytics library is called only on the main thread, through the steps posted with
// `Options::post_main`, and always while the state lock is held.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "analytics_consent/consent_record.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace analytics {

using Json = core::json::Value;

// The analytics library's three calls, each answering its result code (1 is success). The program
// hands the library's own functions; tests hand a recording fake.
struct Library {
  std::function<int32_t(const char* bundle_id)> initialize;
  std::function<int32_t(int32_t enabled)> collection;
  std::function<int32_t(const char* name, const char* params_json)> event;
};

// Runs `step` later on the main thread; false when it could not be posted.
using PostMain = std::function<bool(std::function<void()> step)>;

struct Options {
  std::filesystem::path data_dir;
  bool policy_allowed = false;  // the backend configuration's telemetry flag
  std::string app_id;           // the bundle identifier handed to the library
  Library library;
  PostMain post_main;
  const core::Clock* clock = nullptr;
  // Whether a model id is known to the local or speech model catalogues (model id labels).
  std::function<bool(std::string_view)> known_model_id;
  // Starts the worker thread; a test may refuse (false) to show a worker start failure.
  std::function<bool(std::function<void()>)> start_worker;
};

// A transcription or summary of one job, tracked from its start to its finish.
struct TrackedProcessingTask {
  std::string task_id;  // a random id of its own
  std::string task_type;
  std::string stage = "queued";
  core::Clock::MonoTime task_start{};
  core::Clock::MonoTime stage_start{};
  std::optional<core::Clock::MonoTime> execution_start;
  uint64_t queue_ms = 0;
  Json properties = Json::object();
  uint64_t generation = 0;
  // What the recording held at the start: its transcript's fingerprint, or its summaries' ids.
  std::optional<uint64_t> start_fingerprint;
  std::vector<std::string> start_summary_ids;
  // The processing jobs admitted for this memo while the task was tracked: their stage changes and
  // finish reach this task.
  std::vector<std::string> jobs;
};
inline constexpr size_t kTrackedTasksCap = 64;

// One queued product event.
struct AnalyticsEvent {
  std::string name;
  Json params;
  uint64_t generation = 0;
};

inline constexpr size_t kEventQueueCapacity = 128;
inline constexpr size_t kPendingStartsCap = 128;
inline constexpr std::chrono::seconds kMainThreadReplyLimit{5};

class Analytics {
 public:
  // Builds the state and runs the start-up steps (library start, collection switch, worker);
  // never fails towards the caller. Does not publish it.
  static std::shared_ptr<Analytics> start(Options options);
  // The two halves of start(): the state with its initial values, then the start-up steps.
  static std::shared_ptr<Analytics> create(Options options);
  void run_startup();
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // The consent snapshot: available, enabled, needs_attention, policy_allowed, policy_version,
  // supported.
  Json consent_state();
  // Switches collection; blocks its caller up to 5 s for the main thread. Errors:
  // "analytics_disabled_by_policy", "analytics_unavailable", "analytics_apply_failed",
  // "analytics_save_failed".
  core::Result<Json> set_enabled(bool enabled);

  // (enabled, generation) read under the state lock.
  std::pair<bool, uint64_t> enabled_generation();
  // Validates, completes and queues one event made under `generation`; never blocks.
  void track(uint64_t generation, std::string_view name, Json params);

  // Builders.
  void record_result(std::string_view result_type, std::string_view action, bool success,
                     std::optional<std::string> format);
  void record_feature_blocked(std::string_view feature, std::string_view error);
  void ui_event(std::string_view kind);
  void mark_started(const std::string& key);
  void record_audio_import_finished(const std::string& key, std::string_view outcome, uint64_t transferred_bytes,
                                    std::optional<double> audio_seconds, std::optional<std::string> format,
                                    std::optional<std::string> error_code);
  void record_recording_finished(const std::string& key, std::string_view outcome,
                                 std::optional<double> audio_seconds, std::optional<std::string> input_source,
                                 std::optional<std::string> error_code);
  std::string model_id_label(std::string_view id) const;

  // The processing events' table of started tasks, emptied by every consent switch. `fn` runs
  // under the state lock with the table and the current (enabled, generation).
  void with_processing_tasks(
      const std::function<void(std::map<std::string, TrackedProcessingTask>&, bool, uint64_t)>& fn);
  const core::Clock& clock() const { return clock_; }

  // Ends the worker (closing the queue) and waits for it. The program never calls it: the state
  // lives for the whole process.
  void stop_worker();

  const std::filesystem::path& consent_path() const { return consent_path_; }
  uint64_t queue_dropped() const { return events_.dropped(); }

 private:
  explicit Analytics(Options options);
  bool start_library();
  int32_t collection(int32_t on);
  void apply_consent_on_main_thread(uint64_t generation, bool persisted, bool switch_on, std::function<void(bool)> reply);
  void collection_off_on_main_thread(uint64_t generation);
  void run_event_worker();
  bool dispatch(const AnalyticsEvent& event);
  bool send_event(const AnalyticsEvent& event);
  bool save(bool enabled);
  Json snapshot_locked();

  const Options options_;
  const core::Clock& clock_;
  const std::filesystem::path consent_path_;
  const core::Clock::MonoTime started_at_;
  const bool policy_allowed_;
  core::BoundedQueue<AnalyticsEvent> events_{kEventQueueCapacity};
  std::mutex switch_mu_;  // held for a whole switch, so switches never overlap; before mu_

  std::mutex mu_;
  std::optional<uint64_t> ui_ready_ms_;                                        // guarded by mu_
  std::map<std::string, TrackedProcessingTask> processing_tasks_;              // guarded by mu_
  std::map<std::string, std::pair<uint64_t, core::Clock::MonoTime>> pending_;  // guarded by mu_
  uint64_t generation_ = 0;                                                    // guarded by mu_
  bool available_ = true;                                                      // guarded by mu_
  bool collection_synced_ = true;                                              // guarded by mu_
  bool consent_persisted_ = true;                                              // guarded by mu_
  bool enabled_ = false;                                                       // guarded by mu_
  bool app_ready_sent_ = false;                                                // guarded by mu_

  std::thread worker_;
};

// The process's state: set once by initialize(); empty until then.
std::shared_ptr<Analytics> instance();
// Starts analytics and publishes it; a second call changes nothing.
void initialize(Options options);
// Replaces the published state for the length of a test.
class ScopedInstance {
 public:
  explicit ScopedInstance(std::shared_ptr<Analytics> state);
  ~ScopedInstance();
  ScopedInstance(const ScopedInstance&) = delete;
  ScopedInstance& operator=(const ScopedInstance&) = delete;

 private:
  std::shared_ptr<Analytics> previous_;
};

// The snapshot of the not-initialised state.
Json unavailable_state();

// The journal routine of analytics: module "analytics", `event`, with stage, outcome ("started"
// for the event "started", else "success"/"failed") and, when given, operation_id.
void record_operation_journal(std::string_view event, std::string_view stage, bool success,
                              std::optional<std::string_view> operation_id = std::nullopt);

// The process-wide forms of the operations above: each does nothing (or answers (false, 0)) while
// analytics is not initialised.
std::pair<bool, uint64_t> enabled_generation();
void track(uint64_t generation, std::string_view name, Json params);
// The consent snapshot, or `unavailable_state()`.
Json consent_snapshot();
// The user's switch; "analytics_unavailable" while not initialised.
core::Result<Json> switch_collection(bool enabled);
void record_ui_event(std::string_view kind);
void record_result(std::string_view result_type, std::string_view action, bool success,
                   std::optional<std::string> format);
void record_feature_blocked(std::string_view feature, std::string_view error);

// Labels of free text in the closed value sets; any thread.
std::string normalize_error_code(std::string_view error);
std::string template_label(std::string_view template_id);

}  // namespace analytics
