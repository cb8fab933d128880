/*
 * Polls a condition in a busy loop until it holds or a time budget runs out, reading the clock
 * only after every 16 polls.
 */
#include "core/spin_wait.h"

namespace core {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool spin_until(const std::function<bool()>& ready, std::chrono::nanoseconds budget) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      cpu_relax();
      if (ready()) return true;
    }
    // One last poll catches a condition that became true meanwhile.
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace core
