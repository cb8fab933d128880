// Reads that must run on the main loop's thread, with a bounded wait for the caller.
//
// The reply box is shared by the waiter and the job. Both decide under `lock`, so exactly one side
// owns a finished answer: the waiter finds it in `value`, or the job finds `cancelled` and frees it.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <semaphore>

#include <unistd.h>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "operations.h"

namespace capture {

namespace {

struct ReadReply {
  std::mutex lock;
  std::binary_semaphore done{0};
  char* value = nullptr;   // guarded by lock
  bool cancelled = false;  // guarded by lock
};

struct Job {
  std::shared_ptr<ReadReply> reply;
  std::function<char*()> read;
};

gboolean run_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  char* answer = nullptr;
  try {
    answer = job->read();
  } catch (...) {
  }
  {
    std::lock_guard lock(job->reply->lock);
    if (job->reply->cancelled) {
      std::free(answer);
    } else {
      job->reply->value = answer;
    }
  }
  job->reply->done.release();
  return G_SOURCE_REMOVE;
}

char* timeout_answer() {
  try {
    return dup_text(nlohmann::json{{"error", kMainQueueTimeoutText}}.dump());
  } catch (...) {
    return dup_text("{}");
  }
}

// The program's main loop runs on the process's first thread. Before that loop starts no thread
// owns the default context: the first thread then takes it for the read, since nothing else could
// answer a queued job while it is busy here.
class FirstThreadHold {
 public:
  explicit FirstThreadHold(GMainContext* main)
      : main_(main), held_(::gettid() == ::getpid() && g_main_context_acquire(main) != FALSE) {}
  ~FirstThreadHold() {
    if (held_) g_main_context_release(main_);
  }
  FirstThreadHold(const FirstThreadHold&) = delete;
  FirstThreadHold& operator=(const FirstThreadHold&) = delete;
  bool held() const { return held_; }

 private:
  GMainContext* main_;
  bool held_;
};

}  // namespace

char* read_on_main(int64_t timeout_ms, std::function<char*()> read) noexcept {
  try {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) return read();
    if (FirstThreadHold hold(main); hold.held()) return read();
    auto reply = std::make_shared<ReadReply>();
    // g_main_context_invoke would run the job here when no thread owns the context; an idle source
    // always waits for the main loop.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new Job{reply, std::move(read)}, nullptr);
    g_source_attach(source, main);
    g_source_unref(source);
    (void)reply->done.try_acquire_for(std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
    std::lock_guard lock(reply->lock);
    if (reply->value != nullptr) return std::exchange(reply->value, nullptr);
    reply->cancelled = true;
    return timeout_answer();
  } catch (...) {
    return timeout_answer();
  }
}

}  // namespace capture
