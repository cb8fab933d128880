#pragma once
// The input-activity observer: which programs are capturing the microphone right now.
//
// The sound server lists record streams (source outputs) and playback streams (sink inputs) with
// the pid of their client. A refresh groups them by pid, attributes each pid to a running program
// (itself, or the nearest ancestor that is a meeting application), and lists a capturing pid only
// while the same pid, or a program with the same meeting-app key, is playing audio too.
//
// States (all on the main loop's thread; no lock):
//   Off  --start-->  On   refreshes (handing the change watch over), emits the first snapshot
//   On   --start-->  On   replaces the callback, refreshes (emits only a changed text)
//   any  --stop-->   Off  cancels delayed work, drops the watch, forgets the last emission
// While On, stream changes schedule one refresh 150 ms after the first of a burst; nudge()
// refreshes at once; every refresh schedules a fallback refresh 2 s later. Delayed work carries the
// generation it was made under and does nothing once start-from-Off or stop moved it on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "processes.h"

namespace capture {

// One stream of the sound server.
struct AudioStream {
  std::optional<int> pid;  // none when the client did not say
  bool input = false;      // a record stream (else playback)
  bool running = true;     // not corked
  std::string app_name;    // the client's own name, "" when none
};

class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  // The streams, in the server's order; none when the server cannot be asked. Called on the main
  // thread: a source whose server may be slow answers what it last heard, never waiting for it.
  virtual std::optional<std::vector<AudioStream>> read() = 0;
  // Sets (or replaces) `changed`, which may be called on any thread after any stream change. Asked
  // again at every refresh: answers whether the source's change watch is live now, which it is not
  // while the server cannot be reached or, after the server restarted, until it was set up again.
  virtual bool watch(std::function<void()> changed) = 0;
  virtual void unwatch() = 0;
};

// Delayed work on the main loop. A cancelled or already-run id is ignored by cancel().
class MainTimers {
 public:
  virtual ~MainTimers() = default;
  virtual uint64_t after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual void cancel(uint64_t id) = 0;
  // Runs `work` on the main loop soon; callable from any thread.
  virtual void post(std::function<void()> work) = 0;
};

class InputActivityObserver {
 public:
  using Callback = std::function<void(const std::string& snapshot_json)>;
  static constexpr std::chrono::milliseconds kDebounce{150};
  static constexpr std::chrono::milliseconds kFallback{2000};

  InputActivityObserver(ActivitySource& source, ProcessTable& processes, MainTimers& timers)
      : source_(source), processes_(processes), timers_(timers) {}

  nlohmann::json start(Callback callback);
  nlohmann::json stop();
  void nudge();

  static nlohmann::json stopped_snapshot() { return {{"watching", false}, {"processes", nlohmann::json::array()}}; }
  // Exposed for tests: the last snapshot.
  const nlohmann::json& snapshot() const { return snapshot_; }

 private:
  void schedule();
  void refresh();

  ActivitySource& source_;
  ProcessTable& processes_;
  MainTimers& timers_;
  Callback callback_;
  bool enabled_ = false;
  bool watch_handed_ = false;  // the source holds our change callback
  bool watch_live_ = false;    // the source's change watch is live
  uint64_t generation_ = 0;
  std::optional<uint64_t> pending_;
  std::optional<uint64_t> fallback_;
  std::set<int> listeners_;  // pids seen in the last good reading
  std::string last_emission_;
  nlohmann::json snapshot_ = stopped_snapshot();
};

}  // namespace capture
