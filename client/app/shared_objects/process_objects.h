#pragma once
// Process-wide objects built on first use, exactly once, by whichever thread gets there first.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace shared_objects {

// PROCESS_START: the monotonic instant of the first access (not of the program's launch).
core::Clock::MonoTime process_start();

// A counting gate: permits are taken without waiting and given back when the permit is dropped.
class CountingGate {
 public:
  explicit CountingGate(size_t permits) : free_(permits) {}
  class Permit {
   public:
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_) gate_->free_.fetch_add(1);
    }

   private:
    friend class CountingGate;
    explicit Permit(CountingGate* g) : gate_(g) {}
    CountingGate* gate_;
  };
  // Nothing when every permit is taken.
  std::optional<Permit> try_acquire();
  size_t available() const { return free_.load(); }

 private:
  std::atomic<size_t> free_;
};

// CLOUD_TRANSCRIPTION_GATE: at most two cloud transcriptions at once.
CountingGate& cloud_transcription_gate();

}  // namespace shared_objects
