// Delayed work on the default main context. Ids are ours, not GLib's, so a cancel after the work
// ran (or twice) touches nothing.
#include <glib.h>

#include <map>
#include <memory>
#include <mutex>

#include "main_timers.h"

namespace capture {

namespace {

class GlibTimers final : public MainTimers {
 public:
  uint64_t after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    auto* job = new Job{this, id, std::move(work)};
    g_source_set_callback(source, &GlibTimers::run, job, [](gpointer p) { delete static_cast<Job*>(p); });
    g_source_attach(source, g_main_context_default());
    sources_[id] = source;  // keeps our reference until it ran or was cancelled
    return id;
  }

  void cancel(uint64_t id) override {
    GSource* source = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = sources_.find(id);
      if (it == sources_.end()) return;
      source = it->second;
      sources_.erase(it);
    }
    g_source_destroy(source);
    g_source_unref(source);
  }

  void post(std::function<void()> work) override {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

 private:
  struct Job {
    GlibTimers* owner;
    uint64_t id;
    std::function<void()> work;
  };

  static gboolean run(gpointer data) {
    auto* job = static_cast<Job*>(data);
    GSource* source = nullptr;
    {
      std::lock_guard lock(job->owner->mu_);
      auto it = job->owner->sources_.find(job->id);
      if (it != job->owner->sources_.end()) {
        source = it->second;
        job->owner->sources_.erase(it);
      }
    }
    auto work = std::move(job->work);
    if (source) g_source_unref(source);  // the context still holds it until this returns
    if (work) work();
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  uint64_t next_ = 0;                     // guarded by mu_
  std::map<uint64_t, GSource*> sources_;  // guarded by mu_
};

}  // namespace

MainTimers& main_loop_timers() {
  static auto* timers = new GlibTimers();
  return *timers;
}

}  // namespace capture
