/*
 * Runs the application set-up over a headless shell and checks which steps run, in what order, and
 * how a failure ends or blocks it; the last tests check how the MCP socket's folder is prepared on
 * a real file system. The fixture passes options whose callback collects step numbers, while the
 * operations behind the steps are replaced by recorders, left empty or borrowed from the built
 * ones. Recorders write their labels to a StepLog, which keeps set-up's thread apart from the
 * others. The database-blocked flag and the startup window's state are not part of the app object,
 * so the fixture resets them before and after each test. The socket tests need no app: they plant
 * something where the folder belongs and look at the path or error returned.
 */
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "app_setup/mcp_socket.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/setup.h"
#include "app_setup/startup_flags.h"
#include "core/journal.h"
#include "pipeline/ai_service.h"
#include "recording_windows/tray.h"
#include "shell/headless/headless_shell.h"
#include "startup_window/startup_window.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace_registrations.h"

namespace {

using app::Json;

// What the steps' operations were asked, in order, on set-up's thread and on its workers.
struct StepLog {
  // Guards both lists, since workers may add a label while set-up's own thread does.
  std::mutex mu;
  // Taken when the log is constructed, so the log has to be made on the thread that calls
  // setup_application. Made elsewhere, set-up's own labels would land in on_worker.
  std::thread::id setup_thread = std::this_thread::get_id();
  std::vector<std::string> on_setup;
  std::vector<std::string> on_worker;

  void add(const std::string& label) {
    std::lock_guard lock(mu);
    (std::this_thread::get_id() == setup_thread ? on_setup : on_worker).push_back(label);
  }
};

// A step's operation that only records its label and answers an empty value.
template <class T, class... P>
void record_as(std::function<core::Result<T>(P...)>& member, std::string label, StepLog& log) {
  // T and P are deduced from the member, so one template fits operations of differing signatures.
  // The log is held by reference and must outlive the last call of the step.
  member = [label = std::move(label), &log](P...) -> core::Result<T> {
    log.add(label);
    // A void result has no value to build, hence the compile-time branch. For
    // resolve_startup_location the T{} is a null Json without "database_open_failure", so set-up
    // takes the database as usable and goes on.
    if constexpr (std::is_void_v<T>) return {};
    else return T{};
  };
}

// Every step's operation recording the name the step's operation has always had.
app_setup::SetupSteps recording_steps(StepLog& log) {
  app_setup::SetupSteps s;
  record_as(s.initialize_journal, "runtime_journal::initialize", log);
  record_as(s.install_panic_hook, "runtime_journal::install_panic_hook", log);
  record_as(s.record_launch_initialized, "runtime_journal::record_launch_initialized", log);
  record_as(s.scan_crash_reports, "crash_metadata::scan_crash_reports", log);
  record_as(s.start_diagnostic_sdk, "diagnostic_bridge::start_sdk", log);
  record_as(s.set_model_storage_root, "local_models::set_model_storage_root", log);
  record_as(s.initialize_locale, "locale::initialize", log);
  record_as(s.resolve_startup_location, "workspace_database::resolve_startup_location", log);
  record_as(s.reap_runtime_orphans, "local_runtime_orphans::reap", log);
  record_as(s.initialize_analytics, "analytics::initialize", log);
  record_as(s.start_startup_window, "startup_window::start", log);
  record_as(s.set_model_data_root, "local_models::set_data_root", log);
  record_as(s.allow_asset_directory, "asset_scope::allow_directory", log);
  record_as(s.start_updates, "updates::start", log);
  record_as(s.start_translation, "translation::start_at_launch", log);
  record_as(s.create_recording_service, "recording::create_service", log);
  record_as(s.watch_input_activity, "recording::watch_input_activity", log);
  record_as(s.start_recorder_service, "external_recorder::RecorderService::start", log);
  record_as(s.recover_firmware_upgrade, "firmware_upgrade::recover_at_startup", log);
  record_as(s.install_quit_handler, "external_recorder::install_quit_handler", log);
  record_as(s.install_tray, "recording::install_tray", log);
  record_as(s.start_retention_sweep, "trash::start_retention_sweep", log);
  record_as(s.begin_model_check, "AiService::begin_model_check", log);
  record_as(s.start_resource_health, "resource_health::start", log);
  return s;
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : app_(shell_, data_.path()) {
    app_setup::clear_database_open_blocked_for_tests();
    startup_window::reset_for_tests();
    // handoff() opens a file in this folder with O_CREAT, which makes the file but not a missing
    // parent.
    std::filesystem::create_directories(data_.path() / "mcp");
    shell::WindowConfig main;
    main.label = "main";
    main.url = "app://localhost/index.html";
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(shell_.create_window(main));
    options_.socket_base = sockets_.path();
    // The callback holds this fixture and appends without a lock, so it relies on steps being
    // reported from one thread at a time.
    options_.on_step = [this](int n, std::string_view) { steps_.push_back(n); };
  }
  ~SetupTest() override {
    app_setup::clear_database_open_blocked_for_tests();
    startup_window::reset_for_tests();
  }

  app_setup::StartupHandoff handoff() {
    app_setup::StartupHandoff h;
    h.data_dir = data_.path();
    h.config_source = "defaults";
    h.config_reason_code = "remote_unavailable";
    // The descriptor is owned by the hand-off and travels with it into set-up; after a full run it
    // is found in McpAccess. The file is opened here, but no lock is taken on it.
    h.instance_lock = core::fs::UniqueFd(::open((data_.path() / "mcp" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600));
    return h;
  }
  // Every other step's operation is left out, as in a build without their subsystems.
  void fail_database(Json failure) {
    options_.steps.emplace();
    options_.steps->resolve_startup_location = [failure](const std::filesystem::path&,
                                                         const std::string&) -> core::Result<Json> {
      // The failure travels inside a successful result, not as an error. It is captured by copy
      // because the operation runs after fail_database has returned.
      return Json{{"database_open_failure", failure}};
    };
  }

  // The folders and the shell precede app_, which is built from them, so they outlive it on
  // destruction. The journal capture is in place before the constructor's body runs.
  vtest::TempDir data_;
  vtest::TempDir sockets_;
  shell::HeadlessShell shell_;
  app::App app_;
  app_setup::SetupOptions options_;
  std::vector<int> steps_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(SetupTest, RunsEveryStepInOrderAndRegistersTheState) {
  // As the entry does: the built services first, so every operation setup reaches has a name.
  const vtest::SavedWorkspaceRegistrations saved;
  app::register_built_services(app_);
  saved.restore();
  StepLog log;
  options_.steps = recording_steps(log);
  // The model check is the processing service's own, put in place at step 19: it runs for real.
  options_.steps->begin_model_check = [this, &log, built = app_setup::built_setup_steps(app_)] {
    log.add("AiService::begin_model_check");
    return built.begin_model_check();
  };
  ASSERT_TRUE(app_setup::setup_application(app_, handoff(), options_));
  // The model check goes on as a task after set-up returns. Without the wait, "checking" could
  // still be true below.
  app_.tasks.wait_idle();
  std::lock_guard lock(log.mu);
  auto& ops = log.on_setup;
  // None of the recorded operations may be moved to a worker: their order below is that of a
  // single thread.
  EXPECT_TRUE(log.on_worker.empty());
  std::vector<int> expected;
  // Step 8 is reported when the database cannot be opened, as the blocked-startup test below
  // shows, so an ordinary run goes from 7 to 9.
  for (int i = 1; i <= 31; ++i)
    if (i != 8) expected.push_back(i);
  EXPECT_EQ(steps_, expected);
  const std::vector<std::string> expected_ops{
      "runtime_journal::initialize", "runtime_journal::install_panic_hook",
      "runtime_journal::record_launch_initialized", "crash_metadata::scan_crash_reports",
      "diagnostic_bridge::start_sdk", "local_models::set_model_storage_root", "locale::initialize",
      "workspace_database::resolve_startup_location", "local_runtime_orphans::reap", "analytics::initialize",
      "startup_window::start", "local_models::set_data_root", "updates::start", "translation::start_at_launch",
      "recording::create_service", "recording::watch_input_activity", "external_recorder::RecorderService::start",
      "firmware_upgrade::recover_at_startup"};
  // Stops the test before the iterator arithmetic could run past the end. Head and tail are
  // compared separately, 18 and 5 of the 24 labels; "asset_scope::allow_directory" is in neither
  // list, so its place is not checked.
  ASSERT_GE(ops.size(), expected_ops.size());
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + static_cast<long>(expected_ops.size())), expected_ops);
  // After the menu's texts: quit handler, tray, trash sweep, the model check, resource health.
  const std::vector<std::string> tail{"external_recorder::install_quit_handler", "recording::install_tray",
                                      "trash::start_retention_sweep", "AiService::begin_model_check",
                                      "resource_health::start"};
  EXPECT_EQ(std::vector<std::string>(ops.end() - static_cast<long>(tail.size()), ops.end()), tail);
  EXPECT_TRUE(app_.state.get<app::McpAccess>());
  EXPECT_TRUE(app_.state.get<app::McpAccess>()->instance_lock);
  EXPECT_TRUE(app_.state.get<app::Workspace>());
  EXPECT_TRUE(app_.state.get<app::AskAiService>());
  ASSERT_TRUE(app_.state.get<pipeline::AiService>());
  auto status = pipeline::ai_status(app_);
  ASSERT_TRUE(status) << status.error().message;
  // The check ran to its end: the document is the check's.
  EXPECT_EQ((*status)["checking"], false);
  EXPECT_TRUE((*status)["llm_model"].is_string());
  EXPECT_EQ(shell_.log("menu").size(), 1u);
  EXPECT_EQ(journal_.sink().events_named("resolved").size(), 1u);
}

// The hand-off carries the resolved snapshot: its record is journaled as set-up begins, and
// product analytics starts under its telemetry switch, a remote "off" included.
TEST_F(SetupTest, TheResolvedSnapshotIsJournaledAndSwitchesAnalyticsOff) {
  const vtest::SavedWorkspaceRegistrations saved;
  app::register_built_services(app_);
  saved.restore();
  StepLog log;
  options_.steps = recording_steps(log);
  // Empty until the operation runs, so a step that never ran is told apart from one that was given
  // false.
  std::optional<bool> analytics_policy;
  options_.steps->initialize_analytics = [&analytics_policy](const std::filesystem::path&,
                                                             bool telemetry_enabled) -> core::Status {
    analytics_policy = telemetry_enabled;
    return {};
  };
  app_setup::StartupHandoff h = handoff();
  h.config_revision = 4;
  h.config_source = "remote";
  h.config_reason_code = "updated";
  h.telemetry_enabled = false;
  ASSERT_TRUE(app_setup::setup_application(app_, std::move(h), options_));
  EXPECT_EQ(analytics_policy, std::optional<bool>(false));
  const auto resolved = journal_.sink().events_named("resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].fields, (Json{{"source", "remote"}, {"revision", 4}, {"reason_code", "updated"},
                                      {"telemetry_enabled", false}}));
  // Tasks still running could reach the log, a local of this test, so they have to finish before
  // it goes away.
  app_.tasks.wait_idle();
}

TEST_F(SetupTest, StepsLeftOutDoNotStopStartup) {
  // The tray is built; every other step is left out, the recording service too (so the
  // input-activity watch never starts).
  options_.steps.emplace();
  options_.steps->install_tray = app_setup::built_setup_steps(app_).install_tray;
  ASSERT_TRUE(app_setup::setup_application(app_, handoff(), options_));
  EXPECT_EQ(steps_.back(), 31);
  auto skipped = journal_.sink().events_named("skipped");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0].module, "app");
  EXPECT_EQ(skipped[0].fields.at("reason_code"), "pending");
  EXPECT_EQ(skipped[0].fields.at("step_id"), "runtime_journal.initialize");
  std::vector<std::string> ids;
  // A record without "step_id" makes at() throw, which fails the test instead of passing over the
  // record.
  for (const auto& e : skipped) ids.push_back(e.fields.at("step_id").get<std::string>());
  EXPECT_NE(std::ranges::find(ids, "recording.create_service"), ids.end());
  EXPECT_EQ(std::ranges::find(ids, "recording.install_tray"), ids.end());
  // The watch has no operation either, yet it leaves no "skipped" record: without a recording
  // service the step is not even tried.
  EXPECT_EQ(std::ranges::find(ids, "recording.watch_input_activity"), ids.end());
}

TEST_F(SetupTest, ARealFailureOfAFailingStepEndsSetup) {
  options_.steps.emplace();
  // An operation that is absent is skipped, but one that is present and returns an error ends
  // set-up, and its text reaches the caller unchanged.
  options_.steps->create_recording_service = []() -> core::Status { return core::fail("Microphone engine unavailable"); };
  auto r = app_setup::setup_application(app_, handoff(), options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Microphone engine unavailable");
  // The number is reported even though the step fails, so the last one seen names the step that
  // ended set-up.
  EXPECT_EQ(steps_.back(), 21);
}

TEST_F(SetupTest, DatabaseTooNewBlocksStartupBehindTheDialog) {
  fail_database(Json{{"kind", "schema_too_new"}, {"disk", 7}, {"supported", 5}, {"workspace_dir", "/w"},
                     {"custom_location", false}});
  // Set-up reports success although startup is blocked; the blocked flag and the last step number
  // tell the difference.
  ASSERT_TRUE(app_setup::setup_application(app_, handoff(), options_));
  EXPECT_EQ(steps_.back(), 8);
  EXPECT_TRUE(app_setup::database_open_blocked());
  auto main = shell_.window("main");
  // The main window is hidden and its page replaced, so the app's page is not left running without
  // a workspace behind it.
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_EQ(main->current_url(), "about:blank");
  auto dialogs = shell_.log("message_dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].detail.at("title"), "Update Vesperlyn to open this library");
  EXPECT_NE(dialogs[0].detail.at("message").get<std::string>().find("7"), std::string::npos);
  EXPECT_EQ(dialogs[0].detail.at("ok_label"), "Quit");
  // With custom_location false there is no other folder to offer, so "Quit" is the sole button.
  EXPECT_TRUE(dialogs[0].detail.at("cancel_label").is_null());
  // McpAccess and the menu belong to later steps; finding either would mean that set-up had gone
  // past the block.
  EXPECT_FALSE(app_.state.get<app::McpAccess>());
  EXPECT_TRUE(shell_.log("menu").empty());
}

TEST_F(SetupTest, CustomLocationOffersTheDefaultDirectoryAndRestarts) {
  fail_database(Json{{"kind", "migration_failed"}, {"reason_code", "disk_full"}, {"workspace_dir", "/w"},
                     {"custom_location", true}});
  std::ofstream(data_.path() / "workspace-location.json") << "{}";
  // Queued before the loop starts because the dialog is answered inside it. True stands for the ok
  // button, here the default directory.
  shell_.queue_message_answer(true);
  int code = -1;
  // Set-up runs inside the event loop here, since choosing the default directory has to end that
  // loop and hand back an exit code.
  auto run = shell_.run({}, [&] { return app_setup::setup_application(app_, handoff(), options_); });
  ASSERT_TRUE(run);
  code = *run;
  auto dialog = shell_.log("message_dialog").at(0).detail;
  EXPECT_EQ(dialog.at("ok_label"), "Use Default Data Directory");
  EXPECT_EQ(dialog.at("cancel_label"), "Quit");
  EXPECT_EQ(code, 0);
  // The exit code is 0, as for a plain quit; the wish to restart is carried by this flag alone.
  EXPECT_EQ(app_.after_loop.load(), app::AfterLoop::Restart);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "workspace-location.json"));
  EXPECT_EQ(journal_.sink().events_named("database_open_recovery").size(), 1u);
}

TEST(McpSocket, RefusesLinksAndFoldersOfOthersAndClearsAStaleSocket) {
  vtest::TempDir base;
  // This folder need not exist: its path serves to derive the key in the socket folder's name, so
  // that different data folders get different socket folders.
  const std::filesystem::path data = "/home/someone/.local/share/com.calbrest.vesperlyn";
  const auto dir = base.path() / ("vesperlyn-mcp-" + app_setup::socket_key(data));
  EXPECT_EQ(app_setup::socket_key(data).size(), 20u);
  EXPECT_NE(app_setup::socket_key(data), app_setup::socket_key("/other"));

  // The link leads to a usable folder, so a check that follows links would accept it. The link
  // itself has to be examined.
  std::filesystem::create_directory_symlink(base.path(), dir);
  auto r = app_setup::prepare_socket_path(data, base.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid MCP socket directory");
  std::filesystem::remove(dir);

  // A file in the folder's place is the creation's own failure, not a refused folder.
  std::ofstream(dir) << "not a folder";
  r = app_setup::prepare_socket_path(data, base.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, core::os_error_text(EEXIST));
  std::filesystem::remove(dir);

  // A link to nothing is still a link.
  std::filesystem::create_directory_symlink(base.path() / "gone", dir);
  // mkdir answers EEXIST for a dangling link as it does for the plain file above, so the different
  // text shows that the link was recognised as one.
  r = app_setup::prepare_socket_path(data, base.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid MCP socket directory");
  std::filesystem::remove(dir);

  if (::geteuid() == 0) {  // only root can make a folder that belongs to someone else
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    r = app_setup::prepare_socket_path(data, base.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid MCP socket directory");
    std::filesystem::remove(dir);
  }

  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // The folder is now in order, so the refusal can come from the file alone. An ordinary file in
  // the socket's place is reported, not deleted.
  std::ofstream(dir / "service.sock") << "x";
  r = app_setup::prepare_socket_path(data, base.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid MCP socket file");
  std::filesystem::remove(dir / "service.sock");

  // A stale socket of an earlier run is cleared.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path would be cut short. Folder name and file add 48 characters to the
  // base (1 + 34 + 13), which on Linux, with 108 bytes including the terminator, leaves 59 for the
  // base.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", (dir / "service.sock").c_str());
  // Binding creates the socket file, and closing the descriptor does not remove it, which leaves
  // just what a run that ended without tidying up leaves.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  r = app_setup::prepare_socket_path(data, base.path());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, dir / "service.sock");
  // The returned path is free: the old socket is gone and the new one is left for the caller to
  // bind.
  EXPECT_FALSE(std::filesystem::exists(*r));
}

TEST(McpSocket, MissingParentsAreCreated) {
  vtest::TempDir base;
  const auto root = base.path() / "run" / "user";
  auto r = app_setup::prepare_socket_path("/data", root);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, root / ("vesperlyn-mcp-" + app_setup::socket_key("/data")) / "service.sock");
  struct stat st{};
  ASSERT_EQ(::stat(r->parent_path().c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps the permission and special bits: 040700
  // becomes 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(McpSocket, OurFolderWithGroupOrOtherBitsIsMadePrivate) {
  vtest::TempDir base;
  const auto dir = base.path() / ("vesperlyn-mcp-" + app_setup::socket_key("/data"));
  std::filesystem::create_directory(dir);
  // Clearing the group and other bits would not be enough: 0500 would stay 0500, without the
  // owner's write bit, and 01700 would keep its sticky bit. The mode has to be set to 0700
  // outright.
  for (mode_t mode : {0755, 0770, 0701, 0777, 01700, 0500}) {
    // chmod ignores the umask, so the folder has exactly the listed mode before each call.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto r = app_setup::prepare_socket_path("/data", base.path());
    ASSERT_TRUE(r) << std::oct << mode << ": " << r.error().message;
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mode;
  }
}

}  // namespace
