#pragma once
// The summary stage's cancel watcher: every 100 ms it checks its stop flag and the job's cancel
// flag; on a cancel it stops the language-model server held in the slot, so a long generation
// ends within about 100 ms. Stopped and joined on every way out of the stage (destructor).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace pipeline {

inline constexpr std::string_view kThreadSpawnFailed = "failed to spawn thread";
inline constexpr std::chrono::milliseconds kCancelPoll{100};

class CancelWatcher {
 public:
  using StopServer = std::function<void()>;
  // A thread that cannot be started is an error of the stage, never the end of the program.
  // `spawn` starts the thread (injectable so the failure can be tested).
  static core::Result<std::unique_ptr<CancelWatcher>> start(
      std::shared_ptr<const std::atomic<int32_t>> cancel,
      const std::function<std::thread(std::function<void()>)>& spawn = default_spawn);
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Puts the stop routine of the server now in use into the slot.
  void hold_server(StopServer stop);
  static std::thread default_spawn(std::function<void()> body) { return std::thread(std::move(body)); }

 private:
  explicit CancelWatcher(std::shared_ptr<const std::atomic<int32_t>> cancel) : cancel_(std::move(cancel)) {}
  void run();

  std::shared_ptr<const std::atomic<int32_t>> cancel_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;     // guarded by mu_
  StopServer server_;     // guarded by mu_
  std::thread thread_;
};

}  // namespace pipeline
