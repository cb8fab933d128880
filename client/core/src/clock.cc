#include "core/clock.h"

#include <algorithm>
#include <thread>

#include "core/cancel.h"

namespace core {

namespace {
constexpr std::chrono::milliseconds kCancelPoll{50};
}

bool RealClock::sleep_for(std::chrono::nanoseconds d, const CancelFlag* cancel) const {
  if (cancel == nullptr) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return true;
  }
  // Measured on the monotonic clock so a wall-clock jump neither shortens nor stretches the wait;
  // counted as elapsed time so a huge `d` cannot overflow a deadline.
  const auto start = std::chrono::steady_clock::now();
  while (!cancel->cancelled()) {
    const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= d) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d - elapsed, kCancelPoll));
  }
  return false;
}

// Never destroyed: detached threads (the journal's writer among them) may still read the clock
// while the process runs its exit-time destructors.
const Clock& real_clock() {
  static const RealClock* const clock = new RealClock();
  return *clock;
}

// The monotonic start is arbitrary but not the epoch, so a zero time point never looks like "now".
ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start), mono_(std::chrono::hours(1)) {}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime ManualClock::mono_now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool ManualClock::sleep_for(std::chrono::nanoseconds d, const CancelFlag* cancel) const {
  if (cancel != nullptr && cancel->cancelled()) return false;
  advance(d);
  return true;
}

void ManualClock::advance(std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
}

void ManualClock::set_wall(WallTime t) const {
  std::lock_guard lock(mu_);
  wall_ = t;
}

}  // namespace core
