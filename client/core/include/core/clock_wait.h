#pragma once
// Condition-variable waits whose deadline is measured on an injected Clock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace core {

// Waits until `ready()` holds or the clock's monotonic time reaches `deadline` (none: no limit);
// returns ready(). `lock` holds the mutex that guards what `ready` reads.
//
// On the real clock this is an ordinary timed wait. On any other clock time only moves through the
// clock, so after a short real wait (letting other threads deliver) the waiter sleeps the rest of
// the time on the clock itself: a manual clock then times out at once, at the exact deadline.
template <class Pred>
bool wait_until_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Clock& clock,
                   std::optional<Clock::MonoTime> deadline, Pred ready) {
  if (!deadline) {
    cv.wait(lock, ready);
    return true;
  }
  if (dynamic_cast<const RealClock*>(&clock) != nullptr) return cv.wait_until(lock, *deadline, ready);
  while (!ready()) {
    const auto remaining = *deadline - clock.mono_now();
    if (remaining <= Clock::MonoTime::duration::zero()) return false;
    if (cv.wait_for(lock, std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(1)), ready))
      return true;
    lock.unlock();
    const auto rest = *deadline - clock.mono_now();
    if (rest > Clock::MonoTime::duration::zero()) clock.sleep_for(rest);
    lock.lock();
  }
  return true;
}

// The deadline `timeout` from now on `clock`, or none.
inline std::optional<Clock::MonoTime> deadline_after(const Clock& clock,
                                                     std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  return clock.mono_now() + std::chrono::duration_cast<Clock::MonoTime::duration>(*timeout);
}

}  // namespace core
