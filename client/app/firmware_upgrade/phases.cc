#include "firmware_upgrade/phases.h"

namespace firmware_upgrade {

bool is_active_phase(std::string_view phase) {
  return phase == "preparing" || phase == "verifying" || phase == "finalizing" || phase == "transferring";
}

bool is_verification_state(std::string_view phase) {
  return phase == "verifying" || phase == "uncertain" || phase == "awaiting_verification";
}

}  // namespace firmware_upgrade
