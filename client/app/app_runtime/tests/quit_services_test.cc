#include "app_runtime/quit_services.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app_runtime/built_services.h"
#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "core/journal.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/quit_coordinator.h"
#include "pipeline/ai_service.h"
#include "recording/recorder_front.h"
#include "recording_windows/tray.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace ds = diagnostic_startup;

class QuitServicesTest : public ::testing::Test {
 protected:
  QuitServicesTest() : app_(shell_, dir_.path()) {
    ds::QuitState& s = ds::quit_state();
    s.quit_in_progress = false;
    s.quit_allowed = false;
    std::lock_guard lock(s.slot_mu);
    s.pending.reset();
    app::register_built_services(app_);
  }
  // A coordinator still on its way uses the application: it ends before the application does.
  ~QuitServicesTest() override {
    (void)external_recorder::wait_for_quit_coordinators(20s);
    app_.tasks.shutdown();
  }

  // Runs the loop, asks for a quit from inside it, and ends the loop itself once this quit was
  // refused (an allowed quit ends it through the coordinator, after recording its outcome). An
  // earlier quit's outcome is no answer to this one.
  core::Result<int> run_quit() {
    std::jthread watcher;
    const size_t earlier = journal_.sink().events_named("quit_completed").size();
    auto code = shell_.run({}, [&]() -> core::Status {
      app::request_app_quit(app_, app::QuitSource::AppMenu);
      watcher = std::jthread([this, earlier](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          const auto done = journal_.sink().events_named("quit_completed");
          for (size_t i = earlier; i < done.size(); ++i)
            if (done[i].fields["allowed"] == false) return shell_.quit(9);
          std::this_thread::sleep_for(2ms);
        }
        shell_.quit(10);
      });
      return {};
    });
    watcher.request_stop();
    return code;
  }

  std::vector<shell::LogEntry> dialogs() {
    std::vector<shell::LogEntry> out;
    for (const auto& e : shell_.log())
      if (e.kind == "message_dialog") out.push_back(e);
    return out;
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(QuitServicesTest, WithNothingRunningTheCoordinatorEndsTheLoopAndTheExitRecordsTheOutcome) {
  auto code = run_quit();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(ds::quit_state().quit_allowed.load());
  ds::complete_quit();
  auto done = journal_.sink().events_named("quit_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["allowed"], true);
  EXPECT_EQ(done[0].fields["reason_code"], "no_recording");
  const auto requested = journal_.sink().events_named("quit_requested").at(0).fields;
  EXPECT_EQ(requested["source"], "app_menu");
  EXPECT_EQ(requested["recording_active"], false);
  EXPECT_FALSE(requested.contains("session_id"));
}

TEST_F(QuitServicesTest, ADownloadTheUserKeepsIsAskedAboutOnTheMainThreadAndRefusesTheQuit) {
  app::quit_services(app_).transfer_in_progress = [] { return true; };
  shell_.queue_message_answer(false);
  auto code = run_quit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 9) << "the coordinator did not end the loop";
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].detail["title"], "Download in progress");
  auto done = journal_.sink().events_named("quit_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["reason_code"], "cancelled");
  EXPECT_FALSE(ds::quit_state().quit_in_progress.load());
}

// The coordinator never asks the update service's exit gate (asking may already approve the
// exit): a quit the user refuses leaves the gate untouched, and an allowed one meets the gate only
// on the exit path, whose veto is recorded as the updater's.
TEST_F(QuitServicesTest, TheCoordinatorLeavesTheUpdateGateToTheExitPath) {
  app::QuitServices& q = app::quit_services(app_);
  int gate_asked = 0;
  q.allow_update_exit = [&] {
    ++gate_asked;
    return false;
  };
  q.transfer_in_progress = [] { return true; };
  shell_.queue_message_answer(false);
  auto code = run_quit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 9);
  EXPECT_EQ(gate_asked, 0) << "a refused quit never reaches the gate";
  EXPECT_EQ(dialogs().size(), 1u);
  auto done = journal_.sink().events_named("quit_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["reason_code"], "cancelled");

  q.transfer_in_progress = [] { return false; };
  code = run_quit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 9) << "the exit path's veto refuses the quit";
  EXPECT_GE(gate_asked, 1) << "the exit path asks the gate";
  done = journal_.sink().events_named("quit_completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].fields["reason_code"], "updater_veto");
}

TEST_F(QuitServicesTest, ExitCleanUpRunsItsFourStepsInOrderInlineOrOnItsOwnThread) {
  std::mutex mu;
  std::vector<std::string> steps;
  app::QuitServices& q = app::quit_services(app_);
  auto step = [&](const char* name) {
    return [&, name] {
      std::lock_guard lock(mu);
      steps.push_back(name);
    };
  };
  q.cancel_ask_ai_operations = step("cancel_ask_ai_operations");
  q.shutdown_ask_ai_runtimes = step("shutdown_ask_ai_runtimes");
  q.recover_interrupted_extractions = step("recover_interrupted_extractions");
  q.shutdown_ai_service = step("shutdown_ai_service");
  q.shutdown_recorder = [&](int wait_ms) { EXPECT_EQ(wait_ms, 1000); };
  q.request_recorder_shutdown = [&] { ADD_FAILURE() << "an inline clean-up waits for the recorder"; };
  EXPECT_STREQ(app::run_exit_cleanup(app_), "shutdown_callbacks_returned");
  ASSERT_EQ(steps, (std::vector<std::string>{"cancel_ask_ai_operations", "shutdown_ask_ai_runtimes",
                                             "recover_interrupted_extractions", "shutdown_ai_service"}));

  q.install_runs_at_quit = [] { return true; };
  bool shutdown_requested = false;
  q.request_recorder_shutdown = [&] { shutdown_requested = true; };
  q.shutdown_recorder = [&](int) { ADD_FAILURE() << "an update hand-off does not wait for the recorder"; };
  EXPECT_STREQ(app::run_exit_cleanup(app_), "shutdown_components_requested");
  EXPECT_TRUE(shutdown_requested);
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (steps.size() == 8) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(steps.size(), 8u);
}

// After the main loop has ended (as on every quit), the input-activity watch is stopped on the
// exit path's own thread: the capture library answers at once instead of waiting for a loop that
// no longer runs and journalling the stop as failed.
TEST_F(QuitServicesTest, TheExitCleanUpStopsTheInputActivityWatchAfterTheLoopHasEnded) {
  ASSERT_TRUE(recording::bind_capture_library(CAPTURE_FAKE_LIBRARY));
  EXPECT_STREQ(app::run_exit_cleanup(app_), "shutdown_callbacks_returned");
  recording::set_capture_library(nullptr);
  auto stopped = journal_.sink().events_named("input_activity_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].fields["outcome"], "ok");
  // Nothing was left queued on the main context for a loop that will not run again.
  EXPECT_FALSE(g_main_context_pending(g_main_context_default()));
}

// The shell's request to end the loop: held and handed to the coordination until a quit is
// allowed; an allowed quit goes through unless the update service takes it back.
TEST_F(QuitServicesTest, AnExitRequestIsHeldUntilTheQuitIsAllowedAndTheUpdateServiceMayTakeItBack) {
  app::QuitServices& q = app::quit_services(app_);
  std::vector<std::string> sources;
  q.request_app_quit = [&](std::string_view source) -> uint64_t {
    sources.emplace_back(source);
    return 1;
  };
  bool update_allows = false;
  q.allow_update_exit = [&] { return update_allows; };
  auto main_exits = [&] {
    std::vector<std::string> codes;
    for (const auto& e : journal_.sink().events_named("main_exit_observed"))
      codes.push_back(e.fields["reason_code"].get<std::string>());
    return codes;
  };

  // The processing service learns of the quit only once it is accepted.
  auto ai = std::make_shared<pipeline::AiService>();
  app_.state.manage(ai);
  EXPECT_FALSE(app::handle_exit_request(app_));
  EXPECT_EQ(sources, (std::vector<std::string>{"other"}));

  ds::QuitState& s = ds::quit_state();
  ds::store_pending(ds::begin_quit());
  s.quit_in_progress = true;
  s.quit_allowed = true;
  EXPECT_FALSE(app::handle_exit_request(app_));
  EXPECT_FALSE(s.quit_allowed.load());
  EXPECT_FALSE(s.quit_in_progress.load());
  auto vetoed = journal_.sink().events_named("quit_completed");
  ASSERT_EQ(vetoed.size(), 1u);
  EXPECT_EQ(vetoed[0].fields["reason_code"], "updater_veto");
  EXPECT_FALSE(ai->shutting_down()) << "a vetoed exit leaves the processing service running";

  update_allows = true;
  ds::store_pending(ds::begin_quit());
  s.quit_allowed = true;
  EXPECT_TRUE(app::handle_exit_request(app_));
  EXPECT_TRUE(ai->shutting_down());
  EXPECT_EQ(journal_.sink().events_named("quit_completed").size(), 2u);
  EXPECT_EQ(main_exits(), (std::vector<std::string>{"blocked_recorder_shutdown_pending", "blocked", "accepted"}));
  EXPECT_EQ(sources.size(), 1u) << "an allowed exit asks for no second quit";
}

// An exit for an update restart that may interrupt work goes to the update service's gate without
// the quit coordination; an installation that merely runs at quit does not make an exit request one.
TEST_F(QuitServicesTest, AnExitForAnUpdateRestartAsksTheGateWithoutTheQuitCoordination) {
  app::QuitServices& q = app::quit_services(app_);
  std::vector<std::string> sources;
  q.request_app_quit = [&](std::string_view source) -> uint64_t {
    sources.emplace_back(source);
    return 1;
  };
  int gate_asked = 0;
  q.allow_update_exit = [&] {
    ++gate_asked;
    return true;
  };
  bool update_exit = false;
  q.exit_for_update_pending = [&] { return update_exit; };
  q.install_runs_at_quit = [] { return true; };
  q.transfer_in_progress = [] { return true; };

  EXPECT_FALSE(app::handle_exit_request(app_));
  EXPECT_EQ(sources, (std::vector<std::string>{"other"}));
  EXPECT_EQ(gate_asked, 0);

  update_exit = true;
  auto code = shell_.run({}, [&]() -> core::Status {
    app::exit_app(app_, 0);
    return {};
  });
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(gate_asked, 1);
  EXPECT_EQ(sources.size(), 1u) << "no quit coordination for the update's exit";
  EXPECT_TRUE(dialogs().empty()) << "nobody is asked about the download";
  std::vector<std::string> main_exits;
  for (const auto& e : journal_.sink().events_named("main_exit_observed"))
    main_exits.push_back(e.fields["reason_code"].get<std::string>());
  EXPECT_EQ(main_exits, (std::vector<std::string>{"blocked_recorder_shutdown_pending", "accepted"}));
}

// Absent services answer as nothing running: no transfer, no recording, an update that lets the
// application go, no hand-off; the quit is allowed and the clean-up runs inline.
TEST_F(QuitServicesTest, AbsentServicesLetTheQuitThroughAndTheCleanUpRunsInline) {
  app::QuitServices& q = app::quit_services(app_);
  auto coordinate = q.request_app_quit;
  q = app::QuitServices{};
  q.request_app_quit = coordinate;
  auto code = run_quit();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(ds::quit_state().quit_allowed.load());
  EXPECT_STREQ(app::run_exit_cleanup(app_), "shutdown_callbacks_returned");
}

// Before the recording service exists (or once it is gone) the recorder members answer as nothing
// running: no transfer, nothing to wind down, no recording to stop.
TEST_F(QuitServicesTest, TheRecorderMembersAnswerNothingRunningWithoutTheRecorders) {
  app::QuitServices& q = app::quit_services(app_);
  EXPECT_FALSE(q.transfer_in_progress());
  EXPECT_TRUE(q.begin_recorder_shutdown());
  auto stop = q.request_stop_for_quit(7);
  ASSERT_TRUE(stop) << stop.error().message;
  EXPECT_TRUE(stop->is_null());
  q.clear_recorder_quit_flag();
  q.show_recorder();
  q.request_recorder_shutdown();
  q.shutdown_recorder(5);
}

// The exit path's wait for the recorder is bounded by the time it asks for: a worker that never
// answers holds the quit only that long.
TEST_F(QuitServicesTest, TheExitWaitsForTheRecorderOnlyAsLongAsItAsks) {
  auto front = std::make_shared<recording::RecorderFront>();
  app_.state.manage(std::make_shared<recording::Recorder>(front));
  app::QuitServices& q = app::quit_services(app_);
  std::promise<void> returned;
  auto done = returned.get_future();
  std::thread waiter([&q, &returned] {
    q.shutdown_recorder(20);
    returned.set_value();
  });
  const bool bounded = done.wait_for(10s) == std::future_status::ready;
  // The worker's part: the command was queued for it; dropping it answers a waiter still there.
  auto command = front->commands.try_pop();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->name, "shutdown");
  command.reset();
  waiter.join();
  EXPECT_TRUE(bounded);
}

// The update, ask_ai, memory and AI members call their services directly: with no update service
// set up the application may exit and no installation runs at quit; before set-up installs the
// processing service, the AI service alone is stopped.
TEST_F(QuitServicesTest, TheTypedMembersAnswerFromTheirServices) {
  app::QuitServices& q = app::quit_services(app_);
  EXPECT_TRUE(q.allow_update_exit());
  EXPECT_FALSE(q.exit_for_update_pending());
  EXPECT_FALSE(q.install_runs_at_quit());
  auto ai = std::make_shared<pipeline::AiService>();
  app_.state.manage(ai);
  q.cancel_ask_ai_operations();
  q.shutdown_ask_ai_runtimes();
  q.recover_interrupted_extractions();
  EXPECT_FALSE(ai->shutting_down());
  q.shutdown_ai_service();
  EXPECT_TRUE(ai->shutting_down());
}

}  // namespace
