#pragma once
// Running one piece of work on a thread with a stack of a chosen size and waiting for it: for deep
// recursive work (building the application context) that the main thread's stack cannot be
// trusted with.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace core {

// Runs `body` on a new thread with a `stack_bytes` stack and joins it. An error when no such thread
// can be made (`thread_error` is its text); nothing when `body` threw.
template <class T>
Result<std::optional<T>> run_on_stack(size_t stack_bytes, std::function<T()> body, std::string thread_error) {
  struct Job {
    std::function<T()> body;
    std::optional<T> value;
  } job{std::move(body), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->value = j->body();
    } catch (...) {
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, run, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::move(thread_error));
  pthread_join(thread, nullptr);
  return std::move(job.value);
}

}  // namespace core
