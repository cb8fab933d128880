/*
 * Runs the application for each test on a second thread: the constructor starts the shell's loop
 * there and waits for set-up to finish, and the test thread then sends commands and polls for
 * their answers. The waits also end by time, so a test must check setup_ok_ before it relies on
 * the workspace. Teardown has to stop and join the loop before the tasks are shut down and the
 * saved registrations restored.
 */
#pragma once
// The program as the page reaches it, for the tests of this folder: the built services registered,
// setup run inside the HeadlessShell's loop over a workspace in a temporary folder, then the page's
// commands through the real command table.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/application_context.h"
#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "app_setup/setup.h"
#include "app_setup/startup_flags.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "shell/headless/headless_shell.h"
#include "shell/page_call.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace_registrations.h"
#include "workspace/workspace_state.h"

namespace vtest {

class CommandTableApp : public ::testing::Test {
 protected:
  using Json = app::Json;

  CommandTableApp() : app_(shell_, data_.path()) {
    using namespace std::chrono_literals;
    // The flag belongs to the process, so one left set by an earlier test would carry over into
    // this set-up.
    app_setup::clear_database_open_blocked_for_tests();
    // Opening the lock file below can create the file but not its folder, so the folder has to
    // exist first.
    std::filesystem::create_directories(data_.path() / "mcp");
    app::register_built_services(app_);
    // The recorder asks for devices through the program itself, which a test binary is not.
    options_.steps = app_setup::built_setup_steps(app_);
    options_.steps->create_recording_service = nullptr;
    shell_.set_command_handler(
        [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); });
    app_setup::StartupHandoff handoff;
    handoff.data_dir = data_.path();
    handoff.config_source = "defaults";
    handoff.config_reason_code = "remote_unavailable";
    handoff.instance_lock =
        core::fs::UniqueFd(::open((data_.path() / "mcp" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600));
    options_.socket_base = sockets_.path();
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    // The lambda is mutable so that the handoff, which owns the lock's descriptor, can be moved on
    // into set-up. The options are passed by reference and must be complete before this thread
    // starts.
    loop_ = std::thread([this, config = app_context::initial_window_configs(context).front(),
                         handoff = std::move(handoff)]() mutable {
      (void)shell_.run({config}, [&] {
        auto done = app_setup::setup_application(app_, std::move(handoff), options_);
        setup_ok_ = done.has_value();
        // Stored after setup_ok_, so a test thread that sees set-up done also reads its final
        // result.
        setup_done_ = true;
        return done;
      });
    });
    // At most 2000 waits of 2 ms, about four seconds. When they run out the constructor still
    // returns, with setup_ok_ false.
    for (int i = 0; i < 2000 && !setup_done_; ++i) std::this_thread::sleep_for(2ms);
  }
  ~CommandTableApp() override {
    shell_.quit(0);
    // Destroying a thread that is still joinable ends the process, and the loop uses members that
    // are destroyed after this body.
    loop_.join();
    app_.tasks.shutdown();
    registrations_.restore();
    app_setup::clear_database_open_blocked_for_tests();
  }

  shell::CallOutcome call(const std::string& command, Json args) {
    using namespace std::chrono_literals;
    auto pending = shell_.invoke("main", command, std::move(args));
    for (int i = 0; i < 2000 && !pending->outcome(); ++i) std::this_thread::sleep_for(2ms);
    auto outcome = pending->outcome();
    // A command still unanswered after about four seconds becomes a failed outcome, so the test
    // fails instead of hanging.
    return outcome ? *outcome : shell::CallOutcome{false, "no answer"};
  }
  shell::CallOutcome voice_api(const std::string& method, const std::string& path, Json body = nullptr) {
    return call("voice_api", Json{{"method", method}, {"path", path}, {"body", std::move(body)}});
  }
  // Dereferences without a check, so it may be used only once set-up has succeeded.
  workspace::WorkspaceState& ws() { return *app_.state.get<app::Workspace>()->service; }

  // Declared first: taken before the built services are registered.
  SavedWorkspaceRegistrations registrations_;
  // The folders and the shell come before the application, which is built from them and so is
  // destroyed before them.
  TempDir data_;
  TempDir sockets_;
  shell::HeadlessShell shell_;
  app::App app_;
  app_setup::SetupOptions options_;
  std::thread loop_;
  std::atomic<bool> setup_done_{false};
  std::atomic<bool> setup_ok_{false};
};

}  // namespace vtest
