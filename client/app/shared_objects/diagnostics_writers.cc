/*
 * Carries task events from their callers to one background thread that writes them.
 * record_task_event builds the record on the caller's thread and enqueues it on a writer started
 * at first use; the thread pops each event and passes it to the installed body or, by default, to
 * TaskHistoryBody. The shared pending counter rises before a push and falls after the write or a
 * refused push. Events that cannot be queued are counted, and at exit a handler closes the queue
 * and waits briefly for the thread.
 */
#include "shared_objects/diagnostics_writers.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/clock_wait.h"
#include "core/journal.h"
#include "diagnostics/task_history.h"
#include "diagnostics/zip_export.h"
#include "runtime_journal/field_rules.h"
#include "core/lazy.h"
#include "core/thread_names.h"
#include "core/uuid.h"
#include "shared_objects/service_slots.h"

namespace shared_objects {

namespace json = core::json;

namespace {

// The "task-diagnostics" thread's body: one metadata-only file per task event.
class TaskHistoryBody final : public TaskEventBody {
 public:
  core::Status write(const TaskEvent& event) override {
    // Without a storage root TRY returns the error here, and the writer thread reports the event
    // as a failed write.
    const std::string root = TRY(model_storage_root());
    const int64_t now =
        std::chrono::floor<std::chrono::seconds>(core::real_clock().wall_now().time_since_epoch()).count();
    return diagnostics::write_task_record(root, event.record, now);
  }
};

// Everything the detached writer threads reach is never destroyed: a thread still draining its
// queue while the process exits would otherwise call into a destroyed body ("pure virtual method
// called") or a freed slot.
core::SetOnce<std::unique_ptr<TaskEventBody>>& task_body_slot() {
  static auto* slot = new core::SetOnce<std::unique_ptr<TaskEventBody>>();
  return *slot;
}

// The writer thread calls this for each event, so a body installed after the thread has started
// takes over from the next event on.
TaskEventBody* installed_task_body() {
  static auto* history = new TaskHistoryBody();
  if (const auto* body = task_body_slot().get()) return body->get();
  return history;
}

// Kept outside the writer's own drop count, because these drops happen when there is no writer
// object to hold one.
std::atomic<uint64_t>& unavailable_writer_drops() {
  static std::atomic<uint64_t> drops{0};
  return drops;
}

// Every failed write is counted and journalled, never with its text.
void report_task_write_failure(const TaskEvent& event) {
  diagnostics::note_task_write_failure();
  json::Value fields = json::Value::object();
  // The id is journalled only in canonical form; if it has none, the entry goes out without
  // task_id.
  if (auto id = core::canonical_uuid(event.task)) fields["task_id"] = *id;
  fields["kind"] = event.stage;
  fields["stage"] = "diagnostics";
  fields["outcome"] = "failed";
  fields["reason_code"] = "task_write_failed";
  fields["writable"] = false;
  runtime_journal::record("chain", "task_event_dropped", std::move(fields));
}

}  // namespace

bool start_named_thread(std::string name, std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      // The name is set from inside the new thread because the call acts on the current one.
      core::set_current_thread_name(std::move(name));
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Owned jointly by the writer object and its detached thread, so it stays valid whichever of them
// ends first.
struct TaskDiagnosticsWriter::Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

std::unique_ptr<TaskDiagnosticsWriter> TaskDiagnosticsWriter::start(std::function<TaskEventBody*()> body,
                                                                    const ThreadStarter& starter,
                                                                    std::function<void()> after_first_write) {
  auto queue = std::make_shared<core::BoundedQueue<TaskEvent>>(kWriterQueueCapacity);
  auto finished = std::make_shared<Finished>();
  bool started = starter("task-diagnostics", [queue, finished, body = std::move(body),
                                              after_first_write = std::move(after_first_write)] {
    bool first = true;
    // The loop ends when pop returns nothing, which happens after the queue is closed and what it
    // held has been taken out.
    while (auto event = queue->pop()) {
      if (auto written = body()->write(*event); !written) report_task_write_failure(*event);
      // Lowered after the write, successful or not, so the count still includes the event being
      // written.
      diagnostics::task_events_pending().fetch_sub(1, std::memory_order_acq_rel);
      if (first && after_first_write) after_first_write();
      first = false;
    }
    {
      // Setting done under the mutex keeps a waiter from missing the change between testing it and
      // going to sleep.
      std::lock_guard lock(finished->mu);
      finished->done = true;
    }
    finished->cv.notify_all();
  });
  if (!started) return nullptr;
  auto writer = std::unique_ptr<TaskDiagnosticsWriter>(new TaskDiagnosticsWriter());
  writer->queue_ = std::move(queue);
  writer->finished_ = std::move(finished);
  return writer;
}

bool TaskDiagnosticsWriter::close_and_wait(std::chrono::nanoseconds bound, const core::Clock& clock) {
  // Closing has to come before the wait, since an open queue would keep the thread in pop and done
  // would stay false.
  queue_->close();
  std::unique_lock lock(finished_->mu);
  return core::wait_until_on(finished_->cv, lock, clock, core::deadline_after(clock, bound),
                             [&] { return finished_->done; });
}

bool TaskDiagnosticsWriter::enqueue(TaskEvent event) {
  // Copied now because the event is moved into the push, while the journal entry for a full queue
  // still needs its stage.
  std::string kind = event.stage;
  auto& pending = diagnostics::task_events_pending();
  // Raised before the push: otherwise the thread could write the event and lower the counter
  // before it had been raised.
  pending.fetch_add(1, std::memory_order_acq_rel);
  if (queue_->try_push(std::move(event))) return true;
  pending.fetch_sub(1, std::memory_order_acq_rel);
  // fetch_add returns the previous value, so the first dropped event is journalled with count 1.
  const uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  runtime_journal::record("chain", "task_event_dropped",
                          {{"stage", "diagnostics"},
                           {"outcome", "failed"},
                           {"reason_code", "writer_queue_full"},
                           {"kind", kind},
                           {"count", dropped}});
  return false;
}

TaskDiagnosticsWriter* task_diagnostics_writer() {
  // Never destroyed: events may still be enqueued from other threads while the process exits.
  static const auto* writer = new core::Lazy<std::unique_ptr<TaskDiagnosticsWriter>>([] {
    // At exit the thread gets a short while to finish what is queued, so that it is not writing
    // while the exit handlers destroy what a write reaches. Registered after the first write, so
    // that whatever that write first built is destroyed after this handler has run.
    return TaskDiagnosticsWriter::start(installed_task_body, start_named_thread, [] {
      // atexit takes a plain function without captures, so the handler fetches the writer again
      // through the accessor.
      std::atexit([] {
        if (auto* w = task_diagnostics_writer()) (void)w->close_and_wait(std::chrono::seconds(2));
      });
    });
  });
  // The first get builds or returns the lazy value, the second yields the raw pointer, which is
  // null if the thread could not be started.
  return writer->get().get();
}

bool install_task_event_body(std::unique_ptr<TaskEventBody> body) {
  if (!body) return false;
  return !task_body_slot().set(std::move(body)).has_value();
}

std::optional<TaskEvent> task_event(std::string_view task, std::string_view stage, const json::Value& fields,
                                    const core::Clock& clock) {
  // The journal's field rule is passed in as a predicate, and the number of fields left out comes
  // back in dropped_fields.
  auto built = diagnostics::build_task_record(
      task, stage, fields,
      [](std::string_view key, const json::Value& value) { return runtime_journal::field_value_valid(key, value); },
      clock);
  if (!built) return std::nullopt;
  if (built->dropped_fields > 0)
    runtime_journal::record("chain", "diagnostic_capture_reduced",
                            json::Value{{"stage", "diagnostics"},
                                        {"outcome", "partial"},
                                        {"reason_code", "metadata_only_capture"},
                                        {"kind", stage},
                                        {"dropped_fields", built->dropped_fields}});
  return TaskEvent{std::string(task), std::string(stage), std::move(built->record)};
}

void record_task_event(std::string task, std::string stage, json::Value fields) {
  // An event that cannot be built ends here, before the writer is touched, so it starts no thread
  // and is not counted as dropped.
  auto event = task_event(task, stage, fields);
  if (!event) return;
  if (auto* writer = task_diagnostics_writer()) {
    writer->enqueue(std::move(*event));
    return;
  }
  // No writer thread for this process: counted, not journalled.
  unavailable_writer_drops().fetch_add(1, std::memory_order_relaxed);
}

uint64_t task_events_dropped_total() {
  // Asking for the total also starts the writer if nothing has used it yet.
  const auto* writer = task_diagnostics_writer();
  return (writer ? writer->dropped() : 0) + unavailable_writer_drops().load(std::memory_order_relaxed);
}

}  // namespace shared_objects
