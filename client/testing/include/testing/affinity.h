#pragma once
// Confining the calling thread, and the processes it starts from then on, to a few of the
// processors it may run on, so that a test or benchmark of what sizes itself by them sets the
// number itself instead of taking the machine's.
#include <sched.h>

#include <cstdint>

namespace vtest {

// The first `count` processors of the thread's set (fewer on a machine that has fewer); the set it
// had is given back when dropped.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(uint32_t count) {
    CPU_ZERO(&saved_);
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE && static_cast<uint32_t>(CPU_COUNT(&narrow)) < count; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &narrow);
    ok_ = ok_ && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    granted_ = ok_ ? static_cast<uint32_t>(CPU_COUNT(&narrow)) : 0;
  }
  ~ScopedAffinity() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;

  bool ok() const { return ok_; }
  // How many processors the thread has now.
  uint32_t granted() const { return granted_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
  uint32_t granted_ = 0;
};

}  // namespace vtest
