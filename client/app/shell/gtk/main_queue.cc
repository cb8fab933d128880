#include "shell/gtk/main_queue.h"

namespace shell {

void MainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      tasks_.push_back(std::move(task));
      wake_locked();
      return;
    }
  }
  task = nullptr;
}

void MainQueue::wake_locked() {
  if (wake_pending_ || held_ || tasks_.empty()) return;
  wake_pending_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, new std::shared_ptr<MainQueue>(shared_from_this()), release);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void MainQueue::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void MainQueue::resume() {
  std::lock_guard lock(mu_);
  held_ = false;
  if (!closed_) wake_locked();
}

// Runs the tasks queued when it starts; tasks they post wait for the next turn of the loop, so a
// busy queue cannot starve drawing and input.
gboolean MainQueue::run(gpointer data) {
  auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mu_);
    // A source attached before hold(): the tasks wait for resume(), which attaches a new one.
    if (self.held_) {
      self.wake_pending_ = false;
      return G_SOURCE_REMOVE;
    }
    batch.swap(self.tasks_);
  }
  for (auto& task : batch) {
    task();
    task = nullptr;
  }
  std::lock_guard lock(self.mu_);
  if (!self.tasks_.empty() && !self.closed_) return G_SOURCE_CONTINUE;
  self.wake_pending_ = false;
  return G_SOURCE_REMOVE;
}

void MainQueue::release(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

void MainQueue::close() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(tasks_);
  }
}

}  // namespace shell
