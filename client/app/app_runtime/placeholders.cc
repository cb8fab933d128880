#include "app_runtime/service_registry.h"

#include "core/pending.h"

namespace app {

// The placeholders of every operation that another subsystem will provide. Each answers its
// marker until that subsystem registers the real operation.
void install_placeholders(ServiceRegistry& r) {
  using Answer = core::Result<Json>;
  // The key and the marker text are separate literals that nothing compares, so a rename has to
  // change both.
  r.set("workspace::handle_menu_event",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 6: workspace::handle_menu_event"); });
  r.set("locale::initialize",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::initialize"); });
  // Concerns callers that go through the registry; the typed `current_locale` and `translate`
  // functions read NativeTexts from `app.state` and never meet these handlers.
  r.set("locale::current_locale",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::current_locale"); });
  r.set("locale::translate",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::translate"); });
  r.set("locale::read_locale_state",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::read_locale_state"); });
  r.set("locale::refresh_locale_state",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::refresh_locale_state"); });
  r.set("locale::system_locale_tag",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::system_locale_tag"); });
  r.set("locale::set_locale_preference",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: locale::set_locale_preference"); });
  r.set("startup_window::start",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: startup_window::start"); });
  r.set("startup_window::report_frontend_committed",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: startup_window::report_frontend_committed"); });
  // The marker is worded differently from the key here, as it is for the asset scope and voice
  // memory entries below, so searching for the key will not find the answered text.
  r.set("evaluation::launch",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: evaluation launch modes"); });
  r.set("workspace_database::resolve_startup_location",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 1: workspace_database::resolve_startup_location"); });
  r.set("asset_scope::allow_directory",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 5: asset scope"); });
  r.set("task::voice_memory_ask",
        [](App&, const CallArgs&) -> Answer { return core::pending("subsystem 4: voice_memory_ask task"); });
}

}  // namespace app
