#pragma once
// One clock for every wait, so tests can run timeouts of minutes in microseconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace core {

class CancelFlag;

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // Sleeps for `d`, returning early (false) when `cancel` is set. Real clocks poll the flag at most
  // every 50 ms.
  virtual bool sleep_for(std::chrono::nanoseconds d, const CancelFlag* cancel = nullptr) const = 0;
};

class RealClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d, const CancelFlag* cancel = nullptr) const override;
};

// The process-wide real clock.
const Clock& real_clock();

// Whole milliseconds from `from` to `to`; 0 when `to` is not later.
inline uint64_t elapsed_ms(Clock::MonoTime from, Clock::MonoTime to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A clock that moves only when told to; sleeping advances it at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  bool sleep_for(std::chrono::nanoseconds d, const CancelFlag* cancel = nullptr) const override;
  void advance(std::chrono::nanoseconds d) const;
  void set_wall(WallTime t) const;

 private:
  mutable std::mutex mu_;
  mutable WallTime wall_;
  mutable MonoTime mono_;
};

}  // namespace core
