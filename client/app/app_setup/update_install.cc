/*
 * Connects the update service to the application: what blocks an install, how the service reaches
 * windows, backend and version gate, and which page commands drive it. One list of blocking work
 * feeds the install port, the gate's blocker source and the update service, so all of them judge
 * by the same reasons. The update commands accept calls from the main window only. Crash uploads
 * run on the blocking pool and deliver their result through an object that answers once.
 */
#include "app_setup/update_install.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_runtime/native_text.h"
#include "app_runtime/quit_services.h"
#include "app_runtime/service_state.h"
#include "commands/handlers.h"
#include "crash_upload.h"
#include "core/journal.h"
#include "core/process.h"
#include "external_recorder/recorder_controller.h"
#include "pipeline/ai_service.h"
#include "recording/recorder_front.h"
#include "native_texts/builtin_tables.h"
#include "updates/helper_files.h"
#include "updates/helper_process.h"
#include "updates/update_check.h"
#include "updates/update_files.h"
#include "updates/update_service.h"
#include "version_access/version_access.h"
#include "workspace/organize/inline_routes.h"

namespace app_setup {

namespace {

using app::CallArgs;
using core::json::Value;

// The running work that keeps an update from being installed, in the fixed order.
std::vector<std::string> install_blockers(app::App& app) {
  // Reasons add up, and an empty list means nothing blocks. A running job with two more waiting
  // gives pipeline_active and queued_work. A component that is not present contributes no reason.
  std::vector<std::string> out;
  if (auto recorder = app.state.get<recording::Recorder>(); recorder && recorder->is_busy()) out.push_back("recording");
  // The controller may exist without a service, so both are tested before the transfer is asked
  // about.
  if (auto controller = app.state.get<external_recorder::RecorderController>();
      controller && controller->service() && controller->service()->transfer_in_progress())
    out.push_back("recorder_active");
  if (auto ai = app.state.get<pipeline::AiService>()) {
    if (ai->has_active_job()) out.push_back("pipeline_active");
    if (!ai->queued_jobs().empty()) out.push_back("queued_work");
  }
  return out;
}

// Looks the update service up at each call, so the port can be created before the service exists.
// Apart from available and install_blockers, the methods dereference the service unchecked:
// callers must have seen available return true.
class InstallPort final : public workspace::UpdateInstallPort {
 public:
  explicit InstallPort(app::App& app) : app_(app) {}
  bool available() override { return updates::update_service() != nullptr; }
  Gate read_gate() override {
    // Copies the service's gate into the workspace's own Gate type, where operation_id becomes
    // current_operation_id.
    auto g = updates::update_service()->install_gate();
    return {.install_allowed = g.install_allowed, .current_operation_id = g.operation_id};
  }
  // The namespace qualifier is needed: an unqualified name would find this member function instead
  // of the free one.
  std::vector<std::string> install_blockers() override { return app_setup::install_blockers(app_); }
  void record_blocked(const std::vector<std::string>& reasons) override {
    updates::update_service()->record_install_blocked(reasons);
  }
  void journal(std::string_view event) override { updates::update_service()->journal_event(event); }
  bool request_restart(bool interrupt_work) override {
    return updates::update_service()->request_update_restart("restart", interrupt_work);
  }
  void record_failure(std::string_view error_code, std::string_view event) override {
    updates::update_service()->fail_update_locked(error_code, event);
  }
  Value current_status() override { return updates::update_service()->current_status(); }

 private:
  app::App& app_;
};

}  // namespace

// The closures that need the application keep a reference to it, so it must outlive their use. The
// draining ports capture nothing because they act on the process-wide gate.
updates::UpdatePorts update_ports(app::App& app) {
  updates::UpdatePorts p;
  p.install_blockers = [&app] { return install_blockers(app); };
  p.emit = [&app](std::string_view window, std::string_view event, const Value& payload) {
    // Delivery is reduced to a yes or no; the reason for a failed emit is not passed on.
    return app.shell.emit_to(std::string(window), std::string(event), payload).has_value();
  };
  p.send_event = [](const Value& body) -> core::Status {
    // Without a valid backend configuration the event fails here, before any request is attempted.
    const auto& config = native_texts::backend_client_config_check();
    if (!config) return core::fail("quarrix_configuration_invalid", "quarrix_configuration_invalid");
    return updates::send_update_event({.base_url = config->base_url, .app_id = config->app_id}, body);
  };
  p.set_update_draining = [](bool on) { version_access::set_update_draining(on); };
  p.set_install_draining = [](bool on) { version_access::set_install_draining(on); };
  p.update_draining = [] { return version_access::gate().update_draining(); };
  p.begin_update_drain = [](bool interrupt) {
    // The flag picks between two drains: true starts the one that interrupts running work, false
    // the plain one.
    return interrupt ? version_access::begin_update_drain_interrupting_work() : version_access::begin_update_drain();
  };
  // Has three outcomes: an error, an offer, or success with an empty optional, which is not a
  // failure.
  p.ask_backend = [](const std::string& install_id) -> core::Result<std::optional<updates::UpdateOffer>> {
    const auto& config = native_texts::backend_client_config_check();
    if (!config) return core::fail("quarrix_configuration_invalid", "quarrix_configuration_invalid");
    return updates::check_for_update({.base_url = config->base_url, .app_id = config->app_id, .install_id = install_id});
  };
  return p;
}

void start_updates(app::App& app, const std::filesystem::path& data_dir) {
  // A failed lookup of the running executable does not stop the setup; the service then receives
  // an empty path.
  auto exe = core::process::process_exe(::getpid());
  updates::setup_update_service({.app_data_dir = data_dir,
                                 .executable = exe ? *exe : std::filesystem::path(),
                                 .main_pid = static_cast<uint32_t>(::getpid()),
                                 .clock = app.clock,
                                 .ports = update_ports(app)});
}

core::Result<app::Json> update_handoff_stop(std::string_view window) {
  // Any other window is refused before the handoff is touched.
  if (window != updates::kMainWindow) return core::fail(updates::kUpdateInstallBlocked);
  return updates::stop_update_handoff();
}

core::Result<app::Json> update_restart_ack(app::App& app, std::string_view window, const std::string& request_id,
                                           const std::string& operation_id, bool approved) {
  if (window != updates::kMainWindow) return core::fail(updates::kUpdateInstallBlocked);
  // An error returns here through TRY, so the exit below is reached only with a reply in hand, and
  // the application keeps running unless that reply says accepted.
  Value reply = TRY(updates::acknowledge_update_restart(request_id, operation_id, approved));
  // The program's own exit with code 0: the exit handler asks the update service and the quit
  // coordination as for any exit request.
  if (core::json::is_true(reply["accepted"])) app::exit_app(app, 0);
  return reply;
}

// Answers the caller on every path: at once when no configuration is available, otherwise from the
// pool job or from the destructor of the answer object.
void upload_crash_reports(app::App& app, app::AnswerLater done) {
  auto state = app.state.get<app::QuarrixRuntimeState>();
  std::optional<calbrest_desktop_runtime::RuntimeConfig> config;
  // The configuration is copied under the lock, so the upload can work from its own copy without
  // holding queue_mu.
  if (state) {
    std::lock_guard lock(state->queue_mu);
    config = state->runtime_config;
  }
  if (!config) {
    runtime_journal::record("quarrix_runtime", "crash_upload_failed", {{"reason_code", "worker_failed"}});
    return done(core::fail("Quarrix crash upload worker failed"));
  }
  // Answers exactly once: from the job, or, when the job ends without answering (it failed
  // abnormally, or the pool dropped it), as a failed worker.
  class AnswerOnce {
   public:
    explicit AnswerOnce(app::AnswerLater done) : done_(std::move(done)) {}
    // Two copies would each hold the callback and could each answer, so sharing goes through a
    // shared pointer instead.
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    // An empty callback means the answer was already given. Otherwise this is the last chance to
    // give one, and the caller gets a failure instead of waiting forever.
    ~AnswerOnce() {
      if (!done_) return;
      runtime_journal::record("quarrix_runtime", "crash_upload_failed", {{"reason_code", "worker_failed"}});
      done_(core::fail("Quarrix crash upload worker failed"));
    }
    void operator()(core::Result<Value> result) {
      // The callback is taken out before it is called, so a second call or the destructor finds it
      // empty.
      if (auto d = std::exchange(done_, nullptr)) d(std::move(result));
    }

   private:
    app::AnswerLater done_;
  };
  // The job holds a share of this object. If the job is discarded without running, its share goes
  // with it, and once the last one is gone the destructor answers.
  auto answer = std::make_shared<AnswerOnce>(std::move(done));
  (void)app.tasks.blocking().submit([state, config = *config, answer] {
    // The upload and the count both run before the lock is taken, so other users of queue_mu do
    // not wait for them. The count is made even after a failed upload, because that outcome is
    // journalled with the remaining number too.
    auto uploaded = calbrest_desktop_runtime::upload_pending(config, true);
    auto count = calbrest_desktop_runtime::pending_report_count(config);
    std::unique_lock lock(state->queue_mu);
    // A failed count leaves the stored number alone: with 3 stored, the remaining reports are
    // still given as 3.
    if (count) state->queued_reports = *count;
    const auto remaining = state->queued_reports;
    // Released before journalling and answering, so the callback does not run under queue_mu.
    lock.unlock();
    if (!uploaded) {
      runtime_journal::record("quarrix_runtime", "crash_upload_failed",
                              {{"reason_code", "shared_runtime_error"}, {"remaining_reports", remaining}});
      return (*answer)(core::fail("Quarrix crash reports could not be uploaded"));
    }
    // With two reports sent and one left, the journal and the reply both carry 2 and 1, though the
    // reply names the second number queued_reports.
    runtime_journal::record("quarrix_runtime", "crash_upload_completed",
                            {{"uploaded_reports", *uploaded}, {"remaining_reports", remaining}});
    (*answer)(Value{{"uploaded_reports", *uploaded}, {"queued_reports", remaining}});
  });
}

void install_update_services(app::App& app) {
  // The source reaches this application only while it lives: the gate is the process's.
  auto install_port = std::make_shared<InstallPort>(app);
  // Holds only a weak pointer. Once the application state has released the port, the lock yields
  // null and the gate sees no blockers instead of reaching a destroyed application.
  version_access::set_install_blocker_source([weak = std::weak_ptr<InstallPort>(install_port)] {
    auto port = weak.lock();
    return port ? port->install_blockers() : std::vector<std::string>{};
  });
  // Moves the local strong reference into the application state, making it the owner. The cast
  // registers the port under its interface type, and the weak pointer above was taken before this
  // move.
  app.state.manage(std::static_pointer_cast<workspace::UpdateInstallPort>(std::move(install_port)));

  // A reference, so the assignments below change the application's own command table.
  auto& page_commands = commands::handlers(app);
  // Both stop or probe the update helper, a child process: they answer from the blocking pool.
  page_commands.voice_update_handoff_stop = commands::answer_blocking(
      [](app::App&, const CallArgs& args) { return update_handoff_stop(args.window); },
      updates::kUpdateInstallFailed);
  page_commands.voice_update_restart_ack = commands::answer_blocking(
      [](app::App& a, const CallArgs& args) {
        return update_restart_ack(a, args.window, core::json::member_text(args.values, "requestId"),
                                  core::json::member_text(args.values, "operationId"),
                                  core::json::is_true(core::json::member(args.values, "approved")));
      },
      updates::kUpdateInstallFailed);
  // Set directly, without the blocking wrapper, because the upload function submits its own pool
  // job and answers later.
  page_commands.voice_quarrix_crash_upload = [](app::App& a, const CallArgs&, app::AnswerLater done) {
    upload_crash_reports(a, std::move(done));
  };
}

}  // namespace app_setup
