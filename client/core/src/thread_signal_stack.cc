#include "core/thread_signal_stack.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VESPERLYN_SANITIZER_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESPERLYN_SANITIZER_STACKS 1
#endif

namespace core {
namespace {

size_t signal_stack_page() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// What the kernel needs for one signal frame grows with the processor's register state.
size_t signal_stack_usable() {
  const size_t page = signal_stack_page();
  size_t bytes = kThreadSignalStackBytes;
  if (const long min = ::sysconf(_SC_MINSIGSTKSZ); min > 0) bytes = std::max(bytes, 4 * static_cast<size_t>(min));
  return (bytes + page - 1) / page * page;
}

// The calling thread's own stack: unregistered (when still in use) and unmapped as the thread ends.
struct OwnSignalStack {
  char* mapping = nullptr;
  size_t mapping_bytes = 0;
  char* usable = nullptr;

  ~OwnSignalStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;  // still running on it: leave it mapped
    }
    ::munmap(mapping, mapping_bytes);
  }
};

thread_local OwnSignalStack t_signal_stack;

}  // namespace

bool ensure_thread_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return false;
  if ((current.ss_flags & SS_DISABLE) == 0) return true;
  const size_t guard = signal_stack_page();
  const size_t usable = signal_stack_usable();
  void* mapping = ::mmap(nullptr, guard + usable, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  char* base = static_cast<char*>(mapping);
  // The stack grows down: the guard page is the mapping's lowest.
  if (::mprotect(base + guard, usable, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(mapping, guard + usable);
    return false;
  }
  stack_t ss{};
  ss.ss_sp = base + guard;
  ss.ss_size = usable;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mapping, guard + usable);
    return false;
  }
  t_signal_stack.mapping = base;
  t_signal_stack.mapping_bytes = guard + usable;
  t_signal_stack.usable = base + guard;
  return true;
}

#if defined(VESPERLYN_SANITIZER_STACKS)
bool thread_signal_stacks_at_creation() { return false; }
#else
bool thread_signal_stacks_at_creation() { return true; }
#endif

}  // namespace core

#if !defined(VESPERLYN_SANITIZER_STACKS)
namespace core {
namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

PthreadCreate next_pthread_create() {
  static std::atomic<PthreadCreate> next{nullptr};
  PthreadCreate f = next.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    next.store(f, std::memory_order_release);
  }
  return f;
}

void* start_with_signal_stack(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  // A thread that cannot have one still runs; only a stack overflow on it would go unreported.
  (void)ensure_thread_signal_stack();
  return start.routine(start.arg);
}

}  // namespace
}  // namespace core

// Every thread of the process starts here, whichever library starts it: this library comes before
// the C library in the dynamic linker's lookup order, so its definition is the one calls bind to.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) noexcept {
  const core::PthreadCreate next = core::next_pthread_create();
  if (next == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) core::ThreadStart{routine, arg};
  if (start == nullptr) return EAGAIN;
  const int rc = next(thread, attr, core::start_with_signal_stack, start);
  if (rc != 0) delete start;
  return rc;
}
#endif
