#pragma once
// The speculative speaker run: the whole run (start, driver, finishing) on a `speaker-supervisor`
// thread while transcription still goes on. The owner later joins it (the transcript was
// committed) or abandons it (it was not): abandoning puts a stop into the stop slot, which the
// running driver sees at its next poll (25 ms), so the worker is finished with that stop.
//
// States: running -> joined, or abandoned (stop placed, thread joined, spans closed). Discarding
// a handle that was neither abandons it.
#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "processing_progress/stage_span.h"
#include "speaker_process/run.h"

namespace speaker_process {

inline constexpr std::string_view kMonitorFailed = "Could not monitor local speaker inference";
inline constexpr std::string_view kAsrNotCommitted = "asr_not_committed";

class SupervisorHandle {
 public:
  // Nothing when the thread could not be started ("speakers_overlap" then ends failed with
  // "thread_spawn_failed" and no worker starts). `stage_event` hears the worker's stage events.
  using StageEventSink = std::function<void(StagePhase, const std::string&, core::json::Value)>;
  static std::unique_ptr<SupervisorHandle> spawn(RunParameters parameters, WorkerLaunch launch,
                                                 std::shared_ptr<std::atomic<int32_t>> control,
                                                 core::json::Value fields, const core::Clock& clock,
                                                 StageEventSink stage_event = {});
  ~SupervisorHandle();
  SupervisorHandle(const SupervisorHandle&) = delete;
  SupervisorHandle& operator=(const SupervisorHandle&) = delete;

  bool done() const { return done_->load(); }
  bool joinable() const { return thread_.joinable(); }
  const core::json::Value& fields() const { return fields_; }
  // The newest counters when they changed since the last call.
  std::optional<std::pair<int32_t, int32_t>> take_progress();
  // Waits for the run; its result (kMonitorFailed when the thread failed).
  StageResult join();
  // Stops and joins the run and closes its spans; nothing when already joined. While the job runs
  // the run is skipped with `reason`, the owner's release reason.
  void abandon(std::string_view reason = kAsrNotCommitted);
  // Closes "speakers_overlap" once, with the run's outcome (after a join).
  void end_overlap(const StageResult& result);

 private:
  struct Shared {
    std::mutex stop_mu;
    std::optional<Stop> stop;  // guarded by stop_mu
    std::mutex progress_mu;
    bool pending = false;      // guarded by progress_mu
    int32_t count = 0;         // guarded by progress_mu
    int32_t total = 0;         // guarded by progress_mu
    std::optional<StageResult> result;  // written by the thread before done
  };
  SupervisorHandle() = default;
  std::optional<Stop> stop_from_control(std::string_view reason) const;

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int32_t>> control_;
  std::optional<pipeline::StageSpan> overlap_;
  core::json::Value fields_;
  const core::Clock* clock_ = nullptr;
  std::thread thread_;
};

// The stop the running twin asks for: the slot's, else the control word's (1 cancel, 2 retry,
// any other non-zero cancel).
std::optional<Stop> supervisor_stop_request(const std::optional<Stop>& slot, int32_t control);

// The speaker worker's threads for `logical` processors: 6 with 10 or more, or with 8 or 9 when
// more than 7 are performance cores; else at most 4; 1 when unknown.
int32_t speaker_thread_count(unsigned logical, std::optional<unsigned> performance_cores);
// The physical cores under a processors' topology folder ("/sys/devices/system/cpu"), or nothing
// when it tells none.
std::optional<unsigned> physical_core_count(const std::filesystem::path& cpu_root);
// speaker_thread_count of this machine.
int32_t performance_core_count();

}  // namespace speaker_process
