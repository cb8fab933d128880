/*
 * Hands web addresses and the data folder to the desktop and reports to the page how that ended. A
 * `PageLauncher` method journals the request and passes two functions to `launch_later`: one runs
 * on the blocking pool and does the launch, the other journals the outcome and builds the reply.
 * `outcome_of` stands between them and reduces a launch result to a small set of reason codes. The
 * launchers are shared and const, and each job keeps its own reference, so a job may outlast the
 * `PageLauncher` that started it.
 */
#include "app_setup/page_launcher.h"

#include <chrono>
#include <memory>
#include <utility>

#include "commands/handlers.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "model_inventories/inventories.h"
#include "updates/launcher.h"

namespace app_setup {

namespace {

using app::CallArgs;
using core::json::Value;
using R = core::Result<Value>;

// `outcome` points at a string literal and needs no owner. `reason_code` is a copy because it may
// come from an error that is gone by the time it is read.
struct LaunchOutcome {
  const char* outcome;
  std::string reason_code;
};

// Success means only that the system launcher took the request, not that a page appeared. The
// spawn failure and the timeout keep their own codes. An error with another message becomes
// `kLauncherFailed`, so free text never reaches the journal as a reason code.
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
  // Finishes exactly once: with the launch's outcome, or, when the job ends without running (the
  // pool dropped it), as a failed launch.
  class Finish {
   public:
    Finish(std::function<R(const LaunchOutcome&)> finish, app::AnswerLater done)
        : finish_(std::move(finish)), done_(std::move(done)) {}
    // A copy would hold the same `done_`, and each of the two would answer when destroyed.
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    ~Finish() {
      if (done_) (*this)(core::fail(launcher::kLauncherFailed, launcher::kLauncherFailed));
    }
    void operator()(const core::Status& launched) {
      // `done_` is emptied before it is called, so a second call or the destructor finds nothing
      // to do. `finish_` runs only inside this branch, which keeps the closing journal record
      // single as well.
      if (auto d = std::exchange(done_, nullptr)) d(finish_(outcome_of(launched)));
    }

   private:
    std::function<R(const LaunchOutcome&)> finish_;
    app::AnswerLater done_;
  };
  // This function gives up its reference on return, so the job's copy becomes the last one and
  // dropping the job triggers the destructor's answer. If the pool refuses the job at once, that
  // answer comes from the caller's thread as this function returns.
  auto finished = std::make_shared<Finish>(std::move(finish), std::move(done));
  (void)app.tasks.blocking().submit([launch = std::move(launch), finished] {
    // Starts as a failure, so a launch that throws leaves this value in place and is reported with
    // `kLauncherFailed`.
    core::Status launched = core::fail(launcher::kLauncherFailed, launcher::kLauncherFailed);
    try {
      launched = launch();
    } catch (...) {
      // A launch that ended abnormally counts as a failed launch.
    }
    (*finished)(launched);
  });
}

// The two hand-offs that answer the reason code itself on failure.
void launch_plain_page(app::App& app, const char* requested, const char* returned, std::function<core::Status()> launch,
                       app::AnswerLater done) {
  // The identifier and the start time are taken before the job is queued: both records share the
  // identifier, and the elapsed time includes the wait for a pool thread.
  const std::string operation_id = core::new_uuid_v4();
  const auto start = app.clock->mono_now();
  runtime_journal::record("app", requested, {{"operation_id", operation_id}});
  // The callback copies this pointer and the `returned` pointer, not what they point to. Both must
  // stay valid until the job ends, so `returned` has to be a literal or otherwise static text.
  const core::Clock* clock = app.clock;
  launch_later(
      app, std::move(launch),
      [=](const LaunchOutcome& o) -> R {
        runtime_journal::record("app", returned,
                                {{"operation_id", operation_id}, {"outcome", o.outcome},
                                 {"reason_code", o.reason_code}, {"elapsed_ms", core::elapsed_ms(start, clock->mono_now())}});
        if (o.reason_code == "os_launcher_accepted") return Value(nullptr);
        return core::fail(o.reason_code, o.reason_code);
      },
      std::move(done));
}

// Fills each empty member separately, so a caller may replace only `open_url` and keep the other
// two defaults. Afterwards no member is empty, and the methods call them without a check.
PageLaunchers with_desktop_launchers(PageLaunchers launchers) {
  if (!launchers.open_url) launchers.open_url = [](const std::string& address) { return launcher::open_url(address); };
  if (!launchers.show_folder)
    launchers.show_folder = [](const std::filesystem::path& folder) { return launcher::show_folder(folder); };
  if (!launchers.source_url)
    launchers.source_url = [](const std::string& model_id, const std::string& source, const std::string& license_id) {
      return model_inventories::model_source_link(std::string_view(model_id), std::string_view(source),
                                                  std::string_view(license_id));
    };
  return launchers;
}

}  // namespace

PageLauncher::PageLauncher(PageLaunchers launchers)
    : open_(std::make_shared<const PageLaunchers>(with_desktop_launchers(std::move(launchers)))) {}

void PageLauncher::open_official_website(app::App& app, app::AnswerLater done) const {
  launch_plain_page(app, "website_open_requested", "website_open_returned",
                    [open = open_] { return open->open_url(kOfficialWebsite); }, std::move(done));
}

void PageLauncher::open_storage_settings(app::App& app, app::AnswerLater done) const {
  // The folder path is copied into the job, which then does not read `app.data_dir` from a pool
  // thread.
  launch_plain_page(app, "storage_settings_open_requested", "storage_settings_open_returned",
                    [open = open_, folder = app.data_dir] { return open->show_folder(folder); }, std::move(done));
}

void PageLauncher::open_model_source(app::App& app, const std::string& model_id, const std::string& source,
                                     const std::string& license_id, app::AnswerLater done) const {
  const std::string operation_id = core::new_uuid_v4();
  const auto start = app.clock->mono_now();
  // `source` is a lookup key, not an address: what gets opened is the address this lookup returns.
  const auto address = open_->source_url(model_id, source, license_id);
  if (!address) {
    runtime_journal::record("models.licenses", "source_open_returned",
                            {{"operation_id", operation_id}, {"phase", "terminal"}, {"outcome", "failed"},
                             {"reason_code", "source_not_registered"}});
    // Answers at once on the caller's thread. Nothing was queued, and the journal holds only the
    // terminal record with no request before it.
    return done(core::fail(kSourceNotRegisteredText));
  }
  runtime_journal::record("models.licenses", "source_open_requested",
                          {{"operation_id", operation_id}, {"model_id", model_id}, {"source", source},
                           {"phase", "starting"}});
  const core::Clock* clock = app.clock;
  launch_later(
      app, [open = open_, url = *address] { return open->open_url(url); },
      [=](const LaunchOutcome& o) -> R {
        runtime_journal::record("models.licenses", "source_open_returned",
                                {{"operation_id", operation_id}, {"model_id", model_id}, {"source", source},
                                 {"phase", "terminal"}, {"outcome", o.outcome}, {"reason_code", o.reason_code},
                                 {"elapsed_ms", core::elapsed_ms(start, clock->mono_now())}});
        // The page gets one fixed text for every failed launch here, while the precise code goes
        // to the journal only. `launch_plain_page` returns the code itself.
        if (o.reason_code == "os_launcher_accepted") return Value(nullptr);
        return core::fail(kBrowserHandoffText);
      },
      std::move(done));
}

void install_page_launcher_services(app::App& app, PageLaunchers launchers) {
  // The three handlers share ownership of this launcher, so it lives as long as one of them is
  // installed.
  auto open = std::make_shared<const PageLauncher>(std::move(launchers));

  auto& page_commands = commands::handlers(app);
  page_commands.voice_open_official_website = [open](app::App& a, const CallArgs&, app::AnswerLater done) {
    open->open_official_website(a, std::move(done));
  };
  page_commands.voice_open_storage_settings = [open](app::App& a, const CallArgs&, app::AnswerLater done) {
    open->open_storage_settings(a, std::move(done));
  };
  page_commands.voice_model_source_open = [open](app::App& a, const CallArgs& args, app::AnswerLater done) {
    open->open_model_source(a, core::json::member_text(args.values, "modelId"),
                            core::json::member_text(args.values, "source"),
                            core::json::member_text(args.values, "licenseId"), std::move(done));
  };

}

}  // namespace app_setup
