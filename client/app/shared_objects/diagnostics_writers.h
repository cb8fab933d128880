#pragma once
// The two journal writers that exist once per process, each a bounded queue of 256 entries with
// one writer thread: the task-diagnostics writer ("task-diagnostics") and the recorder
// diagnostics journal ("recorder-diagnostics"). Callers only enqueue and never wait.
//
// What each thread does with an entry belongs to its service (the task diagnostics of the
// diagnostics export, the recorder.jsonl file of the recorder service); the thread hands each
// entry to the body that service installs. Until one is installed the pending body reports its
// error once to the runtime journal and the entries are not written.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace shared_objects {

inline constexpr size_t kWriterQueueCapacity = 256;

// Starts `body` on a new detached thread named `name`; false when no thread could be started.
using ThreadStarter = std::function<bool(std::string name, std::function<void()> body)>;
bool start_named_thread(std::string name, std::function<void()> body);

struct TaskEvent {
  std::string task;
  std::string stage;
  std::string outcome;
  core::json::Value fields;
};

class TaskEventBody {
 public:
  virtual ~TaskEventBody() = default;
  virtual core::Status write(const TaskEvent& event) = 0;
};

class TaskDiagnosticsWriter {
 public:
  // Nothing when the thread cannot be started: then task events are not written.
  static std::unique_ptr<TaskDiagnosticsWriter> start(std::function<TaskEventBody*()> body,
                                                      const ThreadStarter& starter = start_named_thread);
  // Without waiting; false when the queue is full (the event is dropped and journalled).
  bool enqueue(TaskEvent event);
  core::BoundedQueue<TaskEvent>& queue() { return *queue_; }
  // Events refused by a full queue so far.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<core::BoundedQueue<TaskEvent>> queue_;
  std::atomic<uint64_t> dropped_{0};
};

// TASK_DIAGNOSTICS_WRITER: null when its thread could not be started.
TaskDiagnosticsWriter* task_diagnostics_writer();
// Installs the body of the "task-diagnostics" thread; the first install wins.
bool install_task_event_body(std::unique_ptr<TaskEventBody> body);
// diagnostics::record_task_event: hands one event to the writer. A full queue drops it and
// journals chain "task_event_dropped" (reason code "writer_queue_full"); without a writer nothing
// is written.
void record_task_event(std::string task, std::string stage, std::string outcome, core::json::Value fields);
// Events that never reached a writer: refused by its full queue, or with no writer thread.
uint64_t task_events_dropped_total();

class RecorderJournalBody {
 public:
  virtual ~RecorderJournalBody() = default;
  // Appends one entry to the journal file in `folder`.
  virtual core::Status append(const std::string& folder, const core::json::Value& entry) = 0;
};

// The recorder diagnostics journal as created at its first access.
struct RecorderDiagnosticsJournal {
  std::optional<std::string> folder;  // "recorder-diagnostics/journal" under the model storage root
  std::shared_ptr<core::BoundedQueue<core::json::Value>> queue;
  bool writer_started = false;  // false: the queue has no reader
  std::string session_id;       // UUID v4
  core::Clock::MonoTime created;

  std::mutex mu;  // guards the members below
  std::string status = "pending";
  std::string phase = "starting";
  std::map<std::string, core::json::Value> values;
  uint64_t sequence = 0;
  uint64_t dropped_events = 0;
};

std::unique_ptr<RecorderDiagnosticsJournal> make_recorder_diagnostics_journal(
    std::optional<std::string> model_storage_root, std::function<RecorderJournalBody*()> body,
    const ThreadStarter& starter = start_named_thread, const core::Clock& clock = core::real_clock());

// RECORDER_DIAGNOSTICS_JOURNAL.
RecorderDiagnosticsJournal& recorder_diagnostics_journal();
bool install_recorder_journal_body(std::unique_ptr<RecorderJournalBody> body);

}  // namespace shared_objects
