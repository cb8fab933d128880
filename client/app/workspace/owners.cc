#include "workspace/owners.h"

#include <string>
#include <utility>

#include "analytics/analytics.h"
#include "core/pending.h"

namespace workspace::owners {

namespace {

// The processing service's operations until it registers them.
constexpr std::string_view kServiceNotRunning = "The processing service is not running";

using R = core::Result<app::Json>;
struct Owner {
  std::string_view name;
  R (*placeholder)(app::App&, const app::CallArgs&);
};

// The markers name the subsystem that will serve each operation.
constexpr Owner kOwners[] = {
    {kUpdateNotice,
     [](app::App&, const app::CallArgs&) -> R {
       return core::pending("subsystem 34: updates::claim_update_notice");
     }},
    {kUpdatePrompt,
     [](app::App&, const app::CallArgs&) -> R {
       return core::pending("subsystem 34: updates::answer_update_prompt");
     }},
    {kModelCheck,
     [](app::App&, const app::CallArgs&) -> R {
       return core::fail(std::string(kServiceNotRunning));
     }},
    {kAiStatus,
     [](app::App&, const app::CallArgs&) -> R {
       return core::fail(std::string(kServiceNotRunning));
     }},
    {kRecoverProcessing,
     [](app::App&, const app::CallArgs&) -> R {
       return core::fail(std::string(kServiceNotRunning));
     }},
    {kSubmitProcessing,
     [](app::App&, const app::CallArgs&) -> R { return core::fail(std::string(kServiceNotRunning)); }},
    {kPauseResume,
     [](app::App&, const app::CallArgs&) -> R {
       return core::fail(std::string(kServiceNotRunning));
     }},
    {kRedactionScan,
     [](app::App&, const app::CallArgs&) -> R { return core::fail("Redaction services are not installed"); }},
    {kFeatureBlocked,
     [](app::App&, const app::CallArgs& args) -> R {
       if (auto state = analytics::instance())
         state->record_feature_blocked(core::json::member_text(args.values, "feature"),
                                       core::json::member_text(args.values, "error"));
       return app::Json();
     }},
    {kRevealFile,
     [](app::App&, const app::CallArgs&) -> R {
       return core::fail("The recorder service is not running");
     }},
    {kResumeWaitingWork,
     [](app::App&, const app::CallArgs&) -> R {
       return core::fail(std::string(kServiceNotRunning));
     }},
};

}  // namespace

void install_placeholders(app::ServiceRegistry& registry) {
  for (const Owner& owner : kOwners) {
    if (registry.has(owner.name)) continue;
    registry.set(owner.name, owner.placeholder);
  }
}

core::Result<app::Json> call(app::App& app, std::string_view name, app::Json values) {
  app::CallArgs args;
  args.values = std::move(values);
  return app.services.call(name, app, args);
}

}  // namespace workspace::owners
