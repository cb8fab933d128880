#include "app_setup/page_launcher.h"

#include <chrono>
#include <memory>

#include "core/journal.h"
#include "core/uuid.h"
#include "model_inventories/inventories.h"
#include "updates/launcher.h"

namespace app_setup {

namespace {

using app::CallArgs;
using core::json::Value;
using R = core::Result<Value>;

struct LaunchOutcome {
  const char* outcome;
  std::string reason_code;
};

LaunchOutcome outcome_of(const core::Status& launched) {
  if (launched) return {"handed_off", "os_launcher_accepted"};
  const std::string& code = launched.error().message;
  if (code == launcher::kLauncherSpawnFailed || code == launcher::kLauncherTimeout) return {"failed", code};
  return {"failed", launcher::kLauncherFailed};
}

// Runs `launch` on the blocking pool and answers from there, so no command worker waits for the
// desktop. `finish` journals and turns the outcome into the reply.
void launch_later(app::App& app, std::function<core::Status()> launch,
                  std::function<R(const LaunchOutcome&)> finish, app::AnswerLater done) {
  auto shared_done = std::make_shared<app::AnswerLater>(std::move(done));
  (void)app.tasks.blocking().submit([launch = std::move(launch), finish = std::move(finish), shared_done] {
    core::Status launched = core::fail(launcher::kLauncherFailed, launcher::kLauncherFailed);
    try {
      launched = launch();
    } catch (...) {
      // A launch that ended abnormally counts as a failed launch.
    }
    (*shared_done)(finish(outcome_of(launched)));
  });
}

// The two commands that answer the reason code itself on failure.
void register_plain_launch(app::App& app, const char* name, const char* requested, const char* returned,
                           std::function<core::Status(app::App&)> launch) {
  app.services.set_async(name, [requested, returned, launch](app::App& a, const CallArgs&, app::AnswerLater done) {
    const std::string operation_id = core::new_uuid_v4();
    const auto start = a.clock->mono_now();
    runtime_journal::record("app", requested, {{"operation_id", operation_id}});
    const core::Clock* clock = a.clock;
    launch_later(
        a, [launch, &a] { return launch(a); },
        [=](const LaunchOutcome& o) -> R {
          runtime_journal::record("app", returned,
                                  {{"operation_id", operation_id}, {"outcome", o.outcome},
                                   {"reason_code", o.reason_code}, {"elapsed_ms", core::elapsed_ms(start, clock->mono_now())}});
          if (o.reason_code == "os_launcher_accepted") return Value(nullptr);
          return core::fail(o.reason_code, o.reason_code);
        },
        std::move(done));
  });
}

}  // namespace

void install_page_launcher_services(app::App& app, PageLaunchers launchers) {
  if (!launchers.open_url) launchers.open_url = [](const std::string& address) { return launcher::open_url(address); };
  if (!launchers.show_folder)
    launchers.show_folder = [](const std::filesystem::path& folder) { return launcher::show_folder(folder); };
  if (!launchers.source_url)
    launchers.source_url = [](const std::string& model_id, const std::string& source, const std::string& license_id) {
      return model_inventories::model_source_link(std::string_view(model_id), std::string_view(source),
                                                  std::string_view(license_id));
    };
  auto open = std::make_shared<PageLaunchers>(std::move(launchers));

  register_plain_launch(app, "workspace::open_official_website", "website_open_requested", "website_open_returned",
                        [open](app::App&) { return open->open_url(kOfficialWebsite); });
  // This desktop has no storage settings page: the data folder is shown in the file manager.
  register_plain_launch(app, "workspace::open_storage_settings", "storage_settings_open_requested",
                        "storage_settings_open_returned",
                        [open](app::App& a) { return open->show_folder(a.data_dir); });

  app.services.set_async("task::voice_model_source_open", [open](app::App& a, const CallArgs& args,
                                                                 app::AnswerLater done) {
    const std::string operation_id = core::new_uuid_v4();
    const auto start = a.clock->mono_now();
    const std::string model_id = core::json::member_text(args.values, "modelId");
    const std::string source = core::json::member_text(args.values, "source");
    const std::string license_id = core::json::member_text(args.values, "licenseId");
    const auto address = open->source_url(model_id, source, license_id);
    if (!address) {
      runtime_journal::record("models.licenses", "source_open_returned",
                              {{"operation_id", operation_id}, {"phase", "terminal"}, {"outcome", "failed"},
                               {"reason_code", "source_not_registered"}});
      return done(core::fail(kSourceNotRegisteredText));
    }
    runtime_journal::record("models.licenses", "source_open_requested",
                            {{"operation_id", operation_id}, {"model_id", model_id}, {"source", source},
                             {"phase", "starting"}});
    const core::Clock* clock = a.clock;
    launch_later(
        a, [open, url = *address] { return open->open_url(url); },
        [=](const LaunchOutcome& o) -> R {
          runtime_journal::record("models.licenses", "source_open_returned",
                                  {{"operation_id", operation_id}, {"model_id", model_id}, {"source", source},
                                   {"phase", "terminal"}, {"outcome", o.outcome}, {"reason_code", o.reason_code},
                                   {"elapsed_ms", core::elapsed_ms(start, clock->mono_now())}});
          if (o.reason_code == "os_launcher_accepted") return Value(nullptr);
          return core::fail(kBrowserHandoffText);
        },
        std::move(done));
  });
}

}  // namespace app_setup
