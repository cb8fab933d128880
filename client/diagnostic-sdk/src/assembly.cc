#include "core/pending.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {

std::optional<std::string> assemble_report(SdkShared& shared, ReportPlan plan) {
  if (!plan.trigger) return std::nullopt;
  (void)core::pending("subsystem 40: assembly of diagnostic report directories");
  set_last_error(*shared.stats, "report_assembly_unavailable");
  return std::nullopt;
}

}  // namespace diagnostic_sdk
