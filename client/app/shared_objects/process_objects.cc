/*
 * Provides the process's start instant and a permit counter that never waits.
 */
#include "shared_objects/process_objects.h"

namespace shared_objects {

core::Clock::MonoTime process_start() {
  static const core::Clock::MonoTime start = core::real_clock().mono_now();
  return start;
}

std::optional<CountingGate::Permit> CountingGate::try_acquire() {
  size_t current = free_.load();
  while (current > 0) {
    // A failed exchange reloads current, so the loop tests again for zero before retrying and the
    // count cannot wrap.
    if (free_.compare_exchange_weak(current, current - 1)) return Permit(this);
  }
  return std::nullopt;
}

CountingGate& cloud_transcription_gate() {
  static CountingGate gate(2);
  return gate;
}

}  // namespace shared_objects
