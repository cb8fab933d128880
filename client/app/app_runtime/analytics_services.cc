// Product analytics in the application: its start-up step over the shell's main thread and clock.
#include <algorithm>

#include "app_runtime/analytics_services.h"

#include "analytics/analytics.h"
#include "analytics/library.h"
#include "analytics/processing.h"
#include "analytics_downloads/downloads.h"
#include "app_runtime/app.h"
#include "core/paths.h"
#include "model_documents/model_documents.h"

namespace app {

namespace {

// An id found in either list is known. The loop holds pointers to the lists, so neither is copied.
bool known_model_id(std::string_view id) {
  for (const auto* ids : {&model_documents::journal_speech_model_ids(), &model_documents::journal_licensed_model_ids()})
    if (std::find(ids->begin(), ids->end(), id) != ids->end()) return true;
  return false;
}

}  // namespace

void initialize_analytics(App& app, const std::filesystem::path& data_dir, bool telemetry_enabled) {
  analytics::Options o;
  o.data_dir = data_dir;
  o.policy_allowed = telemetry_enabled;
  o.app_id = core::paths::kBundleIdentifier;
  o.library = analytics::tellomar_library();
  // Holds app by reference, so App must outlive every use of this callback. It reports true
  // whatever becomes of the step, since post_main's outcome is not looked at.
  o.post_main = [&app](std::function<void()> step) {
    app.shell.post_main(std::move(step));
    return true;
  };
  o.clock = app.clock;
  o.known_model_id = known_model_id;
  // The options are moved away here, so each field must be set before this call.
  analytics::initialize(std::move(o));
  analytics_downloads::install_hooks();
}

}  // namespace app
