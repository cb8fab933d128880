#include "workspace/owners.h"

#include <string>

#include "analytics/analytics.h"
#include "workspace/router/cloud_routes.h"

namespace workspace::owners {

namespace {

// What the processing service's owners answer while it is not running.
constexpr std::string_view kServiceNotRunning = "The processing service is not running";

}  // namespace

core::Result<core::json::Value> absent_answer(std::string_view name, const core::json::Value& values) {
  // Until the update service is set up, its actions answer that its state is unavailable.
  if (name == kUpdateNotice || name == kUpdatePrompt) return core::fail("update_state_unavailable");
  if (name == kModelCheck || name == kAiStatus || name == kRecoverProcessing || name == kSubmitProcessing ||
      name == kPauseResume || name == kResumeWaitingWork)
    return core::fail(std::string(kServiceNotRunning));
  if (name == kRedactionScan) return core::fail("Redaction services are not installed");
  if (name == kFeatureBlocked) {
    if (auto state = analytics::instance())
      state->record_feature_blocked(core::json::member_text(values, "feature"),
                                    core::json::member_text(values, "error"));
    return core::json::Value();
  }
  if (name == kRevealFile) return core::fail("The recorder service is not running");
  if (name == cloud_routes::kCloudIndex) return core::fail("Cloud index is unavailable");
  return core::fail("no service operation " + std::string(name));
}

}  // namespace workspace::owners
