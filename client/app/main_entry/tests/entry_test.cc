#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "app_setup/mcp_socket.h"
#include "app_setup/setup_steps.h"
#include "app_setup/startup_flags.h"
#include "native_texts/builtin_tables.h"
#include "quarrix_config/config_snapshot.h"
#include "quarrix_config/startup_resolution.h"
#include "runtime_config.h"
#include "testing/ed25519_signer.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"
#include "storage/sqlite.h"
#include "core/journal.h"
#include "diagnostic_bridge/sdk_start.h"
#include "core/json.h"
#include "core/process.h"
#include "recording/device_query.h"
#include "core/paths.h"
#include "main_entry/activation.h"
#include "main_entry/entry.h"
#include "main_entry/instance_lock.h"
#include "shell/headless/headless_shell.h"
#include "startup_window/startup_window.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::filesystem::path app_binary() { return vtest::test_binary_path("vesperlyn_app"); }

struct Env {
  vtest::TempDir home;
  vtest::TempDir runtime;
  Env() { std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all); }
  std::filesystem::path data_dir() const { return home.path() / "com.calbrest.vesperlyn"; }
  std::vector<std::string> vars() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + home.path().string(),
            "XDG_RUNTIME_DIR=" + runtime.path().string()};
  }
  vtest::RunResult run(std::vector<std::string> args) const {
    vtest::RunOptions o;
    o.env = vars();
    o.timeout = 20s;
    auto r = vtest::run(app_binary(), args, o);
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }
};

TEST(Entry, WorkerModesRunBeforeAnyFolderOrLock) {
  Env env;
  {
    auto r = env.run({"--speaker-inference-worker", "extra"});
    // A model root that is not an absolute folder: one failure line, then a clean exit.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"Failure\":\"PathRejected\"}\n");
    EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
  }
  {
    // The device snapshot as one compact line.
    auto r = env.run({"--query-audio-devices", "extra"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    auto snapshot = core::json::parse(r.out.substr(0, r.out.size() - 1));
    ASSERT_TRUE(snapshot) << r.out;
    EXPECT_TRUE(snapshot->is_object());
    EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
  }
  // The capture library beside the program answers; without an audio server it is unavailable.
  auto r = env.run({"--query-system-audio-permission", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unavailable\n");
  EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
}

// The recorder asks for the devices every few seconds: the query modes load the capture library
// alone, never the window, web or tray libraries, which a plain start does load.
TEST(Entry, TheQueryModesLoadNoWindowLibrary) {
  Env env;
  auto loaded = [&](const std::vector<std::string>& args) {
    vtest::RunOptions o;
    o.env = env.vars();
    o.env.push_back("LD_DEBUG=files");
    o.timeout = 20s;
    auto r = vtest::run(app_binary(), args, o);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> names;
    std::istringstream lines(r ? r->err : "");
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("file=");
      if (at == std::string::npos) continue;
      const auto name = line.substr(at + 5, line.find_first_of(" \t", at) - at - 5);
      names.push_back(std::filesystem::path(name).filename().string());
    }
    return names;
  };
  auto window_library = [](const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (n.starts_with("libgtk") || n.starts_with("libgdk") || n.starts_with("libwebkit") ||
          n.starts_with("libjavascriptcore") || n.starts_with("libayatana") || n.starts_with("libvesperlyn_app"))
        return n;
    return std::string();
  };
  for (const char* mode : {"--query-audio-devices", "--query-system-audio-permission"}) {
    const auto names = loaded({mode});
    EXPECT_NE(std::find(names.begin(), names.end(), "libvesperlyn_capture.so"), names.end()) << mode;
    EXPECT_EQ(window_library(names), "") << mode;
  }
  // The check sees what a start loads: without a display, it still loads the window library.
  EXPECT_NE(window_library(loaded({"--query-audio-devices-later"})), "");
}

// The recorder's query children are the application itself, started with the mode as its one
// argument: a test executable beside it runs it, and the application runs itself.
TEST(Entry, TheRecordersQueryChildIsTheApplicationItself) {
  const auto here = core::process::process_exe(::getpid());
  ASSERT_TRUE(here);
  const auto application = vtest::test_binary_path("vesperlyn_app");
  EXPECT_EQ(recording::query_child_program(*here, here->parent_path() / recording::kApplicationExecutableName),
            application);
  EXPECT_EQ(recording::query_child_program(application, application.parent_path() / recording::kApplicationExecutableName),
            application);
}

TEST(Entry, EvaluationModesCheckTheirCommandLine) {
  Env env;
  auto r = env.run({"--evaluation-job"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Usage: vesperlyn_app --evaluation-job <job.json>\n");
  r = env.run({"--evaluation-install", "a.json", "b.json"});
  EXPECT_EQ(r.exit_code, 2);
  r = env.run({"--evaluation-job", "job.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Evaluation failed: ")) << r.err;
}

TEST(Entry, WithoutADisplayItSaysSo) {
  Env env;
  auto r = env.run({"--query-audio-devices-later"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("needs a graphical display"), std::string::npos) << r.err;
}

// A replacement killed before its rename leaves its temporary file. The next start, once it holds
// the lock, removes each one in the folders written beside the lock, and nothing else there.
TEST(Entry, AStartRemovesWhatInterruptedWritesLeftAndNothingElse) {
  Env env;
  const auto data = env.data_dir();
  std::filesystem::create_directories(data / "recording");
  std::filesystem::create_directories(data / "updates");
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::filesystem::path left[] = {
      data / "recording" / ("preferences." + uuid + ".tmp"),
      data / "recording" / ("active." + uuid + ".tmp"),
      data / ("tmp-" + uuid + "-firmware-upgrade-recovery.json"),
      data / ("workspace-location." + uuid + ".tmp"),
      data / "locale.json.tmp",
      data / "updates" / (".update-" + uuid + ".tmp"),
  };
  const std::filesystem::path kept[] = {
      data / "recording" / "preferences.json",
      data / "recording" / "notes.tmp",
      data / "recording" / "preferences.not-a-uuid.tmp",
      data / "tmp-notes.json",
      data / "updates" / "update-state.json",
  };
  for (const auto& f : left) std::ofstream(f) << "{\n  \"cut";
  for (const auto& f : kept) std::ofstream(f) << "{}";
  auto r = env.run({"--query-audio-devices-later"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const auto& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

// An earlier version kept the backend runtime's files in the program's data folder: a start moves
// them into the runtime's own folder beside it, the same identity and nothing else.
TEST(Entry, AStartMovesAnEarlierInstallsRuntimeFilesIntoTheRuntimeFolder) {
  Env env;
  const auto data = env.data_dir();
  const auto runtime = env.home.path() / "ai.Calbrest.com.calbrest.app-vesperlyn-00000000000000000000000000000000";
  std::filesystem::create_directories(data / "crashes" / "raw");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(data / "install-id") << id;
  std::ofstream(data / "quarrix-config-lkg.json") << "{}";
  std::ofstream(data / "crashes" / "raw" / "report.txt") << "earlier";
  auto r = env.run({"--query-audio-devices-later"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::ifstream in(runtime / "install-id");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), id);
  EXPECT_TRUE(std::filesystem::exists(runtime / "quarrix-config-lkg.json"));
  EXPECT_TRUE(std::filesystem::exists(runtime / "crashes" / "raw" / "report.txt"));
  for (const char* name : {"install-id", "quarrix-config-lkg.json", "crashes"})
    EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
}

// The refused start is kept in the start-up attempts log of the journal folder.
std::string startup_attempts(const Env& env) {
  std::ifstream in(env.data_dir() / "runtime-journal" / "startup-attempts.jsonl");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Entry, ASecondInstanceBringsTheFirstForwardAndEndsWithZero) {
  Env env;
  std::filesystem::create_directories(env.data_dir() / "mcp");
  int fd = ::open((env.data_dir() / "mcp" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto socket = main_entry::activation_socket_path(env.data_dir(), env.runtime.path());
  ASSERT_TRUE(socket) << socket.error().message;
  std::atomic<int> activations{0};
  auto server = main_entry::ActivationServer::start(*socket, [&] { ++activations; });
  ASSERT_TRUE(server) << server.error().message;

  auto r = env.run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(startup_attempts(env).find("\"event\":\"startup_already_running\""), std::string::npos) << r.err;
  EXPECT_EQ(activations.load(), 1);
  (*server)->stop();
  ::close(fd);
}

TEST(Entry, ALockFolderThatCannotBeMadeEndsWithOne) {
  Env env;
  std::filesystem::create_directories(env.data_dir());
  std::ofstream(env.data_dir() / "mcp") << "not a folder";
  auto r = env.run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(startup_attempts(env).find("\"event\":\"startup_instance_lock_failed\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Vesperlyn could not acquire the instance lock: "), std::string::npos) << r.err;
}

// The entry in this process over a headless shell, whose log keeps the dialogs it was asked for.
class EntryDialogs : public ::testing::Test {
 protected:
  EntryDialogs() {
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    core::paths::set_app_data_dir_override(data_dir());
    core::paths::set_runtime_dir_override(runtime_.path());
    app_setup::clear_database_open_blocked_for_tests();
    startup_window::reset_for_tests();
  }
  ~EntryDialogs() override {
    core::paths::set_app_data_dir_override(std::nullopt);
    core::paths::set_runtime_dir_override(std::nullopt);
    app_setup::clear_database_open_blocked_for_tests();
    startup_window::reset_for_tests();
  }
  std::filesystem::path data_dir() const { return home_.path() / "com.calbrest.vesperlyn"; }
  int run(const std::function<void(main_entry::EntryOptions&)>& adjust = {}) {
    main_entry::EntryOptions options;
    options.make_shell = [this] {
      shell_ = std::make_shared<shell::HeadlessShell>();
      return shell_;
    };
    options.socket_base = runtime_.path();
    if (adjust) adjust(options);
    return main_entry::run_main({"vesperlyn_app"}, std::move(options));
  }
  std::vector<shell::LogEntry> dialogs() const { return shell_ ? shell_->log("message_dialog") : std::vector<shell::LogEntry>{}; }
  // The data folder gone before the next start. The diagnostic SDK of an earlier start in this
  // process may still write its session's files there (the executable's digest reaches the session
  // from a thread of its own, later on a busy machine), so the removal is tried until it has gone.
  void remove_data_dir() const {
    std::error_code ec;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::filesystem::remove_all(data_dir(), ec);
      if (!ec && !std::filesystem::exists(data_dir(), ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the data folder could not be removed: " << ec.message();
  }

  vtest::TempDir home_;
  vtest::TempDir runtime_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(EntryDialogs, WhatStopsStartUpIsShownInAnErrorDialogBeforeTheProgramEnds) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& data)> arrange;
    std::string text_starts;
  };
  const std::vector<Case> cases{
      {"database file that is not a database",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d);
         std::ofstream(d / "voice.sqlite3") << std::string(8192, 'x');
       },
       "Vesperlyn could not start: file is not a database"},
      {"folder in place of the database file",
       [](const std::filesystem::path& d) { std::filesystem::create_directories(d / "voice.sqlite3"); },
       "Vesperlyn could not start: "},
      {"lock folder that cannot be made",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d);
         std::ofstream(d / "mcp") << "not a folder";
       },
       "Vesperlyn could not acquire the instance lock: "},
      {"file where the socket folder goes",
       [this](const std::filesystem::path& d) {
         std::filesystem::create_directories(d);
         std::ofstream(runtime_.path() / ("vesperlyn-mcp-" + app_setup::socket_key(d))) << "not a folder";
       },
       "Vesperlyn could not start: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_data_dir();
    shell_.reset();
    app_setup::clear_database_open_blocked_for_tests();
    c.arrange(data_dir());
    EXPECT_EQ(run(), 1);
    auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].detail.at("kind"), "error");
    EXPECT_EQ(shown[0].detail.at("title"), "Vesperlyn");
    EXPECT_TRUE(shown[0].detail.at("message").get<std::string>().starts_with(c.text_starts))
        << shown[0].detail.at("message");
    for (const auto& w : shell_->windows()) EXPECT_FALSE(w->is_visible().value_or(true)) << w->label();
  }
}

// A set-up that fails once it holds the instance lock closes the lock file: while its reason is
// still shown, a new start can take the lock instead of being sent to this one.
TEST_F(EntryDialogs, ASetupThatFailsClosesTheInstanceLockWhileItsReasonIsShown) {
  std::optional<main_entry::LockAttempt::Outcome> while_shown;
  const int code = run([&](main_entry::EntryOptions& options) {
    options.setup_steps = [&](app::App&) {
      app_setup::SetupSteps steps;
      steps.create_recording_service = [&]() -> core::Status {
        // Runs on the main thread once set-up has returned, before the dialog's answer arrives.
        shell_->post_main([&] { while_shown = main_entry::acquire_instance_lock(data_dir(), core::real_clock(), 1).outcome; });
        return core::fail("no recording service");
      };
      return steps;
    };
  });
  EXPECT_EQ(code, 1);
  const auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].detail.at("message"), "Vesperlyn could not start: no recording service");
  ASSERT_TRUE(while_shown);
  EXPECT_EQ(*while_shown, main_entry::LockAttempt::Outcome::Acquired);
}

// A start that ends early leaves the diagnostic SDK's session open, its events written, for the
// next start to find; only a start that ran winds the SDK down.
TEST_F(EntryDialogs, AStartThatEndsEarlyFlushesTheDiagnosticSdkWithoutEndingItsSession) {
  const int code = run([&](main_entry::EntryOptions& options) {
    options.setup_steps = [&](app::App& a) {
      app_setup::SetupSteps steps = app_setup::built_setup_steps(a);
      steps.create_recording_service = []() -> core::Status { return core::fail("no recording service"); };
      return steps;
    };
  });
  EXPECT_EQ(code, 1);
  const auto sdk = diagnostic_bridge::application_sdk().get();
  ASSERT_TRUE(sdk);
  const core::json::Value health = sdk->health();
  EXPECT_EQ(health["session_active"], true) << health.dump();
  EXPECT_EQ(health["events_queue_full"], 0) << health.dump();
  diagnostic_bridge::application_sdk().shutdown(std::chrono::seconds(10));
}

// Root writes through any mode bits, so as root this case runs again without the capabilities
// that let it, where the folder's mode holds.
TEST_F(EntryDialogs, AReadOnlyDataFolderIsShownInAnErrorDialog) {
  if (vtest::overrides_file_modes()) {
    auto r = vtest::rerun_honouring_file_modes(std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message;
    if (!r->ran) GTEST_SKIP() << "root cannot drop the capabilities that override file modes here: " << r->result.err;
    if (r->result.out.find("SKIPPED") != std::string::npos) GTEST_SKIP() << r->result.out;
    EXPECT_EQ(r->result.exit_code, 0) << r->result.out << r->result.err;
    EXPECT_NE(r->result.out.find("[  PASSED  ] 1 test"), std::string::npos) << r->result.out;
    return;
  }
  std::filesystem::create_directories(data_dir());
  std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (access(data_dir().c_str(), W_OK) == 0) GTEST_SKIP() << "this user writes through mode bits";
  EXPECT_EQ(run(), 1);
  std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].detail.at("kind"), "error");
  EXPECT_TRUE(shown[0].detail.at("message").get<std::string>().starts_with("Vesperlyn could not"))
      << shown[0].detail.at("message");
  for (const auto& w : shell_->windows()) EXPECT_FALSE(w->is_visible().value_or(true)) << w->label();
}

TEST_F(EntryDialogs, ADatabaseTooNewStillGetsItsOwnDialog) {
  std::filesystem::create_directories(data_dir());
  {
    auto c = storage::Connection::open((data_dir() / "voice.sqlite3").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA user_version = 9"));
  }
  EXPECT_EQ(run(), 1);  // the user quits from the recovery dialog
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].detail.at("title"), "Update Vesperlyn to open this library");
}

TEST(InstanceLock, TriesTenTimesThenReportsHeld) {
  vtest::TempDir dir;
  core::ManualClock clock;
  auto first = main_entry::acquire_instance_lock(dir.path(), clock);
  ASSERT_EQ(first.outcome, main_entry::LockAttempt::Outcome::Acquired);
  const auto start = clock.mono_now();
  auto second = main_entry::acquire_instance_lock(dir.path(), clock);
  EXPECT_EQ(second.outcome, main_entry::LockAttempt::Outcome::Held);
  EXPECT_EQ(second.attempts, 10);
  EXPECT_EQ(clock.mono_now() - start, 9 * 150ms);
  first.file.reset();
  auto third = main_entry::acquire_instance_lock(dir.path(), clock);
  EXPECT_EQ(third.outcome, main_entry::LockAttempt::Outcome::Acquired);
  EXPECT_EQ(third.attempts, 1);
}

// The telemetry switch of the signed snapshot the entry waits for reaches the analytics that set-up
// starts: a snapshot that switches telemetry off leaves product analytics off, though the built-in
// configuration's flag says on; one that leaves it on lets the policy allow it.
TEST_F(EntryDialogs, TheSnapshotsTelemetrySwitchIsTheOneAnalyticsStartsWith) {
  auto builtin = calbrest_desktop_runtime::RuntimeConfig::from_quarrix_client_json(
      native_texts::builtin_backend_client_config_text(), "0.2.1", {core::paths::kBundleIdentifier});
  ASSERT_TRUE(builtin) << builtin.error().message;
  ASSERT_TRUE(builtin->telemetry_enabled) << "the case needs a built-in flag that says on";

  const vtest::TestCa ca;
  vtest::Ed25519Signer signer;
  vtest::LoopbackServer server{ca};
  for (const bool telemetry : {false, true}) {
    SCOPED_TRACE(telemetry ? "telemetry on" : "telemetry off");
    remove_data_dir();
    shell_.reset();
    quarrix_config::Snapshot snapshot;
    snapshot.revision = 3;
    snapshot.etag = "e3";
    snapshot.expires_at = "2099-01-01T00:00:00Z";
    snapshot.values[quarrix_config::kTelemetryEnabledKey] = telemetry;
    snapshot.signature = signer.sign_base64(quarrix_config::signed_message(snapshot));
    server.reply("GET", "/api/client/apps/" + builtin->app_id + "/config/snapshot",
                 {.status = 200, .body = snapshot.to_json()});
    const size_t requests_before = server.requests().size();
    const size_t resolved_before = journal_.sink().events_named("resolved").size();

    analytics::ScopedInstance no_analytics_yet(nullptr);
    std::optional<shell::CallOutcome> status;
    const int code = run([&](main_entry::EntryOptions& options) {
      options.snapshot_request = [&](const calbrest_desktop_runtime::RuntimeConfig& runtime) {
        quarrix_config::ResolveConfig request = quarrix_config::startup_resolve_config(runtime);
        request.base_url = server.url("");
        request.public_key_pem = signer.public_pem();
        request.ca_file = ca.ca_file();
        return request;
      };
      // Only the analytics step runs; the others are left out as in a build without them.
      options.setup_steps = [](app::App& app) {
        app_setup::SetupSteps steps;
        steps.initialize_analytics = app_setup::built_setup_steps(app).initialize_analytics;
        return steps;
      };
      // Posted before set-up, so they run once it is done: the page asks for the analytics status.
      options.windows_made = [&] {
        shell_->post_main([&] {
          auto call = shell_->invoke("main", "voice_analytics_status");
          shell_->post_main([&, call] {
            status = call->outcome();
            shell_->quit(0);
          });
        });
      };
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(server.requests().size(), requests_before + 1);
    const auto resolved = journal_.sink().events_named("resolved");
    ASSERT_EQ(resolved.size(), resolved_before + 1);
    EXPECT_EQ(resolved.back().fields["source"], "remote");
    EXPECT_EQ(resolved.back().fields["telemetry_enabled"], telemetry);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->ok) << status->value.dump();
    // An analytics that never started answers "not allowed" too; only the started one says allowed.
    EXPECT_EQ(status->value["policy_allowed"], telemetry) << status->value.dump();
    // A fresh data folder holds no consent record: collection starts on exactly when the policy
    // allows it, and only then is the record written.
    EXPECT_EQ(status->value["enabled"], telemetry) << status->value.dump();
    EXPECT_EQ(status->value["needs_attention"], false) << status->value.dump();
    EXPECT_EQ(std::filesystem::exists(data_dir() / "analytics-consent.json"), telemetry);
  }
}

}  // namespace
