#pragma once
// A thread "resource-health" that journals the program's resource use once a minute as
// app/resource_health: memory of the process and of its web-view and model-server children, open
// descriptors, swap, the task runtime's responsiveness, the workspace writer lock, and activity
// counters that other modules bump (each read and reset by a snapshot).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/bounded_queue.h"
#include "core/clock.h"

namespace resource_health {

struct ActivityCounters {
  std::atomic<uint64_t> recorder_ticks_skipped{0};
  std::atomic<uint64_t> recording_publishes_emitted{0};
  std::atomic<uint64_t> recording_publishes_suppressed{0};
};
ActivityCounters& activity();

struct SamplerOptions {
  const core::Clock* clock = &core::real_clock();
  // Runs a task on the asynchronous runtime that fires the given callback; nothing when unset.
  std::function<void(std::function<void()>)> post_task;
  // Read and reset of the web-view termination count kept by the window events.
  std::function<uint64_t()> take_webview_terminations;
  // Where /proc lives (tests point it at a made-up tree).
  std::string proc_root = "/proc";
};

// The fields of one snapshot, as journalled.
nlohmann::json sample(const SamplerOptions& options);

class ResourceHealth {
 public:
  // Spawns the thread; on failure prints "[app] resource health sampler unavailable: ..." and
  // gives a handle with nothing to stop.
  static std::shared_ptr<ResourceHealth> start(SamplerOptions options);
  // Closes the channel and joins; a second call does nothing.
  void stop();
  ~ResourceHealth();

 private:
  std::mutex mu_;
  std::shared_ptr<core::BoundedQueue<int>> channel_;  // guarded by mu_
  std::thread thread_;                                // guarded by mu_
};

}  // namespace resource_health
