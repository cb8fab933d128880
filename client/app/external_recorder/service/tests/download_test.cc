// A manual download as the front end starts it: the controller's link to the simulated recorder,
// the request table, the transfer into the library and the import into a real workspace.
#include "external_recorder/service/download_requests.h"
#include "../../batches/tests/recorder_import_services.h"
#include "../../batches/tests/recorder_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>
#include <thread>

#include "../../transport/tests/fake_bridge_support.h"
#include "connect_outcome.h"
#include "core/digest.h"
#include "testing/recorder_hotspot.h"
#include "diagnostic_startup/quit_decision.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "external_recorder/diagnostics/journal.h"
#include "external_recorder/diagnostics/journal_fields.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/service/memo_original.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/copies/receive_results.h"
#include "external_recorder/copies/verified_copies.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "firmware_upgrade/device_view.h"
#include "workspace/imports/recorder_import.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"
#include "workspace/imports/tests/import_fixture.h"

namespace external_recorder::service {
namespace {

namespace tr = external_recorder::transport;
using core::json::Value;
using namespace std::chrono_literals;

constexpr const char* kRequestId = "6c1f2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";

TEST(DownloadRequestTable, RepeatsAnswerAndTheLimitRefusesANewIdentifierWithoutForgettingOne) {
  DownloadRequestTable table;
  using Seen = DownloadRequestTable::Seen;
  EXPECT_EQ(table.look_up("r0", "s", "f0"), Seen::New);
  table.record("r0", "s", "f0");
  EXPECT_EQ(table.look_up("r0", "s", "f0"), Seen::Repeat);
  EXPECT_EQ(table.look_up("r0", "s", "other"), Seen::OtherSelection);
  EXPECT_EQ(table.look_up("r0", "other", "f0"), Seen::OtherSelection);
  for (size_t i = 1; i < kDownloadRequestLimit; ++i) table.record("r" + std::to_string(i), "s", "f");
  EXPECT_EQ(table.size(), kDownloadRequestLimit);
  EXPECT_EQ(table.look_up("r1025", "s", "f"), Seen::Full);
  EXPECT_EQ(table.look_up("r0", "s", "f0"), Seen::Repeat);
  EXPECT_EQ(table.look_up("r1", "s", "f"), Seen::Repeat);
  EXPECT_EQ(table.look_up("r1", "s", "other"), Seen::OtherSelection);
}

TEST(FindFileEntry, TheFirstObjectWithThatTextId) {
  const Value files = Value::array({Value(5), Value{{"id", 7}}, Value{{"id", "a"}, {"n", 1}}, Value{{"id", "a"}, {"n", 2}}});
  EXPECT_EQ((*find_file_entry("a", files))["n"], 1);
  EXPECT_FALSE(find_file_entry("b", files));
  EXPECT_FALSE(find_file_entry("a", Value::array()));
  EXPECT_FALSE(find_file_entry("a", Value::object()));
}

class DownloadTest : public import_test::ImportFixture {
 protected:
  void tweak(workspace::ImportServices& s) override { recorder_test::accept_simulated_recordings(s); }

  void SetUp() override {
    ImportFixture::SetUp();
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    setup.folders = simulated_folders();
    setup.binding_key = binding_key_;
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    bridge_->candidates = {{"AA:01", "KVB-100", -70}};
    tr::install_bridge_wire(bridge_);
    RecorderServicePorts ports;
    diagnostics::JournalSettings journal_settings;
    journal_settings.directory = dir_.path() / "journal";
    journal_settings.app_id = "test";
    real_journal_ = std::make_unique<diagnostics::RecorderJournal>(std::move(journal_settings));
    ports.journal_event = [this](std::string_view event, Value fields) {
      real_journal_->append(event, fields);
      std::lock_guard lock(journal_mu_);
      journal_.emplace_back(std::string(event), diagnostics::sanitize_fields(fields));
    };
    ports.emit = [this](std::string_view event, const Value& payload) {
      if (event != "recorder-state" || !payload.contains("job") || !payload["job"].is_object()) return;
      {
        std::lock_guard lock(journal_mu_);
        published_jobs_.push_back(payload["job"]);
      }
      if (on_job_published) on_job_published(payload["job"]);
    };
    ports.hold_download_sleep = [this]() -> core::Result<pinned::SleepHold> {
      return hold_download_sleep ? hold_download_sleep() : pinned::SleepHold();
    };
    service_ = RecorderService::create(std::move(ports));
    auto* writer = &ws().writer();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    controller_ = std::make_unique<RecorderController>(service_, clock_);
    BatchWiring wiring;
    wiring.document = document_;
    wiring.receive_root = dir_.path() / "data";
    // As the program's start prepares it and records it.
    const Value library = files::prepare_recorder_library(dir_.path()).value();
    wiring.validate_audio = recorder_test::accept_simulated_audio;
    wiring.creation.open_library = [library] {
      return batches::RecorderLibrary{library["path"].get<std::string>(), library};
    };
    wiring.run.import_recording = [this](std::string_view memo_id, const std::filesystem::path& path,
                                         const Value& metadata, const std::atomic<uint32_t>&) -> core::Result<Value> {
      const std::atomic<uint32_t> no_cancel{0};
      ++imports_;
      return workspace::import_recorder_file(ctx(), memo_id, path, metadata, no_cancel);
    };
    wiring.spawn = [](std::function<void()> task) { std::thread(std::move(task)).join(); };
    wiring.find_verified_local_copy = [this](const std::string& key, const Value& copy) {
      return copies::find_verified_local_copy({ws().read_pool(), ws().writer()}, ws().data_dir(), key, copy);
    };
    adjust(wiring);
    controller_->attach_batches(std::move(wiring));
  }
  virtual void adjust(BatchWiring&) {}
  virtual std::vector<vtest::SimulatedFolder> simulated_folders() {
    return {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}}}};
  }
  void TearDown() override {
    controller_.reset();
    document_.reset();
    real_journal_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
    ImportFixture::TearDown();
  }

  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return test::connect_outcome(*service_, clock_, action, controller_->handle(action, body));
  }
  static std::string error_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }
  void connect() {
    ASSERT_TRUE(act("scan/start"));
    for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
    auto connected = act("connect", Value{{"device_id", "AA:01"}});
    if (binding_key_) {
      ASSERT_EQ(service_->live_state_copy()["phase"], "auth_required");
      connected = act("authenticate", Value{{"key", *binding_key_}});
    }
    ASSERT_TRUE(connected) << connected.error().message;
  }
  std::string file_id(const std::string& name) {
    const Value files = service_->live_state_copy()["files"];
    for (const auto& f : files)
      if (f["name"] == name) return f["id"];
    return {};
  }
  Value body(const std::string& name, const char* request_id = kRequestId) {
    return Value{{"request_id", request_id},
                 {"session_id", service_->live_state_copy()["session_id"]},
                 {"file_id", file_id(name)}};
  }
  bool wait_for_job_end() {
    for (int i = 0; i < 2'000; ++i) {
      if (!service_->operation_running()) {
        const Value phase = service_->live_state_copy()["job"]["phase"];
        if (phase == "saved" || phase == "failed" || phase == "canceled") return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  Value downloaded_entry(const std::string& name) {
    const Value files = service_->live_state_copy()["files"];
    for (const auto& f : files)
      if (f["name"] == name) return f;
    return Value();
  }
  std::vector<Value> lines_of(std::string_view event) {
    std::lock_guard lock(journal_mu_);
    std::vector<Value> out;
    for (const auto& [e, f] : journal_)
      if (e == event) out.push_back(f);
    return out;
  }

  std::optional<std::string> binding_key_;
  std::unique_ptr<diagnostics::RecorderJournal> real_journal_;
  tr::test::FastClock clock_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::shared_ptr<RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<RecorderController> controller_;
  std::atomic<int> imports_{0};
  std::mutex journal_mu_;
  std::vector<std::pair<std::string, Value>> journal_;  // guarded by journal_mu_
  std::vector<Value> published_jobs_;                   // guarded by journal_mu_
  // Sees each published job on the publishing thread (set before the download starts).
  std::function<void(const Value& job)> on_job_published;
  // The service's idle-sleep hold (set before the download starts); unset: always granted.
  std::function<core::Result<pinned::SleepHold>()> hold_download_sleep;
  // Once the job's receive folder exists, leaves a file there that is not the job's own: the
  // final clean-up of the receive job cannot remove that folder then.
  void leave_a_stranger_in_the_receive_folder() {
    on_job_published = [this](const Value& job) {
      if (stranger_left_ || !job["id"].is_string()) return;
      std::error_code ec;
      const std::filesystem::path folder = dir_.path() / files::kRecorderLibraryName;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(files::kTemporaryFolderPrefix)) {
          std::ofstream(entry.path() / "stranger") << "not the job's";
          stranger_left_ = true;
        }
    };
  }
  bool stranger_left_ = false;
  std::filesystem::path receipts_folder() const { return dir_.path() / "data" / "recorder-demo" / "jobs"; }
  size_t receipts_left() const {
    size_t receipts = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(receipts_folder(), ec))
      receipts += entry.path().extension() == ".json";
    return receipts;
  }
};

TEST_F(DownloadTest, ADownloadEndsAsAMemoAndTheSameRequestAgainStartsNothing) {
  connect();
  const Value request = body("REC002.wav");
  ASSERT_EQ(error_of(act("download/start", request)), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  EXPECT_EQ(job["request_id"], kRequestId);
  EXPECT_EQ(job["received_bytes"], 5'000);
  EXPECT_TRUE(job["memo_id"].is_string());
  auto memo = stored_memo(job["memo_id"].get<std::string>());
  ASSERT_TRUE(memo);
  EXPECT_EQ((*memo)["recorder_device_id"], "AA:01");
  EXPECT_EQ(imports_.load(), 1);
  auto results = lines_of("transfer_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["phase"], "saved");
  EXPECT_FALSE(results[0].dump().find("REC002") != std::string::npos);  // no file name in the journal

  // The same body again: success, nothing new.
  const size_t writes = recorder_->written().size();
  EXPECT_EQ(error_of(act("download/start", request)), "ok");
  EXPECT_EQ(recorder_->written().size(), writes);
  EXPECT_EQ(imports_.load(), 1);
  EXPECT_EQ(lines_of("transfer_result").size(), 1u);
  // The same identifier for another file is refused.
  EXPECT_EQ(error_of(act("download/start", body("REC001.wav"))), kRequestReusedText);
}

TEST_F(DownloadTest, TheLiveJobShowsTheBytesWhileTheFileIsStillDownloading) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_EQ(service_->live_state_copy()["job"]["phase"], "saved");
  std::lock_guard lock(journal_mu_);
  bool total_while_downloading = false, all_while_downloading = false;
  for (const Value& job : published_jobs_) {
    if (job["phase"] != "downloading") continue;
    if (job["total_bytes"] == 5'000) total_while_downloading = true;
    if (job["received_bytes"] == 5'000) all_while_downloading = true;
  }
  EXPECT_TRUE(total_while_downloading);
  EXPECT_TRUE(all_while_downloading) << "the received bytes reached the page only after the transfer";
}

// The firmware upgrade's view reads the operation slot: a saved job left in the live state
// holds the recorder no longer.
TEST_F(DownloadTest, AFinishedDownloadLeavesTheRecorderFreeForAFirmwareUpgrade) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_EQ(service_->live_state_copy()["job"]["phase"], "saved");
  EXPECT_EQ(firmware_upgrade::firmware_device_view(*service_)["busy"], false);
  {
    auto held = service_->begin_unowned_operation();
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(firmware_upgrade::firmware_device_view(*service_)["busy"], true);
  }
  EXPECT_EQ(firmware_upgrade::firmware_device_view(*service_)["busy"], false);
}

// The user cancels while the received copy is checked: the job ends canceled and nothing is
// imported, though the cancel came after the download's own last check.
TEST_F(DownloadTest, ACancelWhileTheCopyIsCheckedEndsTheJobCanceledWithNothingImported) {
  connect();
  std::optional<core::Result<Value>> cancelled;
  on_job_published = [&](const Value& job) {
    if (job["phase"] == "verifying" && !cancelled) cancelled = controller_->handle("download/cancel", Value{{"job_id", job["id"]}});
  };
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(error_of(*cancelled), "ok");
  const Value job = service_->live_state_copy()["job"];
  EXPECT_EQ(job["phase"], "canceled") << job.dump();
  EXPECT_EQ(job["error"], "canceled");
  EXPECT_EQ(imports_.load(), 0);
  std::lock_guard lock(journal_mu_);
  for (const Value& published : published_jobs_) {
    EXPECT_NE(published["phase"], "saving");
    EXPECT_NE(published["phase"], "saved");
  }
}

// The copy of a download is published but never recorded (the recorder document takes nothing, as
// when the program stops right after the publication): the job's receipt keeps it, and the next
// start's recovery records it and only then lets the receipt go.
TEST_F(DownloadTest, ACopyPublishedButNeverRecordedIsRecordedByTheNextStart) {
  connect();
  service_->publish_management_error(batches::kUnsafeStateText);
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  ASSERT_EQ(receipts_left(), 1u) << "the receipt went before the copy was recorded";

  // The next start, over the same workspace and data folder.
  controller_.reset();
  auto service = RecorderService::create({});
  auto* writer = &ws().writer();
  auto document = std::make_shared<batches::ManagementDocument>(service, [writer] { return writer; });
  document->load_at_start();
  EXPECT_TRUE(core::json::member(document->cached_copy(), "copies").empty());
  auto restarted = std::make_unique<RecorderController>(service, clock_);
  BatchWiring wiring;
  wiring.document = document;
  wiring.receive_root = dir_.path() / "data";
  wiring.recovery_pass = [document, data = dir_.path() / "data"] {
    return copies::recovery_pass(*document, data);
  };
  restarted->attach_batches(std::move(wiring));
  restarted->start_heartbeat();
  for (int i = 0; i < 2'000 && receipts_left() != 0; ++i) std::this_thread::sleep_for(5ms);
  restarted.reset();
  const Value recorded = core::json::member(document->cached_copy(), "copies");
  ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
  const Value& copy = recorded.begin().value();
  EXPECT_EQ(copy["path"], job["path"]);
  EXPECT_EQ(copy["source_copy"]["size_bytes"], 5'000);
  EXPECT_TRUE(service->live_state_copy()["error"].is_null()) << service->live_state_copy()["error"].dump();
  EXPECT_EQ(receipts_left(), 0u);
}

// The recorder document refuses every change: the recording is still saved, and the job says
// that its history is missing.
TEST_F(DownloadTest, ACopyTheRecorderDocumentCannotRecordLeavesASavedJobWithAWarning) {
  connect();
  service_->publish_management_error("Recorder state could not be loaded safely; existing progress was preserved");
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  EXPECT_EQ(imports_.load(), 1);
  EXPECT_EQ(job["warning"], std::string("The file was saved, but recorder history could not be recorded: ") +
                                batches::kUnsafeStateText);
}

TEST_F(DownloadTest, WhatTheFinalCleanUpCouldNotRemoveIsTheSavedJobsWarning) {
  connect();
  leave_a_stranger_in_the_receive_folder();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_TRUE(stranger_left_);
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  EXPECT_EQ(imports_.load(), 1);
  ASSERT_TRUE(job["warning"].is_string()) << job.dump();
  EXPECT_FALSE(job["warning"].get<std::string>().empty());
}

// The workspace refuses the recording: the job fails and the stored recorder document records no
// copy of a file that was never saved as a recording.
class RefusedImportDownloadTest : public DownloadTest {
 protected:
  void adjust(BatchWiring& wiring) override {
    wiring.run.import_recording = [this](std::string_view, const std::filesystem::path&, const Value&,
                                         const std::atomic<uint32_t>&) -> core::Result<Value> {
      ++imports_;
      return core::fail("The workspace refused the recording");
    };
  }
};

TEST_F(RefusedImportDownloadTest, AFailedImportRecordsNoCopy) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "failed") << job.dump();
  EXPECT_EQ(job["error"], "The workspace refused the recording");
  EXPECT_EQ(imports_.load(), 1);
  EXPECT_TRUE(core::json::member(document_->cached_copy(), "copies").empty()) << document_->cached_copy().dump();
  // The workspace's refusal is the job's, not the recorder link's: the link stays as it was.
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready") << live.dump();
  EXPECT_NE(live["error"], "The workspace refused the recording") << live.dump();
}

// An earlier process died during a transfer of this job: its receipt and temporary folder are
// finished once the copy is saved, not at the next start.
TEST_F(DownloadTest, AReceiptLeftBehindByTheJobIsFinishedOnceItsCopyIsSaved) {
  connect();
  std::optional<std::filesystem::path> stale_temp;
  on_job_published = [&](const Value& job) {
    if (stale_temp || !job["id"].is_string()) return;
    const std::string id = job["id"];
    const std::filesystem::path folder = dir_.path() / files::kRecorderLibraryName;
    ASSERT_TRUE(core::fs::ensure_dir(folder, 0700));
    auto stale = files::create_receive_job(dir_.path() / "data", folder, "STALE.WAV", id, std::nullopt);
    ASSERT_TRUE(stale) << stale.error().message;
    ASSERT_TRUE(files::write_received_chunk(**stale, "partial"));
    (*stale)->closed = true;
    stale_temp = folder / files::temporary_folder_name((*stale)->manifest.token);
  };
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_TRUE(stale_temp);
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  EXPECT_FALSE(std::filesystem::exists(*stale_temp));
  size_t receipts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data" / "recorder-demo" / "jobs"))
    receipts += entry.path().extension() == ".json";
  EXPECT_EQ(receipts, 0u);
  EXPECT_TRUE(job["warning"].is_null()) << job.dump();
}

// The receive job is made, and notes where its bytes come from, before the recorder is asked for
// anything: when it cannot be made the download fails as the storage's fault, and no command has
// reached the recorder nor was its link put to the test.
TEST_F(DownloadTest, AReceiveJobThatCannotBeMadeFailsTheDownloadBeforeAnyRecorderTraffic) {
  connect();
  const std::filesystem::path library = dir_.path() / files::kRecorderLibraryName;
  struct Case {
    const char* what;
    // Arranges the failure; what it returns puts things back once the job has ended.
    std::function<std::function<void()>()> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"another transfer holds the recorder storage",
       [&]() -> std::function<void()> {
         auto other = files::create_receive_job(dir_.path() / "data", library, "OTHER.WAV", "other", std::nullopt);
         EXPECT_TRUE(other) << other.error().message;
         auto held = std::make_shared<files::ReceiveJobPtr>(other ? std::move(*other) : nullptr);
         return [held] { held->reset(); };
       },
       "Recorder cleanup storage is in use by another transfer or cleanup: "},
      {"the save folder is gone",
       [&]() -> std::function<void()> {
         std::filesystem::rename(library, dir_.path() / "library-away");
         return [&] { std::filesystem::rename(dir_.path() / "library-away", library); };
       },
       "Cannot access the save folder: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::function<void()> restore = c.arrange();
    const size_t writes = recorder_->written().size();
    const std::string request_id = core::new_uuid_v4();
    ASSERT_EQ(error_of(act("download/start", body("REC002.wav", request_id.c_str()))), "ok");
    ASSERT_TRUE(wait_for_job_end());
    restore();
    const Value job = service_->live_state_copy()["job"];
    EXPECT_EQ(job["phase"], "failed") << job.dump();
    EXPECT_TRUE(job["error"].get<std::string>().starts_with(c.error_start)) << job.dump();
    EXPECT_EQ(job["failure_scope"], "storage") << job.dump();
    EXPECT_EQ(recorder_->written().size(), writes);
    EXPECT_TRUE(lines_of("operation_wire_result").empty());
    EXPECT_EQ(service_->live_state_copy()["phase"], "ready");
    EXPECT_EQ(receipts_left(), 0u);
  }
  EXPECT_EQ(imports_.load(), 0);
}

TEST_F(DownloadTest, RequestsThatCannotRunAreRefusedAndLeaveNoTrace) {
  connect();
  struct Case {
    Value body;
    std::string error;
  };
  Value other_session = body("REC001.wav");
  other_session["session_id"] = "an-earlier-session";
  Value not_listed = body("REC001.wav");
  not_listed["file_id"] = "no-such-file";
  const std::vector<Case> cases = {
      {Value::object(), "Missing request_id"},
      {Value{{"request_id", "abc"}, {"session_id", "s"}, {"file_id", "f"}}, kInvalidDownloadRequestText},
      {Value{{"request_id", kRequestId}, {"file_id", "f"}}, "Missing session_id"},
      {Value{{"request_id", kRequestId}, {"session_id", "s"}}, "Missing file_id"},
      {other_session, kConnectionChangedText},
      {not_listed, kSelectFromListText},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(act("download/start", c.body)), c.error) << c.body.dump();
  EXPECT_TRUE(service_->live_state_copy()["job"].is_null());
  EXPECT_FALSE(service_->operation_running());
  // Nothing was recorded: the corrected request still runs.
  ASSERT_EQ(error_of(act("download/start", body("REC001.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  EXPECT_EQ(service_->live_state_copy()["job"]["phase"], "saved");
}

TEST_F(DownloadTest, ARecordingRecorderIsNotDownloadedFrom) {
  connect();
  service_->publish_recording_state(true);
  EXPECT_EQ(error_of(act("download/start", body("REC001.wav"))), kNotReadyForDownloadText);
}

TEST_F(DownloadTest, ACaptureThatBeganAfterTheSelectionFailsTheDownloadAndShowsTheRecorderRecording) {
  connect();
  recorder_->set_recording(true);
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["job"]["phase"], "failed");
  EXPECT_EQ(live["job"]["error"], kStillCapturingText);
  EXPECT_EQ(live["recording"], true);
  EXPECT_EQ(live["phase"], "ready");  // the link still answers
  EXPECT_EQ(imports_.load(), 0);
}

TEST_F(DownloadTest, AFileChangedOnTheDeviceFailsWithoutAnImport) {
  connect();
  // The list the front end saw says 20 s; the recorder's own list now says otherwise.
  service_->update_and_publish([](Value& live) {
    for (auto& f : live["files"])
      if (f["name"] == "REC002.wav") f["duration_sec"] = 21;
  });
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  EXPECT_EQ(job["phase"], "failed");
  EXPECT_EQ(job["error"], kFileChangedText);
  EXPECT_EQ(imports_.load(), 0);
  // The link still answers: it is kept.
  auto wire = lines_of("operation_wire_result");
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0]["operation"], "download");
  EXPECT_EQ(wire[0]["retained"], true);
  EXPECT_EQ(service_->live_state_copy()["phase"], "ready");
}

TEST_F(DownloadTest, ADownloadHoldsItsOwnIdleSleepHoldThroughoutAndARefusedOneFailsItBeforeTheRecorderIsAsked) {
  // The recording's hold is the capture library's; a download never takes that one.
  static std::atomic<int> recording_holds{0};
  recording_holds = 0;
  recording::CaptureLibrary lib;
  lib.power_activity = [](bool) {
    ++recording_holds;
    return true;
  };
  recording::set_capture_library(&lib);
  std::atomic<bool> held{false};
  std::atomic<bool> refuse{true};
  std::atomic<int> holds{0};
  hold_download_sleep = [&]() -> core::Result<pinned::SleepHold> {
    if (refuse) return core::fail(pinned::sleep_hold_refused_text(9));
    ++holds;
    held = true;
    return pinned::SleepHold([&] { held = false; });
  };
  std::atomic<int> unheld_while_busy{0};
  on_job_published = [&](const Value& job) {
    if ((job["phase"] == "downloading" || job["phase"] == "verifying") && !held) ++unheld_while_busy;
  };
  connect();

  // Refused: the download fails with the refusal and the recorder is asked nothing, not even
  // whether the link still answers.
  const std::vector<std::string> written_before = recorder_->written();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  EXPECT_EQ(service_->live_state_copy()["job"]["phase"], "failed");
  EXPECT_EQ(service_->live_state_copy()["job"]["error"], "Could not prevent idle sleep during download (9)");
  EXPECT_EQ(recorder_->written(), written_before);
  EXPECT_EQ(imports_.load(), 0);
  EXPECT_EQ(service_->live_state_copy()["phase"], "ready");

  // Granted: held from the request to the saved recording, then given back.
  refuse = false;
  ASSERT_EQ(error_of(act("download/start", body("REC001.wav", "7d2e3f40-5c6b-4d8e-9fa0-1b2c3d4e5f60"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  EXPECT_EQ(service_->live_state_copy()["job"]["phase"], "saved");
  EXPECT_EQ(holds.load(), 1);
  EXPECT_FALSE(held);
  EXPECT_EQ(unheld_while_busy.load(), 0);
  EXPECT_EQ(recording_holds.load(), 0);
  on_job_published = nullptr;
  recording::set_capture_library(nullptr);
}

// A Bluetooth download that stalls leaves its reply pending, so the link counts as lost: the
// recorder is told to stop its stream before the session is disconnected, and the state shows the
// disconnection without a message.
TEST_F(DownloadTest, AStalledDownloadStopsTheRecordersStreamBeforeItsLinkIsDropped) {
  connect();
  vtest::BluetoothFileKnobs knobs;
  knobs.no_end = true;
  recorder_->set_bluetooth_file_knobs(knobs);
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["job"]["phase"], "failed") << live["job"].dump();
  EXPECT_EQ(live["phase"], "disconnected");
  std::optional<size_t> shut, dropped;
  const auto requests = bridge_->requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].value("command", "") == "TRLM_BLE&SHUT") shut = i;
    if (requests[i].value("op", "") == "disconnect") dropped = i;
  }
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(shut) << "no stop before the disconnect";
  EXPECT_LT(*shut, *dropped);
}

// The bridge has said the recorder left, but nothing has taken the link out of its slot yet: the
// download fails as disconnected without a word to the recorder, and the gone session is only
// dropped.
TEST_F(DownloadTest, ADownloadOnALinkTheBridgeReportedDisconnectedFailsAsDisconnectedAndSendsNothing) {
  connect();
  const size_t before = bridge_->requests().size();
  (void)bridge_->notify(7, "");
  (void)bridge_->notify(5, "The recorder disconnected");
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["job"]["phase"], "failed") << live["job"].dump();
  EXPECT_EQ(live["job"]["error"], tr::kDisconnectedText) << live["job"].dump();
  EXPECT_EQ(live["phase"], "disconnected");
  const auto requests = bridge_->requests();
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].value("op", ""), "write") << requests[i].dump();
    EXPECT_NE(requests[i].value("op", ""), "disconnect") << requests[i].dump();
  }
  EXPECT_EQ(imports_.load(), 0);
}

TEST_F(DownloadTest, CancelNamesTheRunningJob) {
  connect();
  EXPECT_EQ(error_of(act("download/cancel", Value::object())), "Missing job_id");
  EXPECT_EQ(error_of(act("download/cancel", Value{{"job_id", "j"}})), kDownloadNotCurrentText);
}

TEST_F(DownloadTest, TheOriginalOfARecordingIsKeptUnlessItIsProvablyTheSameFile) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value saved = service_->live_state_copy();
  ASSERT_EQ(saved["job"]["phase"], "saved");
  const Value memo{{"memo_id", saved["job"]["memo_id"]}};
  auto refusal = [&](const Value& request) { return error_of(act("memo-original/delete", request)); };
  EXPECT_EQ(refusal(Value::object()), "Missing memo_id");
  EXPECT_EQ(refusal(Value{{"memo_id", "no-such-memo"}}), files::kRecordingNotFoundText);
  // The download remembered its copy; a copy record that no longer carries the memo's checksum
  // cannot prove the original.
  const auto listed = batches::device_file_from_json(downloaded_entry("REC002.wav"));
  ASSERT_TRUE(listed) << listed.error().message;
  const std::string key = batches::recorder_source_key("AA:01", *listed).value_or("");
  const Value remembered =
      document_->read([&](const Value& d) { return core::json::member(core::json::member(d, "copies"), key); });
  ASSERT_TRUE(core::json::member(remembered, "sha256").is_string()) << remembered.dump();
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    d["copies"][key]["sha256"] = std::string(64, '0');
    return Value();
  }));
  EXPECT_EQ(refusal(memo), kReceiptMismatchText);
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    d["copies"][key] = remembered;
    return Value();
  }));
  struct Case {
    std::function<void(Value&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {[](Value& live) { live["recording"] = true; }, kKeepWhileCapturingText},
      {[](Value& live) { live["phase"] = "connecting"; }, kKeepWhileCapturingText},
      {[](Value& live) { live["device"]["id"] = "BB:02"; }, kOriginalRecorderText},
      {[](Value& live) {
         Value kept = Value::array();
         for (const Value& f : live["files"])
           if (f["name"] != "REC002.wav") kept.push_back(f);
         live["files"] = kept;
       },
       kOriginalAbsentText},
      // Listed under the same name, but another file: its receipt is not the one that was copied.
      {[](Value& live) {
         for (Value& f : live["files"])
           if (f["name"] == "REC002.wav") f["size_bytes"] = f["size_bytes"].get<uint64_t>() + 1;
       },
       kReceiptMismatchText},
      {[](Value& live) {
         for (Value& f : live["files"])
           if (f["name"] == "REC002.wav") f["duration_sec"] = f["duration_sec"].get<double>() + 1.0;
       },
       kReceiptMismatchText},
  };
  for (const auto& c : cases) {
    service_->update_and_publish(c.change);
    EXPECT_EQ(refusal(memo), c.error);
    service_->update_and_publish([&](Value& live) {
      for (const char* member : {"recording", "phase", "device", "files"}) live[member] = saved[member];
    });
  }
  // A memo whose import left no history record naming it cannot prove its source.
  {
    auto guard = workspace_database::lock_writer_checked(ws().writer());
    ASSERT_TRUE(guard);
    auto history = workspace_database::list_records(guard->connection(), "recorder_history");
    ASSERT_TRUE(history && !history->empty());
    for (Value record : *history) {
      record["memo_id"] = "another-memo";
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "recorder_history", record));
    }
  }
  EXPECT_EQ(refusal(memo), files::kHistoryUnverifiableText);
  // Nothing was asked of the recorder, and nothing holds the slot or the priority.
  for (const auto& w : recorder_->written()) EXPECT_NE(w.rfind("TRLM_BLE&D&", 0), 0u) << w;
  EXPECT_FALSE(service_->operation_running());
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(DownloadTest, TheOriginalOfADownloadedRecordingIsDeletedOnlyAfterItWasReadAgain) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  const size_t before = recorder_->written().size();
  const auto deleted = act("memo-original/delete", Value{{"memo_id", job["memo_id"]}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  // The read-back of the original comes first, the delete command after it, for that file alone.
  const auto written = recorder_->written();
  std::optional<size_t> read_back, delete_command;
  size_t deletes = 0;
  for (size_t i = before; i < written.size(); ++i) {
    if (!read_back && written[i].rfind("TRLM_BLE&U&", 0) == 0) read_back = i;
    if (written[i].rfind("TRLM_BLE&D&", 0) == 0) {
      ++deletes;
      if (!delete_command) delete_command = i;
      EXPECT_NE(written[i].find("REC002.wav"), std::string::npos) << written[i];
    }
  }
  ASSERT_TRUE(read_back && delete_command);
  EXPECT_LT(*read_back, *delete_command);
  EXPECT_EQ(deletes, 1u);
  // Gone from the device, the other recording kept, the local memo still there.
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC002.wav"});
  EXPECT_TRUE(stored_memo(job["memo_id"].get<std::string>()));
  EXPECT_FALSE(service_->operation_running());
}

// The original is read again against the source copy that the recording's history record names,
// whatever the document's copy record says of it.
TEST_F(DownloadTest, TheOriginalIsComparedWithTheSourceCopyOfTheRecordingsHistory) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  {
    auto guard = workspace_database::lock_writer_checked(ws().writer());
    ASSERT_TRUE(guard);
    auto history = workspace_database::list_records(guard->connection(), "recorder_history");
    ASSERT_TRUE(history && !history->empty());
    for (Value record : *history) {
      ASSERT_TRUE(record["source_copy"]["sha256"].is_string()) << record.dump();
      record["source_copy"]["sha256"] = std::string(64, 'f');
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "recorder_history", record));
    }
  }
  const size_t before = recorder_->written().size();
  EXPECT_EQ(error_of(act("memo-original/delete", Value{{"memo_id", job["memo_id"]}})), kSourceChangedText);
  const auto written = recorder_->written();
  bool read_back = false;
  for (size_t i = before; i < written.size(); ++i) {
    read_back = read_back || written[i].rfind("TRLM_BLE&U&", 0) == 0;
    EXPECT_NE(written[i].rfind("TRLM_BLE&D&", 0), 0u) << written[i];
  }
  EXPECT_TRUE(read_back);
  EXPECT_TRUE(recorder_->deleted().empty());
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(DownloadTest, AConnectionLinksTheListedRecordingsTheWorkspaceKnowsAndARefreshRelistsTheLiveLink) {
  // REC001 was excluded from automatic sync earlier: the workspace knows it, REC002 it does not.
  const tr::DeviceFile known{"", "REC", "REC001.wav", 3'000, 12.0};
  const std::string key = *batches::recorder_source_key("AA:01", known);
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    d["devices"]["AA:01"]["excluded"][key] = Value{{"excluded_at", "2026-12-01T00:00:00Z"}};
    return Value();
  }));
  connect();
  const std::string first_session = service_->live_state_copy()["session_id"];
  auto linked = service_->linked_sources();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked.begin()->first, std::make_pair(key, first_session));
  EXPECT_EQ(linked.begin()->second.size(), 64u);
  auto ended = lines_of("source_association_end");
  ASSERT_EQ(ended.size(), 1u);
  // The original was read back as a source integrity check, whose progress the page sees.
  const Value check = service_->live_state_copy()["integrity_check"];
  EXPECT_EQ(check["file_id"], file_id("REC001.wav")) << check.dump();
  EXPECT_EQ(check["name"], "REC001.wav");
  EXPECT_EQ(check["phase"], "completed");
  EXPECT_EQ(check["received_bytes"], 3'000);
  EXPECT_EQ(check["total_bytes"], 3'000);
  EXPECT_EQ(check["warning"], Value::array());

  // A refresh on the live link answers at once and relists it in the background: the same
  // session, listed and linked again, nothing connected anew.
  const size_t connects = [&] {
    size_t n = 0;
    for (const auto& r : bridge_->requests()) n += r.value("op", "") == "connect";
    return n;
  }();
  const auto refreshed = act("files/refresh");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["session_id"], first_session);
  EXPECT_EQ(live["files"].size(), 2u);
  EXPECT_EQ(live["files_current"], true);
  EXPECT_TRUE(live["storage"].is_object());
  size_t connects_after = 0;
  for (const auto& r : bridge_->requests()) connects_after += r.value("op", "") == "connect";
  EXPECT_EQ(connects_after, connects);
  EXPECT_EQ(lines_of("ble_auth_initialized").size(), 2u);
  ended = lines_of("source_association_end");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1]["session_id"], ended[0]["session_id"]);
  EXPECT_EQ(service_->linked_sources().size(), 1u);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(DownloadTest, ARefreshOfARecorderThatCapturesReadsAndLinksNothingAndKeepsTheLink) {
  connect();
  const std::string session = service_->live_state_copy()["session_id"];
  const size_t associations = lines_of("source_association_begin").size();
  recorder_->set_recording(true);
  const auto refreshed = act("files/refresh");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ((*refreshed)["recording"], true);
  EXPECT_EQ((*refreshed)["phase"], "ready");
  EXPECT_EQ(lines_of("source_association_begin").size(), associations);
  EXPECT_EQ(service_->live_state_copy()["session_id"], session);
  EXPECT_FALSE(service_->operation_running());
}

// A recording the recorder lists as 0 bytes: that listed size is the declared one, so a later
// size reply for the bytes it then sends does not match the selected recording.
class EmptyListedDownloadTest : public DownloadTest {
 protected:
  std::vector<vtest::SimulatedFolder> simulated_folders() override {
    return {{"REC", {{"REC001.wav", 12, 0, std::string(3'000, 'a')}, {"REC002.wav", 20, 5'000}}}};
  }
};

TEST_F(EmptyListedDownloadTest, ASizeReplyAfterAListedZeroDoesNotMatch) {
  connect();
  vtest::BluetoothFileKnobs knobs;
  knobs.announced_size = 3'000;
  recorder_->set_bluetooth_file_knobs(knobs);
  ASSERT_EQ(error_of(act("download/start", body("REC001.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  EXPECT_EQ(job["phase"], "failed") << job.dump();
  EXPECT_EQ(job["error"], kSizeMismatchText) << job.dump();
  EXPECT_EQ(imports_.load(), 0);
}

// Every received file finished through the media core before it is published: recordings made
// here (PCM in WAV, ALAC and MP3 in M4A) and files whose bytes are not audio.
class DecodedDownloadTest : public DownloadTest {
 protected:
  std::vector<vtest::SimulatedFolder> simulated_folders() override {
    const std::string wav = import_test::make_wav(32'000);
    const std::string text(4'000, 'x');
    const std::string truncated = wav.substr(0, 40);
    const std::filesystem::path media = dir_.path() / "media";
    contents_ = {{"REC020.m4a", recorder_test::made_recording(media, "alac.m4a", {"-c:a", "alac", "-f", "ipod"})},
                 {"REC021.m4a", recorder_test::made_recording(media, "mp3.m4a", {"-c:a", "libmp3lame", "-f", "mp4"})},
                 {"REC022.WAV", recorder_test::made_recording(media, "pcm.wav", {"-c:a", "pcm_s16le"})},
                 {"REC023.wav", wav}};
    std::vector<vtest::SimulatedFile> files = {{"REC010.wav", 2, wav.size(), wav},
                                               {"REC011.wav", 2, text.size(), text},
                                               {"REC012.wav", 2, truncated.size(), truncated}};
    for (const auto& [name, bytes] : contents_) files.push_back({name, 1, bytes.size(), bytes});
    return {{"REC", std::move(files)}};
  }
  // The media core's validation; `during_validation` runs once, as the first validation begins.
  void adjust(BatchWiring& wiring) override {
    wiring.validate_audio = [this](const std::filesystem::path& input, const std::optional<std::filesystem::path>& output,
                                   const std::atomic<uint32_t>& cancel) {
      if (auto hook = std::exchange(during_validation, nullptr)) hook();
      return batches::validate_with_media_core(input, output, cancel);
    };
  }
  size_t library_files_named(std::string_view name) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / files::kRecorderLibraryName, ec))
      n += entry.path().filename() == name;
    return n;
  }
  // The receive job's hidden folders left in the library: none once its files are closed.
  size_t receive_folders_left() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / files::kRecorderLibraryName, ec))
      n += entry.path().filename().string().starts_with(files::kTemporaryFolderPrefix);
    return n;
  }
  static std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string source_key(const std::string& name) {
    const auto listed = batches::device_file_from_json(downloaded_entry(name));
    return listed ? batches::recorder_source_key("AA:01", *listed).value_or("") : "";
  }
  // The copy record the recorder document keeps for a listed file.
  Value remembered_copy(const std::string& name) {
    const std::string key = source_key(name);
    return document_->read([&](const Value& d) { return core::json::member(core::json::member(d, "copies"), key); });
  }
  Value download(const std::string& name, const char* request_id) {
    EXPECT_EQ(error_of(act("download/start", body(name, request_id))), "ok");
    EXPECT_TRUE(wait_for_job_end());
    return service_->live_state_copy()["job"];
  }

  std::map<std::string, std::string> contents_;
  std::function<void()> during_validation;
};

TEST_F(DecodedDownloadTest, TheSavedJobCarriesTheDecodedAudioAndWhatIsNotAudioIsRefusedUnpublished) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC010.wav", "7d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value saved = service_->live_state_copy()["job"];
  ASSERT_EQ(saved["phase"], "saved") << saved.dump();
  EXPECT_EQ(saved["sample_rate"], 16'000);
  EXPECT_EQ(saved["channels"], 1);
  EXPECT_EQ(saved["codec"], "pcm_s16le");
  ASSERT_TRUE(saved["duration_sec"].is_number()) << saved.dump();
  EXPECT_NEAR(saved["duration_sec"].get<double>(), 2.0, 0.01);
  EXPECT_TRUE(saved["original_path"].is_null());
  EXPECT_EQ(saved["copy"]["path"], saved["path"]) << saved.dump();
  EXPECT_TRUE(saved["source_copy"]["sha256"].is_string()) << saved.dump();
  EXPECT_EQ(imports_.load(), 1);
  const auto complete = lines_of("audio_validation_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["job_id"], diagnostics::pseudonymize_id(saved["id"].get<std::string>()));

  const struct {
    const char* name;
    const char* request_id;
  } refused[] = {{"REC011.wav", "8e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b"}, {"REC012.wav", "9f4a5b6c-7d8e-4f9a-0b1c-2d3e4f5a6b7c"}};
  // What the first refused file's closing could not remove is that failed job's warning.
  leave_a_stranger_in_the_receive_folder();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(error_of(act("download/start", body(c.name, c.request_id))), "ok");
    ASSERT_TRUE(wait_for_job_end());
    const Value job = service_->live_state_copy()["job"];
    ASSERT_EQ(job["phase"], "failed") << job.dump();
    if (c.name == std::string_view("REC011.wav")) {
      ASSERT_TRUE(stranger_left_);
      // One text, line by line, in place of any earlier warning.
      ASSERT_TRUE(job["warning"].is_string()) << job.dump();
      EXPECT_FALSE(job["warning"].get<std::string>().empty());
    } else {
      EXPECT_TRUE(job["warning"].is_null()) << job.dump();
    }
    EXPECT_EQ(job["failure_scope"], "file");
    EXPECT_TRUE(job["error"].get<std::string>().starts_with("Recording audio validation failed (")) << job.dump();
    EXPECT_FALSE(job.contains("sample_rate"));
    EXPECT_EQ(library_files_named(c.name), 0u) << "nothing that is not audio reaches the library";
    const auto failed = lines_of("audio_validation_failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["job_id"], diagnostics::pseudonymize_id(job["id"].get<std::string>()));
    // The recorder is not at fault: the link stays up for the next file.
    EXPECT_EQ(service_->live_state_copy()["phase"], "ready");
  }
  EXPECT_EQ(imports_.load(), 1);
}

// A container holding a codec it is made for is saved byte for byte under the recorder's name,
// whatever the case of its extension; nothing is converted.
TEST_F(DecodedDownloadTest, ARecordingInItsOwnContainerIsSavedAsReceived) {
  connect();
  const struct {
    const char* name;
    const char* request_id;
    const char* codec;
  } cases[] = {{"REC020.m4a", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "alac"},
               {"REC022.WAV", "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e", "pcm_s16le"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value job = download(c.name, c.request_id);
    ASSERT_EQ(job["phase"], "saved") << job.dump();
    EXPECT_EQ(job["codec"], c.codec);
    EXPECT_EQ(job["sample_rate"], 16'000);
    EXPECT_TRUE(job["original_path"].is_null());
    const std::filesystem::path saved = job["path"].get<std::string>();
    EXPECT_EQ(saved.filename(), c.name);
    EXPECT_EQ(file_bytes(saved), contents_[c.name]);
    EXPECT_EQ(job["received_bytes"], contents_[c.name].size());
    EXPECT_EQ(library_files_named(std::filesystem::path(c.name).replace_extension(".wav").string()), 0u)
        << "no conversion beside it";
    auto memo = stored_memo(job["memo_id"].get<std::string>());
    ASSERT_TRUE(memo);
    EXPECT_EQ(file_bytes((*memo)["source_path"].get<std::string>()), contents_[c.name]);
  }
  EXPECT_EQ(lines_of("audio_validation_complete").size(), 2u);
}

// MP3 in an M4A is converted: the library keeps the original and its WAV, the recording is the
// WAV, and its copy record is what was saved, so the recorder's original, read again, may go.
TEST_F(DecodedDownloadTest, AnM4aHoldingMp3IsSavedAsAWavWhoseCopyProvesItsOriginal) {
  connect();
  const Value job = download("REC021.m4a", "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f");
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  const std::filesystem::path saved = job["path"].get<std::string>();
  const std::filesystem::path original = job["original_path"].get<std::string>();
  EXPECT_EQ(saved.filename(), "REC021.wav");
  EXPECT_EQ(original.filename(), "REC021.m4a");
  EXPECT_EQ(file_bytes(original), contents_["REC021.m4a"]);
  EXPECT_EQ(job["codec"], "pcm_s16le");
  EXPECT_EQ(job["received_bytes"], contents_["REC021.m4a"].size());
  // Validated twice: as received, and as converted.
  EXPECT_EQ(lines_of("audio_validation_complete").size(), 2u);

  // The recording plays the WAV the media core reads as PCM.
  auto memo = stored_memo(job["memo_id"].get<std::string>());
  ASSERT_TRUE(memo);
  const std::filesystem::path audio = (*memo)["source_path"].get<std::string>();
  EXPECT_EQ(file_bytes(audio), file_bytes(saved));
  const std::atomic<uint32_t> no_cancel{0};
  const auto played = batches::validate_with_media_core(audio, std::nullopt, no_cancel);
  ASSERT_TRUE(played) << played.error().message;
  EXPECT_EQ(played->codec, "pcm_s16le");

  // The copy record names the WAV with its own digest; its source is the recorder's bytes.
  const Value copy = remembered_copy("REC021.m4a");
  EXPECT_EQ(copy["path"], saved.string()) << copy.dump();
  EXPECT_EQ(copy["sha256"], core::sha256_hex(file_bytes(saved)));
  EXPECT_EQ(copy["size_bytes"], file_bytes(saved).size());
  EXPECT_EQ(copy["source_copy"]["path"], original.string());
  EXPECT_EQ(copy["source_copy"]["sha256"], core::sha256_hex(contents_["REC021.m4a"]));
  EXPECT_EQ(copy["source_copy"]["size_bytes"], contents_["REC021.m4a"].size());
  EXPECT_EQ((*memo)["recorder_source_sha256"], copy["sha256"]);
  // This session's link to the recorder file is to its bytes, as a listing's read-back finds them.
  const auto linked = service_->linked_sources();
  const auto link = linked.find({source_key("REC021.m4a"), service_->live_state_copy()["session_id"].get<std::string>()});
  ASSERT_NE(link, linked.end());
  EXPECT_EQ(link->second, core::sha256_hex(contents_["REC021.m4a"]));

  const auto deleted = act("memo-original/delete", Value{{"memo_id", job["memo_id"]}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(recorder_->deleted(), std::vector<std::string>{"REC/REC021.m4a"});
}

// A cancel that comes while the file is validated, and a job found canceling when it is about to
// be saved: the job ends canceled, nothing is published or imported and the receive files close.
TEST_F(DecodedDownloadTest, ACancelDuringTheFinishingPublishesNothing) {
  connect();
  const struct {
    const char* name;
    const char* request_id;
    std::function<void(const std::string& job_id)> cancel;
  } cases[] = {
      {"cancel during validation", "4d5e6f7a-8b9c-4d0e-9f2a-3b4c5d6e7f8a",
       [this](const std::string& job_id) {
         ASSERT_TRUE(controller_->handle("download/cancel", Value{{"job_id", job_id}}));
       }},
      {"job already canceling", "5e6f7a8b-9c0d-4e1f-8a3b-4c5d6e7f8a9b",
       [this](const std::string& job_id) {
         service_->update_job(job_id, [](Value& job) { job["phase"] = "canceling"; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    during_validation = [&] { c.cancel(service_->live_state_copy()["job"]["id"].get<std::string>()); };
    {
      std::lock_guard lock(journal_mu_);
      published_jobs_.clear();
    }
    const Value job = download("REC023.wav", c.request_id);
    EXPECT_EQ(job["phase"], "canceled") << job.dump();
    EXPECT_EQ(job["error"], "canceled");
    EXPECT_TRUE(job["path"].is_null());
    EXPECT_EQ(library_files_named("REC023.wav"), 0u);
    EXPECT_EQ(receive_folders_left(), 0u);
    EXPECT_EQ(imports_.load(), 0);
    std::lock_guard lock(journal_mu_);
    for (const Value& published : published_jobs_) EXPECT_NE(published["phase"], "saving") << published.dump();
  }
  EXPECT_EQ(service_->live_state_copy()["phase"], "ready");
}

// A verification that throws fails that download with its reason; the link stays up.
TEST_F(DecodedDownloadTest, AVerificationThatThrowsFailsTheDownloadWithItsReason) {
  connect();
  during_validation = [] { throw std::runtime_error("disk vanished"); };
  const Value job = download("REC023.wav", "6f7a8b9c-0d1e-4f2a-9b4c-5d6e7f8a9b0c");
  EXPECT_EQ(job["phase"], "failed") << job.dump();
  EXPECT_EQ(job["error"], "Audio verification failed: disk vanished");
  EXPECT_EQ(library_files_named("REC023.wav"), 0u);
  EXPECT_EQ(imports_.load(), 0);
  EXPECT_EQ(service_->live_state_copy()["phase"], "ready");
}

// The recorder's hotspot on loopback, open and reached for the session; Bluetooth stays the
// control channel.
class WifiDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    hotspot_.add_file("REC", "REC001.wav", 3'000);
    hotspot_.add_file("REC", "REC002.wav", 5'000);
    DownloadTest::SetUp();
    bridge_->hotspot = &hotspot_;
  }
  void TearDown() override {
    hotspot_.wait_idle();
    DownloadTest::TearDown();
  }
  void adjust(BatchWiring& wiring) override { wiring.wifi_endpoint = wifi::Endpoint{"127.0.0.1", hotspot_.port()}; }
  void hotspot_ready() {
    const Value session = service_->live_state_copy()["session_id"];
    service_->update_and_publish(
        [&](Value& live) { live["wifi"] = Value{{"owned", true}, {"phase", "ready"}, {"session_id", session}}; });
  }
  // The hotspot takes its file requests off the bridge before the simulator sees them.
  size_t wifi_requests() {
    size_t n = 0;
    for (const auto& r : bridge_->requests()) n += r.value("command", "").rfind("TRLM_BLE&W&", 0) == 0;
    return n;
  }
  vtest::SimulatedHotspot hotspot_;
};

TEST_F(WifiDownloadTest, AnOpenHotspotCarriesTheDownloadAndOnlyThenIsItUsed) {
  connect();
  // Without a ready hotspot of this session the file comes over Bluetooth.
  ASSERT_EQ(error_of(act("download/start", body("REC001.wav", "7d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_EQ(service_->live_state_copy()["job"]["phase"], "saved");
  EXPECT_EQ(wifi_requests(), 0u);
  hotspot_ready();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value job = service_->live_state_copy()["job"];
  ASSERT_EQ(job["phase"], "saved") << job.dump();
  EXPECT_EQ(job["received_bytes"], 5'000);
  EXPECT_EQ(wifi_requests(), 1u);
  EXPECT_EQ(imports_.load(), 2);
  EXPECT_TRUE(lines_of("transfer_stop_result").empty());
  // The stream's own steps reach the recorder journal.
  EXPECT_EQ(lines_of("wifi_completion_verified").size(), 1u);
}

TEST_F(WifiDownloadTest, AStreamThatBreaksIsStoppedAndTheHotspotPausedWithTheLinkKept) {
  connect();
  hotspot_ready();
  vtest::HotspotKnobs knobs;
  knobs.close_early = true;
  hotspot_.set_knobs(knobs);
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["job"]["phase"], "failed");
  EXPECT_EQ(live["job"]["error"], wifi::kClosedEarlyText);
  EXPECT_EQ(imports_.load(), 0);
  const auto stops = lines_of("transfer_stop_result");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["ok"], true);
  EXPECT_TRUE(stops[0]["job_id"].is_string());
  EXPECT_TRUE(stops[0]["error_code"].is_string()) << stops[0].dump();
  // A settled stop keeps the link: no wire check, the recorder still ready, the hotspot paused.
  EXPECT_TRUE(lines_of("operation_wire_result").empty());
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["wifi"]["phase"], "paused");
  size_t stops_sent = 0;
  for (const auto& r : bridge_->requests()) stops_sent += r.value("command", "") == "TRLM_BLE&SHUT";
  EXPECT_EQ(stops_sent, 1u);
  EXPECT_TRUE(live["job"]["warning"].is_null()) << "the receive job was cleaned up";
}

// The bridge reports the recorder gone once the stream has begun: the stop cannot settle on that
// session, so none is sent, the hotspot is not paused and the link check decides.
TEST_F(WifiDownloadTest, AStreamThatBreaksAfterTheBridgeReportedTheDisconnectIsNotStoppedOnThatSession) {
  connect();
  hotspot_ready();
  vtest::HotspotKnobs knobs;
  knobs.close_early = true;
  hotspot_.set_knobs(knobs);
  std::atomic<bool> reported{false};
  on_job_published = [&](const Value& job) {
    if (job["phase"] == "downloading" && !reported.exchange(true)) (void)bridge_->notify(7, "");
  };
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  on_job_published = nullptr;
  ASSERT_TRUE(reported.load());
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["job"]["phase"], "failed");
  EXPECT_EQ(live["job"]["error"], wifi::kClosedEarlyText);
  const auto stops = lines_of("transfer_stop_result");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["ok"], false);
  EXPECT_EQ(lines_of("operation_wire_result").size(), 1u);
  EXPECT_NE(live["wifi"]["phase"], "paused");
  size_t stops_sent = 0;
  for (const auto& r : bridge_->requests()) stops_sent += r.value("command", "") == "TRLM_BLE&SHUT";
  EXPECT_EQ(stops_sent, 0u);
}

// After a settled stop, what closing the receive job's files could not clean up is the job's
// warning, one text a problem.
TEST_F(WifiDownloadTest, AStoppedTransfersCleanUpProblemsAreTheJobsWarnings) {
  connect();
  hotspot_ready();
  vtest::HotspotKnobs knobs;
  knobs.close_early = true;
  hotspot_.set_knobs(knobs);
  leave_a_stranger_in_the_receive_folder();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_TRUE(stranger_left_);
  const Value job = service_->live_state_copy()["job"];
  EXPECT_EQ(job["phase"], "failed");
  EXPECT_EQ(job["error"], wifi::kClosedEarlyText);
  ASSERT_TRUE(job["warning"].is_array()) << job.dump();
  ASSERT_FALSE(job["warning"].empty());
  for (const Value& w : job["warning"]) EXPECT_TRUE(w.is_string() && !w.get<std::string>().empty()) << job.dump();
}

// A whole session with planted values: the journal on disk keeps none of them.
class JournalContentTest : public DownloadTest {
 protected:
  void SetUp() override {
    binding_key_ = "Pl4nted-Key-77";
    DownloadTest::SetUp();
  }
};

TEST_F(JournalContentTest, NoKeyNameAddressOrErrorTextReachesTheJournalFile) {
  connect();
  ASSERT_EQ(error_of(act("download/start", body("REC002.wav"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_EQ(service_->live_state_copy()["job"]["phase"], "saved");
  service_->update_and_publish([](Value& live) {
    for (auto& f : live["files"])
      if (f["name"] == "REC001.wav") f["size_bytes"] = 3'001;
  });
  ASSERT_EQ(error_of(act("download/start", body("REC001.wav", "7d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a"))), "ok");
  ASSERT_TRUE(wait_for_job_end());
  ASSERT_EQ(service_->live_state_copy()["job"]["error"], kFileChangedText);
  (void)act("disconnect");
  ASSERT_TRUE(real_journal_->flush());
  const auto text = core::fs::read_file(dir_.path() / "journal" / diagnostics::kJournalFileName);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("transfer_result"), std::string::npos);
  EXPECT_NE(text->find("operation_wire_result"), std::string::npos);
  for (const std::string& planted : {std::string("Pl4nted-Key-77"), std::string("REC001"), std::string("REC002"),
                                    std::string("AA:01"), std::string("a1:b2:c3"), std::string("A1:B2:C3"),
                                    std::string("KVB-100"), std::string("changed on the device"),
                                    std::string(recorder_->written().empty() ? "" : "TRLM_BLE&SK")}) {
    if (planted.empty()) continue;
    EXPECT_EQ(text->find(planted), std::string::npos) << planted;
  }
}

}  // namespace
}  // namespace external_recorder::service
