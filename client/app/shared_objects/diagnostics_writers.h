#pragma once
// The task-diagnostics writer, which exists once per process: a bounded queue of 256 entries with
// one "task-diagnostics" thread. Callers only enqueue and never wait. What the thread does with an
// entry belongs to the diagnostics export, which installs its body. (The recorder diagnostics
// journal keeps its own writer in external_recorder/diagnostics.)
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace shared_objects {

inline constexpr size_t kWriterQueueCapacity = 256;

// Starts `body` on a new detached thread named `name`; false when no thread could be started.
using ThreadStarter = std::function<bool(std::string name, std::function<void()> body)>;
bool start_named_thread(std::string name, std::function<void()> body);

// One task event as the writer carries it: the record is built when the event is recorded.
struct TaskEvent {
  std::string task;
  std::string stage;  // the event type
  core::json::Value record;
};

class TaskEventBody {
 public:
  virtual ~TaskEventBody() = default;
  virtual core::Status write(const TaskEvent& event) = 0;
};

class TaskDiagnosticsWriter {
 public:
  // Nothing when the thread cannot be started: then task events are not written.
  // `after_first_write` runs on the thread once its first event is written.
  static std::unique_ptr<TaskDiagnosticsWriter> start(std::function<TaskEventBody*()> body,
                                                      const ThreadStarter& starter = start_named_thread,
                                                      std::function<void()> after_first_write = {});
  // Without waiting; false when the queue is full (the event is dropped and journalled).
  bool enqueue(TaskEvent event);
  core::BoundedQueue<TaskEvent>& queue() { return *queue_; }
  // Events refused by a full queue so far.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Refuses further events and waits up to `bound` on `clock` for the thread to write what is
  // queued and end; false when it is still busy.
  bool close_and_wait(std::chrono::nanoseconds bound, const core::Clock& clock = core::real_clock());

 private:
  struct Finished;
  std::shared_ptr<core::BoundedQueue<TaskEvent>> queue_;
  std::shared_ptr<Finished> finished_;
  std::atomic<uint64_t> dropped_{0};
};

// TASK_DIAGNOSTICS_WRITER: null when its thread could not be started.
TaskDiagnosticsWriter* task_diagnostics_writer();
// Installs the body of the "task-diagnostics" thread; the first install wins.
bool install_task_event_body(std::unique_ptr<TaskEventBody> body);
// The event as the writer gets it, built on the caller's thread with the time of `clock`: the
// fields the journal's rule admits (only the caller's), credentials removed,
// bounded to 64 KiB. Nothing for a task id that is no UUID. Journals chain
// "diagnostic_capture_reduced" when fields were left out.
std::optional<TaskEvent> task_event(std::string_view task, std::string_view stage, const core::json::Value& fields,
                                    const core::Clock& clock = core::real_clock());
// diagnostics::record_task_event: hands one event to the writer. A task id that is no UUID changes
// nothing; a full queue drops the event and journals chain "task_event_dropped" (reason code
// "writer_queue_full"); without a writer it is counted as dropped.
void record_task_event(std::string task, std::string stage, core::json::Value fields);
// Events that never reached a writer: refused by its full queue, or with no writer thread.
uint64_t task_events_dropped_total();

}  // namespace shared_objects
