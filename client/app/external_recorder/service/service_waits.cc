/*
 * Polls the service's running-operation flag on the injected clock until it clears or the limit
 * passes; both public waits share one loop and differ only in its period.
 */
#include "external_recorder/service/service_waits.h"

#include "external_recorder/recorder_service.h"

namespace external_recorder::service {

namespace {

bool busy_flag_cleared(const RecorderService& service, const core::Clock& clock, std::chrono::nanoseconds period,
                       std::chrono::nanoseconds limit) {
  const auto deadline = clock.mono_now() + limit;
  while (service.operation_running()) {
    // The flag is read before the deadline, so a zero limit still succeeds when nothing runs.
    // Sleeps are not shortened: 120 ms at a 50 ms period gives up at about 150 ms, after one last
    // read.
    if (clock.mono_now() >= deadline) return false;
    clock.sleep_for(period);
  }
  return true;
}

}  // namespace

bool wait_while_busy_fast(const RecorderService& service, const core::Clock& clock, std::chrono::nanoseconds limit) {
  return busy_flag_cleared(service, clock, kBusyPollFast, limit);
}

bool wait_while_busy(const RecorderService& service, const core::Clock& clock, std::chrono::nanoseconds limit) {
  return busy_flag_cleared(service, clock, kBusyPoll, limit);
}

}  // namespace external_recorder::service
