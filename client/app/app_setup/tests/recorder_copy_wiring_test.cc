// The recorder service as the program starts it, over an open workspace and the simulated recorder:
// a published copy that a workspace recording holds makes a deletion item verified, and the
// published snapshot carries the recorder view's projection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "../../external_recorder/transport/tests/fake_bridge_support.h"
#include "app_runtime/app.h"
#include "app_setup/external_recorder_services.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/diagnostics/journal.h"
#include "external_recorder/diagnostics/tests/journal_support.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/recorder_service.h"
#include "shell/headless/headless_shell.h"
#include "testing/display_test.h"
#include "testing/login_manager.h"
#include "testing/model_storage_root.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "app_setup/router_wiring.h"
#include "recorder_data_root.h"

namespace {

namespace tr = external_recorder::transport;
using core::json::Value;
using namespace std::chrono_literals;

class RecorderCopyWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    std::vector<int16_t> tone(32'000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 64) * 256 - 8'192);
    const std::string wav = core::pcm16_wav_bytes(16'000, 1, tone);
    setup.folders = {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}, {"REC003.wav", 2, wav.size(), wav}}}};
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    bridge_->candidates = {{"AA:01", "KVB-100", -70}};
    tr::install_bridge_wire(bridge_);
    (void)vtest::model_storage_root();  // where the recorder's journal goes
    // The system the program runs on: a login manager of our own on the system bus.
    auto login = vtest::LoginManagerBus::start(data_.path() / "system-bus");
    ASSERT_TRUE(login) << login.error().message;
    login_ = std::move(*login);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", login_->address.c_str(), 1);
    app_ = std::make_unique<app::App>(shell_, data_.path());
    auto opened = workspace::Workspace::open(data_.path() / "workspace");
    ASSERT_TRUE(opened);
    state_ = workspace::router::manage_workspace(*app_, std::move(*opened));
    library_ = vtest::fresh_recorder_library();
    ASSERT_TRUE(app_setup::start_recorder_service(*app_));
    controller_ = app_->state.get<external_recorder::RecorderController>();
    ASSERT_TRUE(controller_);
    document_ = app_->state.get<external_recorder::batches::ManagementDocument>();
    ASSERT_TRUE(document_);
    for (int i = 0; i < 500 && !document_->peek([](const Value& d) { return d; }); ++i) std::this_thread::sleep_for(10ms);
    connect();
  }
  void TearDown() override {
    controller_.reset();
    document_.reset();
    if (app_) app_->tasks.shutdown();
    app_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  Value live() { return controller_->service()->live_state_copy(); }
  // The service's start-up recovery pass and the heartbeat's link checks hold the recorder's slot
  // for a moment, and a person asking then is told to wait: the test asks again as they would.
  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    auto answer = app_setup::run_recorder_command(*app_, action, body);
    for (int i = 0; i < 1'000 && !answer && answer.error().message == external_recorder::kSlotBusyText; ++i) {
      std::this_thread::sleep_for(10ms);
      answer = app_setup::run_recorder_command(*app_, action, body);
    }
    return answer;
  }
  void connect() {
    auto scanning = act("scan/start");
    ASSERT_TRUE(scanning) << scanning.error().message;
    for (int i = 0; i < 12'000 && live()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
    auto connected = act("connect", Value{{"device_id", "AA:01"}});
    ASSERT_TRUE(connected) << connected.error().message;
    // The connection runs in the background; its outcome arrives in the published state.
    for (int i = 0; i < 1000 && live()["phase"] != "ready" && !live()["error"].is_string(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(live()["phase"], "ready") << live().dump();
    for (int i = 0; i < 12'000 && listed("REC002.wav").is_null(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(listed("REC002.wav").is_null()) << live().dump();
  }
  Value listed(const std::string& name) {
    const Value files = live()["files"];
    for (const auto& f : files)
      if (f["name"] == name) return f;
    return nullptr;
  }

  // The recorder's bytes of `name` received and published into the program's library, recorded
  // under the file's key, and held by a workspace recording in its own uploads folder.
  void keep_copy_in_workspace(const std::string& name, uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(vtest::RecorderSimulator::content_byte(i));
    const auto library = external_recorder::files::prepare_recorder_library(library_.parent_path());
    ASSERT_TRUE(library) << library.error().message;
    auto job = external_recorder::files::create_receive_job_for_library(data_.path(), name, "job-" + name, *library);
    ASSERT_TRUE(job);
    ASSERT_TRUE(external_recorder::files::write_received_chunk(**job, bytes));
    ASSERT_TRUE(external_recorder::files::flush_received_audio(**job));
    ASSERT_TRUE(external_recorder::files::set_provenance(**job, Value{{"device_id", "AA:01"}}));
    auto outcome = external_recorder::files::publish_received_audio(**job, false);
    ASSERT_TRUE(outcome) << outcome.error().message;
    Value copy = outcome->audio_receipt;
    const std::string sha = core::sha256_hex(bytes);
    copy["source_copy"] = Value{{"sha256", sha}, {"size_bytes", size}};
    const auto file = tr::read_device_file(listed(name));
    ASSERT_TRUE(file) << listed(name).dump();
    const auto found_key = external_recorder::batches::recorder_source_key("AA:01", *file);
    ASSERT_TRUE(found_key) << listed(name).dump();
    const std::string key = *found_key;
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["copies"][key] = copy;
      return Value();
    }));
    const std::string memo_id = core::new_uuid_v4();
    const std::filesystem::path folder = state_->data_dir() / workspace::kUploadsFolderName / memo_id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(storage::save_memo(guard->connection(), Value{{"id", memo_id},
                                                              {"title", "REC001"},
                                                              {"status", "ready"},
                                                              {"source_path", (folder / name).string()},
                                                              {"recorder_device_id", "AA:01"},
                                                              {"recorder_source_identity", key},
                                                              {"recorder_source_sha256", sha}}));
  }

  vtest::ScopedDataDir data_;
  std::filesystem::path library_;  // the library the service fixes at its start
  std::optional<vtest::LoginManagerBus> login_;
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<workspace::WorkspaceState> state_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::shared_ptr<external_recorder::RecorderController> controller_;
  std::shared_ptr<external_recorder::batches::ManagementDocument> document_;
};

// The lines of one event in the process's recorder journal (below the model storage root).
size_t journal_lines(std::string_view event) {
  namespace rd = external_recorder::diagnostics;
  EXPECT_TRUE(rd::flush_journal());
  const auto n = rd::test::process_journal_event_count(event);
  if (!n) ADD_FAILURE() << "the recorder journal has no folder: " << rd::journal_status().dump();
  return n.value_or(0);
}

size_t request_results() { return journal_lines("request_result"); }

// The tray's Disconnect: while a quit is decided it is refused and leaves no trace; otherwise the
// recorder disconnects and the journal keeps the outcome. A second press finds nothing to
// disconnect and answers so, for the tray to say it.
TEST_F(RecorderCopyWiring, TheTraysDisconnectIsRefusedDuringAQuitAndOtherwiseJournalsItsResult) {
  const size_t before = request_results();
  diagnostic_startup::quit_state().quit_in_progress.store(true);
  app_setup::run_tray_disconnect(*app_);
  EXPECT_EQ(live()["phase"], "ready");
  EXPECT_EQ(request_results(), before);
  diagnostic_startup::quit_state().quit_in_progress.store(false);
  EXPECT_TRUE(app_setup::run_tray_disconnect(*app_));
  EXPECT_NE(live()["phase"], "ready") << live().dump();
  EXPECT_EQ(request_results(), before + 1);
  EXPECT_FALSE(app_setup::run_tray_disconnect(*app_)) << live().dump();
}

// The wait for the recorder's network journals its retries at most once every 5 s per session,
// across waits too.
TEST_F(RecorderCopyWiring, TheNetworkWaitIsJournaledAtMostEveryFiveSecondsPerSession) {
  const size_t before = journal_lines("wifi_network_wait");
  const std::string session = core::new_uuid_v4();
  for (int attempt = 0; attempt < 3; ++attempt)
    controller_->service()->journal_event(
        "wifi_network_wait", Value{{"error", "connection timed out"}, {"ok", false}, {"session_id", session}});
  EXPECT_EQ(journal_lines("wifi_network_wait"), before + 1);
}

TEST_F(RecorderCopyWiring, AVerifiedCopyMakesTheDeletionItemVerified) {
  keep_copy_in_workspace("REC001.wav", 3000);
  const Value ids = Value::array({listed("REC001.wav")["id"], listed("REC002.wav")["id"]});
  auto prepared = act("deletion/prepare", Value{{"file_ids", ids}, {"session_id", live()["session_id"]}});
  ASSERT_TRUE(prepared) << prepared.error().message;
  const Value plan = live()["deletion_plan"];
  ASSERT_TRUE(plan.is_object());
  ASSERT_EQ(plan["items"].size(), 2u);
  EXPECT_EQ(plan["items"][0]["verified_copy"], true) << plan["items"][0]["reason"];
  EXPECT_EQ(plan["items"][0]["reason"], "A complete recorder archive and live workspace audio were verified");
  EXPECT_EQ(plan["items"][1]["verified_copy"], false) << "REC002 was never copied";
  // Only the verified file: no acknowledgement needed.
  auto confirmed = act("deletion/confirm", Value{{"plan_id", plan["id"]},
                                                 {"session_id", live()["session_id"]},
                                                 {"file_ids", Value::array({ids[0]})}});
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC001.wav"});
}

// The simulator's pattern bytes decode as no audio at all: the program's download refuses them
// and keeps nothing of them in its library.
TEST_F(RecorderCopyWiring, TheProgramsDownloadDecodesTheFileAndRefusesBytesThatAreNotAudio) {
  auto started = act("download/start", Value{{"request_id", core::new_uuid_v4()},
                                             {"session_id", live()["session_id"]},
                                             {"file_id", listed("REC001.wav")["id"]}});
  ASSERT_TRUE(started) << started.error().message;
  for (int i = 0; i < 2'000 && live()["job"]["phase"] != "failed" && live()["job"]["phase"] != "saved"; ++i)
    std::this_thread::sleep_for(5ms);
  const Value job = live()["job"];
  ASSERT_EQ(job["phase"], "failed") << job.dump();
  EXPECT_EQ(job["failure_scope"], "file");
  EXPECT_TRUE(job["error"].get<std::string>().starts_with("Recording audio validation failed (")) << job.dump();
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(library_, ec))
    EXPECT_NE(entry.path().filename(), "REC001.wav") << entry.path();
}

// The program's download keeps the computer awake with an inhibitor of its own, named for the
// download and let go when the download ends; one it cannot have fails the download before the
// recorder is asked anything.
TEST_F(RecorderCopyWiring, TheProgramsDownloadHoldsAnInhibitorNamedForItAndOneItCannotHaveFailsIt) {
  auto download = [&] {
    auto started = act("download/start", Value{{"request_id", core::new_uuid_v4()},
                                               {"session_id", live()["session_id"]},
                                               {"file_id", listed("REC001.wav")["id"]}});
    EXPECT_TRUE(started) << started.error().message;
    for (int i = 0; i < 2'000 && (controller_->service()->operation_running() ||
                                  (live()["job"]["phase"] != "failed" && live()["job"]["phase"] != "saved"));
         ++i)
      std::this_thread::sleep_for(5ms);
    return live()["job"];
  };
  vtest::StandInLoginManager& login = *login_->manager;
  const Value transferred = download();
  // The file came over whole: only its decoding refused it.
  EXPECT_TRUE(transferred["error"].get<std::string>().starts_with("Recording audio validation failed ("))
      << transferred.dump();
  using Inhibit = vtest::StandInLoginManager::Inhibit;
  EXPECT_EQ(login.calls(), (std::vector<Inhibit>{{"sleep:idle", "Vesperlyn", "Vesperlyn recorder download", "block"}}));
  EXPECT_EQ(login.inhibits(), 1);
  EXPECT_FALSE(login.inhibitor_held(1)) << "the download's inhibitor outlived it";

  std::optional<core::process::Child> plain_bus;
  const struct {
    const char* situation;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"the login manager refuses",
       [&] { login.refuse_with("org.freedesktop.DBus.Error.AccessDenied"); },
       "Could not prevent idle sleep during download (9)"},
      {"no login manager on the system bus",
       [&] {
         const auto socket = data_.path() / "plain-bus";
         auto bus = vtest::start_session_bus(socket);
         ASSERT_TRUE(bus) << bus.error().message;
         plain_bus = std::move(*bus);
         setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
       },
       "Could not prevent idle sleep during download (2)"},
      {"no system bus",
       [&] { setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (data_.path() / "no-bus").string()).c_str(), 1); },
       "Could not prepare the download sleep assertion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    c.arrange();
    const std::vector<std::string> written = recorder_->written();
    const Value job = download();
    EXPECT_EQ(job["phase"], "failed");
    EXPECT_EQ(job["error"], c.error);
    EXPECT_EQ(recorder_->written(), written) << "the recorder was asked something";
    EXPECT_EQ(live()["phase"], "ready");
  }
  EXPECT_EQ(login.inhibits(), 1);
}

// The library is fixed when the service starts: one moved away, with a link or a new folder in
// its place, receives nothing and is not revealed.
TEST_F(RecorderCopyWiring, AReplacedLibraryReceivesNothingUntilTheNextStart) {
  namespace fs = std::filesystem;
  const fs::path library = library_;
  const fs::path elsewhere = data_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(library, data_.path() / "moved-library");
  const struct {
    const char* replacement;
    std::function<void()> make;
  } cases[] = {
      {"link", [&] { fs::create_directory_symlink(elsewhere, library); }},
      {"new folder", [&] { fs::create_directory(library); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    fs::remove(library);
    c.make();
    auto started = act("download/start", Value{{"request_id", core::new_uuid_v4()},
                                               {"session_id", live()["session_id"]},
                                               {"file_id", listed("REC001.wav")["id"]}});
    ASSERT_FALSE(started);
    if (c.replacement == std::string_view("new folder")) {
      EXPECT_EQ(started.error().message, external_recorder::files::kLibraryChangedText);
    }
    EXPECT_FALSE(act("destination/reveal"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_empty(library));
  }
}

// A batch cancelled while its import waits for the workspace's writes: the import sees the
// batch's own flag, so nothing is copied into the workspace and no recording is made.
TEST_F(RecorderCopyWiring, ABatchCancelledAsItsImportBeginsMakesNoRecording) {
  auto memos = [&] {
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    EXPECT_TRUE(guard);
    return guard ? guard->connection().query_int64("SELECT COUNT(*) FROM memo_meta").value_or(-1) : -1;
  };
  app_setup::install_recorder_import_hooks();  // as the program's start installs them
  const int64_t before = memos();
  // A trash move in progress: the batch's import waits for it to end.
  std::optional<workspace::DeletionLock::Hold> trash_move = state_->deletion_lock().lock_shared();
  auto started = act("batch/start", Value{{"request_id", core::new_uuid_v4()},
                                          {"session_id", live()["session_id"]},
                                          {"file_ids", Value::array({listed("REC003.wav")["id"]})}});
  ASSERT_TRUE(started) << started.error().message;
  auto item = [&] {
    const Value batches = document_->cached_copy()["batches"];
    return batches.is_array() && batches.size() == 1 ? batches[0]["items"][0] : Value();
  };
  for (int i = 0; i < 12'000 && item()["import_status"] != "running" && item()["import_status"] != "failed"; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(item()["import_status"], "running") << document_->cached_copy().dump();
  const Value batch_id = document_->cached_copy()["batches"][0]["id"];
  auto cancelled = act("batch/cancel", Value{{"batch_id", batch_id}});
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  trash_move.reset();
  for (int i = 0; i < 12'000 && (controller_->service()->operation_running() || item()["import_status"] == "running"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(item()["import_status"], "pending") << item().dump();
  EXPECT_EQ(item()["import_error"], "canceled") << item().dump();
  EXPECT_EQ(memos(), before);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(state_->data_dir() / workspace::kUploadsFolderName / item()["memo_id"].get<std::string>(), ec) || ec)
      << "a copy was left in the workspace";
}

TEST_F(RecorderCopyWiring, ATargetFolderThatIsGoneIsRefusedAsTheWorkspaceGone) {
  auto set = act("preferences/set", Value{{"folder_id", core::new_uuid_v4()}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, external_recorder::batches::kTargetFolderGoneText);
}

TEST_F(RecorderCopyWiring, ThePublishedSnapshotCarriesTheRecorderViewProjection) {
  const Value snapshot = controller_->service()->state_snapshot();
  EXPECT_EQ(snapshot["managed_storage"], true);
  EXPECT_EQ(snapshot["capabilities"]["capture_delete_concurrent"], false);
  EXPECT_EQ(snapshot["destination"], library_.string());
  EXPECT_TRUE(snapshot["reconstruction_conversations"].is_array()) << "the workspace rows were read";
  EXPECT_TRUE(snapshot["sync_records"].is_array());
}

}  // namespace
