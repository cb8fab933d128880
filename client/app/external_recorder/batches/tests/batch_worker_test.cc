// The batch worker end to end: the simulated recorder over the in-process bridge, a real
// workspace and its recorder import, the management document in that workspace's database.
#include "external_recorder/batches/batch_run.h"
#include "recorder_import_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <cstdlib>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../transport/tests/fake_bridge_support.h"
#include "external_recorder/batches/batch_creation.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/projection/projection_holder.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/device_preferences.h"
#include "workspace/imports/recorder_import.h"
#include "workspace/workspace_state.h"
#include "testing/child.h"
#include "workspace/imports/tests/import_fixture.h"

namespace batches = external_recorder::batches;
namespace tr = external_recorder::transport;
using core::json::Value;

namespace {

constexpr const char* kWorkerRequestId = "5a2c1d0e-8a4b-4c6d-9e7f-0a1b2c3d4e60";

// Thrown by a port to stand for the process dying at that point.
struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

class BatchWorkerTest : public import_test::ImportFixture {
 protected:
  void tweak(workspace::ImportServices& s) override { recorder_test::accept_simulated_recordings(s); }

  void SetUp() override {
    ImportFixture::SetUp();
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    setup.folders = {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}}}};
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    bridge_->candidates = {{"AA:01", "KVB-100", -70}};
    tr::install_bridge_wire(bridge_);
    open_service();
  }
  void TearDown() override {
    if (worker_.joinable()) worker_.join();
    queue_.reset();
    document_.reset();
    link_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
    ImportFixture::TearDown();
  }

  // A new run of the program: a new service and the document loaded from the database.
  void open_service() {
    if (worker_.joinable()) worker_.join();
    queue_.reset();
    document_.reset();
    link_.reset();
    external_recorder::RecorderServicePorts service_ports;
    service_ports.journal_event = [this](std::string_view event, Value fields) {
      std::lock_guard lock(journal_mu_);
      journal_.emplace_back(std::string(event), std::move(fields));
    };
    service_ports.emit = [this](std::string_view event, const Value& payload) {
      if (event == "recorder-state" && payload.contains("job") && payload["job"].is_object() && on_job_published_)
        on_job_published_(payload["job"]);
    };
    service_ports.journal_batch_item = [this](const std::string&, const Value&, const Value& item) {
      std::lock_guard lock(journal_mu_);
      journalled_items_.push_back(item);
    };
    // Every snapshot carries the page's view of the queue, as the program wires it.
    projection_ = std::make_shared<external_recorder::projection::ProjectionHolder>(clock_fast_);
    service_ports.project_batch_status = [projection = projection_](Value copy) {
      return projection->project(std::move(copy));
    };
    service_ = external_recorder::RecorderService::create(std::move(service_ports));
    projection_->set_workspace_reader([this](const external_recorder::projection::WorkspaceReadRequest& request) {
      return external_recorder::projection::read_workspace_view({ws().read_pool(), ws().writer()}, *service_, request);
    });
    auto* writer = &ws().writer();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    projection_->set_document(document_);
    batches::BatchCreationPorts ports;
    ports.open_library = [this] { return library(); };
    ports.check_target_folder = [](std::string_view) -> core::Status { return {}; };
    ports.spawn_worker = [this](std::string batch_id, std::string session_id, external_recorder::ClaimedOperation op) {
      auto held = std::make_shared<external_recorder::ClaimedOperation>(std::move(op));
      worker_ = std::thread([this, batch_id, session_id, held] { run_worker(batch_id, session_id, std::move(*held)); });
    };
    queue_ = std::make_unique<batches::BatchQueue>(*document_, std::move(ports));
  }

  // The recorder library as the program's start prepares it and records it.
  batches::RecorderLibrary library() {
    const Value record = external_recorder::files::prepare_recorder_library(root_.empty() ? dir_.path() : root_).value();
    return batches::RecorderLibrary{record["path"].get<std::string>(), record};
  }

  // The workspace and the recorder library from here on in `root`, as another process sees them.
  void move_to(const std::filesystem::path& root) {
    if (worker_.joinable()) worker_.join();
    queue_.reset();
    document_.reset();
    state_.reset();
    auto opened = workspace::Workspace::open(root);
    ASSERT_TRUE(opened) << opened.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*opened));
    root_ = root;
    open_service();
  }

  void run_worker(std::string batch_id, std::string session_id, external_recorder::ClaimedOperation op) {
    try {
      batches::run_batch_worker(*document_, run_ports_, batch_id, session_id, std::move(op), queue_->worker_state());
    } catch (const Killed&) {
      killed_ = true;
    }
  }

  // Connects the link, lists the recorder and publishes the session as the controller does.
  void connect(std::vector<Value> extra_files = {}) {
    ASSERT_TRUE(tr::start_scan(scan_, clock_fast_));
    ASSERT_TRUE(tr::read_scan_candidates(scan_, clock_fast_));
    auto connected = tr::connect(scan_, "AA:01", clock_fast_);
    ASSERT_TRUE(connected) << connected.error().message;
    link_ = std::move(*connected);
    std::atomic<uint32_t> cancel{0};
    auto listing = tr::authenticate_and_list(*link_, std::nullopt, cancel);
    ASSERT_TRUE(listing) << listing.error().message;
    Value files = Value::array();
    for (const auto& f : listing->files) files.push_back(tr::serialize_device_file(f));
    for (auto& f : extra_files) files.push_back(std::move(f));
    service_->publish_connecting(Value{{"id", "dev-1"}, {"name", "KVB-100"}}, link_->session_id);
    service_->publish_session_ready(link_->session_id, files, false, Value::object());
    run_ports_.recorder = batches::link_recorder_access(*link_, link_mu_, external_recorder::wifi::recorder_endpoint(),
                                                      dir_.path() / "data", {},
                                                      {service_, recorder_test::accept_simulated_audio, [this] {
                                                         return core::Result<std::filesystem::path>(library().destination);
                                                       }});
    // The link slot's session, as the controller reads it.
    run_ports_.current_session = [this]() -> std::optional<std::string> {
      std::lock_guard lock(link_mu_);
      return link_ ? std::optional<std::string>(link_->session_id) : std::nullopt;
    };
    run_ports_.data_root = [this]() -> core::Result<std::filesystem::path> { return dir_.path() / "data"; };
    // As the controller does: a user's continue holds priority until its run ends.
    run_ports_.finish_manual_operation = [this](std::string_view owner_id) {
      (void)service_->release_priority_owner(owner_id);
    };
    run_ports_.import_recording = [this](std::string_view memo_id, const std::filesystem::path& path,
                                         const Value& metadata, const std::atomic<uint32_t>&) -> core::Result<Value> {
      if (before_import_) before_import_(std::string(memo_id));
      std::atomic<uint32_t> no_cancel{0};
      auto memo = workspace::import_recorder_file(ctx(), memo_id, path, metadata, no_cancel);
      if (after_import_) after_import_(std::string(memo_id));
      return memo;
    };
  }

  void allow_cleanup() {
    ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
      Value record = external_recorder::sync::default_device_sync_record();
      record["delete_after_import"] = true;
      record["cleanup_generation"] = 1;
      d["devices"]["dev-1"] = record;
      return Value();
    }));
  }

  // The listing's ids of the named files (ids are new with every listing).
  Value ids_of(std::vector<std::string> names) {
    Value ids = Value::array();
    const Value files = service_->live_state_copy()["files"];
    for (const auto& name : names)
      for (const auto& f : files)
        if (f["name"] == name) ids.push_back(f["id"]);
    return ids;
  }
  Value request(Value file_ids) {
    return Value{{"request_id", kWorkerRequestId}, {"session_id", link_->session_id}, {"file_ids", std::move(file_ids)}};
  }
  void start_batch(Value file_ids) {
    auto created = queue_->create_batch(request(std::move(file_ids)));
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(*created);
    worker_.join();
  }
  Value batch() { return document_->cached_copy()["batches"][0]; }
  Value item(size_t i) { return batch()["items"][i]; }
  int64_t memo_count() {
    return with_writer([](storage::Connection& c) { return *c.query_int64("SELECT COUNT(*) FROM memo_meta"); });
  }
  std::vector<Value> journalled(std::string_view event) {
    std::lock_guard lock(journal_mu_);
    std::vector<Value> out;
    for (const auto& [e, fields] : journal_)
      if (e == event) out.push_back(fields);
    return out;
  }
  size_t deletes_written() {
    size_t n = 0;
    for (const auto& w : recorder_->written()) n += w.starts_with("TRLM_BLE&D&");
    return n;
  }

  tr::test::FastClock clock_fast_;
  tr::ScanState scan_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::unique_ptr<tr::RecorderLink> link_;
  std::mutex link_mu_;
  std::shared_ptr<external_recorder::projection::ProjectionHolder> projection_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<batches::BatchQueue> queue_;
  batches::BatchRunPorts run_ports_;
  std::function<void(const std::string&)> before_import_, after_import_;
  std::thread worker_;
  std::atomic<bool> killed_{false};
  std::filesystem::path root_;  // empty: the fixture's own folder
  // Sees each published job on the publishing thread.
  std::function<void(const Value& job)> on_job_published_;
  std::mutex journal_mu_;
  std::vector<std::pair<std::string, Value>> journal_;  // guarded by journal_mu_
  std::vector<Value> journalled_items_;                 // guarded by journal_mu_
};

}  // namespace

TEST_F(BatchWorkerTest, ABluetoothBatchEndsAsMemosWithTheirRecorderMembersAndVerifiedDeletions) {
  connect();
  allow_cleanup();
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  EXPECT_EQ(batch()["status"], "completed");
  for (size_t i = 0; i < 2; ++i) {
    const Value it = item(i);
    EXPECT_EQ(it["download_status"], "saved");
    EXPECT_EQ(it["import_status"], "imported");
    EXPECT_EQ(it["import_created"], true);
    EXPECT_EQ(it["cleanup_status"], "deleted") << it.dump();
    EXPECT_TRUE(it["cleanup_attempted_at"].is_string());
    auto memo = stored_memo(it["memo_id"].get<std::string>());
    ASSERT_TRUE(memo);
    EXPECT_EQ((*memo)["recorder_device_id"], "dev-1");
    EXPECT_EQ((*memo)["recorder_source_identity"], it["identity"]);
    EXPECT_EQ((*memo)["recorder_file"]["name"], it["file"]["name"]);
    EXPECT_EQ((*memo)["recorder_source_sha256"], it["copy"]["sha256"]);
  }
  EXPECT_EQ(memo_count(), 2);
  // Each received copy is journalled once, as its job stood when the copy was recorded.
  const auto results = journalled("transfer_result");
  ASSERT_EQ(results.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i]["phase"], "saved");
    EXPECT_EQ(results[i]["job_id"], item(i)["id"]);
  }
  EXPECT_EQ(recorder_->deleted(), (std::vector<std::string>{"REC/REC001.wav", "REC/REC002.wav"}));
  // Each step of an item is journalled as the item then stood.
  {
    std::lock_guard lock(journal_mu_);
    for (size_t i = 0; i < 2; ++i) {
      std::vector<std::string> stages;
      for (const Value& journalled : journalled_items_)
        if (journalled["id"] == item(i)["id"])
          stages.push_back(journalled.value("download_status", "") + "/" + journalled.value("import_status", "") +
                           "/" + journalled.value("cleanup_status", ""));
      EXPECT_EQ(stages, (std::vector<std::string>{"running/pending/", "saved/pending/", "saved/running/",
                                                  "saved/imported/", "saved/imported/unknown",
                                                  "saved/imported/deleted"}))
          << i;
    }
  }
  // Each original was read twice (the transfer and the proof) before its delete command.
  const auto written = recorder_->written();
  size_t reads = 0;
  for (const auto& w : written) {
    if (w == "TRLM_BLE&U&REC&REC001.wav") ++reads;
    if (w == "TRLM_BLE&D&REC&REC001.wav") {
      EXPECT_EQ(reads, 2u);
    }
  }
  EXPECT_FALSE(service_->batch_active_flag().load());
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchWorkerTest, ATransferredOriginalsHashIsNotedOnlyForTheSessionTheLiveStateStillShows) {
  struct Case {
    const char* what;
    const char* file;          // a file no earlier case copied, so it is transferred
    const char* live_session;  // the session the live state shows once the transfer ends; none: the batch's
    bool noted;
  } cases[] = {{"the batch's session", "REC001.wav", nullptr, true},
               {"another session by then", "REC002.wav", "a-later-session", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_service();
    connect();
    auto transfer = run_ports_.recorder.transfer;
    run_ports_.recorder.transfer = [&, transfer](const tr::DeviceFile& file, std::string_view job_id,
                                                 external_recorder::files::ReceiveJob& job, bool wifi,
                                                 const std::atomic<uint32_t>& cancel) {
      auto received = transfer(file, job_id, job, wifi, cancel);
      if (c.live_session) service_->publish_connecting(Value{{"id", "dev-1"}, {"name", "KVB-100"}}, c.live_session);
      return received;
    };
    Value r = request(ids_of({c.file}));
    r["request_id"] = core::new_uuid_v4();
    auto created = queue_->create_batch(r);
    ASSERT_TRUE(created && *created);
    worker_.join();
    Value batches_now = document_->cached_copy()["batches"];
    const Value it = batches_now[batches_now.size() - 1]["items"][0];
    ASSERT_EQ(it["download_status"], "saved") << it.dump();
    const auto linked = service_->linked_sources();
    const auto found = linked.find({it["identity"].get<std::string>(), link_->session_id});
    ASSERT_EQ(found != linked.end(), c.noted);
    if (c.noted) {
      EXPECT_EQ(found->second, it["copy"]["source_copy"]["sha256"]);
    }
  }
}

TEST_F(BatchWorkerTest, AnOriginalThatNoLongerHashesEqualIsNeverDeleted) {
  connect();
  allow_cleanup();
  // The recording on the device changes between the transfer and the proof.
  before_import_ = [this](const std::string&) { recorder_->set_content_salt(0x5a); };
  start_batch(ids_of({"REC001.wav"}));
  EXPECT_EQ(item(0)["import_status"], "imported");
  EXPECT_EQ(item(0)["cleanup_status"], "not_attempted");
  EXPECT_EQ(item(0)["cleanup_error"], batches::kNotVerifiedText);
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_TRUE(recorder_->deleted().empty());
}

TEST_F(BatchWorkerTest, DeletionOutcomesOtherThanAConfirmedAbsenceAreNeverDeleted) {
  struct Case {
    const char* name;
    const char* file;  // a file no earlier case copied, so none is satisfied by a reused copy
    bool refuse, keep;
    const char* status;
    const char* error;
  } cases[] = {{"refused", "REC001.wav", true, false, "failed", batches::kRefusedDeletionText},
               {"still listed", "REC002.wav", false, true, "unknown", batches::kAbsenceUnverifiedText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->refuse_deletions(c.refuse);
    recorder_->keep_deleted_files(c.keep);
    open_service();
    connect();
    allow_cleanup();
    std::vector<std::pair<std::string, std::string>> probes;
    run_ports_.probe_link = [&probes](std::string_view error, std::string_view operation) {
      probes.emplace_back(std::string(error), std::string(operation));
    };
    Value r = request(ids_of({c.file}));
    r["request_id"] = core::new_uuid_v4();
    auto created = queue_->create_batch(r);
    ASSERT_TRUE(created && *created);
    worker_.join();
    Value batches_now = document_->cached_copy()["batches"];
    Value it = batches_now[batches_now.size() - 1]["items"][0];
    EXPECT_EQ(it["cleanup_status"], c.status) << it.dump();
    EXPECT_EQ(it["cleanup_error"], c.error);
    EXPECT_EQ(it["cleanup_session"], link_->session_id);
    EXPECT_EQ(recorder_->deleted().size(), c.keep ? 1u : 0u);
    // An unknown outcome has the link checked; a refusal is a clear answer and needs none.
    if (std::string(c.status) == "unknown") {
      ASSERT_EQ(probes.size(), 1u);
      EXPECT_EQ(probes[0].first, batches::kCleanupUnknownProbeText);
      EXPECT_EQ(probes[0].second, "deletion");
      EXPECT_TRUE(journalled("cleanup_unknown").empty()) << "the run writes no line of its own";
    } else {
      EXPECT_TRUE(probes.empty());
    }
    run_ports_.probe_link = nullptr;
  }
}

TEST_F(BatchWorkerTest, AKillMidBatchResumesWithoutLosingOrDuplicatingAMemoAndDeletesNothingThen) {
  connect();
  allow_cleanup();
  // The first import commits its memo, then the process dies before the item records it.
  after_import_ = [this](const std::string&) {
    after_import_ = nullptr;
    throw Killed();
  };
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  ASSERT_TRUE(killed_);
  EXPECT_EQ(item(0)["import_status"], "running");
  EXPECT_EQ(memo_count(), 1);

  open_service();  // the next run
  EXPECT_EQ(batch()["status"], "paused");
  EXPECT_EQ(batch()["manual_recovery_required"], true);
  EXPECT_EQ(batch()["cleanup_recovery_blocked"], true);
  EXPECT_EQ(item(0)["download_status"], "saved");
  EXPECT_EQ(item(0)["import_status"], "pending");
  connect();
  auto op = service_->begin_operation();
  ASSERT_TRUE(op);
  batches::run_batch_worker(*document_, run_ports_, batch()["id"].get<std::string>(), link_->session_id,
                            std::move(*op), queue_->worker_state());
  EXPECT_EQ(batch()["status"], "completed");
  EXPECT_EQ(item(0)["import_status"], "imported");
  EXPECT_EQ(item(0)["import_created"], false);  // the memo of the first run came back
  EXPECT_EQ(item(1)["import_status"], "imported");
  EXPECT_EQ(memo_count(), 2);
  // A batch of an earlier run never deletes originals.
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_FALSE(item(0).contains("cleanup_status"));
}

constexpr const char* kKilledRunRoot = "VESPERLYN_TEST_KILLED_BATCH_ROOT";

// The first run of the test below, in a process of its own: it dies by SIGKILL once the first
// recording's memo is committed and before its item records it.
TEST_F(BatchWorkerTest, KilledRunChild) {
  const char* root = std::getenv(kKilledRunRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of ASigkilledRunResumes";
  ASSERT_NO_FATAL_FAILURE(move_to(root));
  connect();
  allow_cleanup();
  after_import_ = [](const std::string&) { ::raise(SIGKILL); };
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  ADD_FAILURE() << "the run should have died";
}

TEST_F(BatchWorkerTest, ASigkilledRunResumesAsAPausedRecoveryWithoutADuplicateMemo) {
  vtest::TempDir root;
  vtest::RunOptions run;
  run.env = vtest::sanitizer_environment();
  run.env.push_back(std::string(kKilledRunRoot) + "=" + root.path().string());
  run.env.push_back("PATH=/usr/bin:/bin");
  run.timeout = std::chrono::seconds(120);
  auto child = vtest::run(std::filesystem::read_symlink("/proc/self/exe"),
                          {"--gtest_filter=BatchWorkerTest.KilledRunChild"}, run);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_FALSE(child->timed_out);
  ASSERT_FALSE(child->exit_code.has_value()) << child->out << child->err;

  // The next run of the program over what the killed one left on disk.
  ASSERT_NO_FATAL_FAILURE(move_to(root.path()));
  EXPECT_EQ(memo_count(), 1);
  EXPECT_EQ(batch()["status"], "paused");
  EXPECT_EQ(batch()["manual_recovery_required"], true);
  EXPECT_EQ(batch()["cleanup_recovery_blocked"], true);
  EXPECT_EQ(item(0)["download_status"], "saved");
  EXPECT_EQ(item(0)["import_status"], "pending");
  connect();
  auto op = service_->begin_operation();
  ASSERT_TRUE(op);
  batches::run_batch_worker(*document_, run_ports_, batch()["id"].get<std::string>(), link_->session_id,
                            std::move(*op), queue_->worker_state());
  EXPECT_EQ(batch()["status"], "completed");
  EXPECT_EQ(item(0)["import_status"], "imported");
  EXPECT_EQ(item(0)["import_created"], false);
  EXPECT_EQ(item(1)["import_status"], "imported");
  EXPECT_EQ(memo_count(), 2);
  EXPECT_EQ(deletes_written(), 0u);
}

TEST_F(BatchWorkerTest, AFullDiskPausesTheBatchWithTheItemPendingAndAMissingFileFailsOnlyItself) {
  connect({Value{{"id", "gone-id"}, {"directory", "REC"}, {"name", "GONE.wav"}, {"size_bytes", 100},
                 {"duration_sec", 3.0}}});
  // The recorder cannot open the file that is gone: only that item fails.
  start_batch(ids_of({"GONE.wav", "REC001.wav"}));
  EXPECT_EQ(item(0)["download_status"], "failed");
  EXPECT_TRUE(item(0)["download_error"].is_string());
  EXPECT_EQ(item(1)["import_status"], "imported") << item(1).dump();
  EXPECT_EQ(batch()["status"], "completed_with_errors") << batch()["error"];

  // A full disk is never the file's fault: back to pending and the batch pauses.
  open_service();
  connect();
  auto real = run_ports_.recorder.transfer;
  run_ports_.recorder.transfer = [](const tr::DeviceFile&, std::string_view, external_recorder::files::ReceiveJob&, bool,
                                    const std::atomic<uint32_t>&) -> std::expected<batches::ReceivedCopy, batches::TransferFailure> {
    return std::unexpected(batches::TransferFailure{"Write failed: No Space left on device"});
  };
  Value r = request(ids_of({"REC002.wav"}));
  r["request_id"] = core::new_uuid_v4();
  auto created = queue_->create_batch(r);
  ASSERT_TRUE(created && *created);
  worker_.join();
  Value all = document_->cached_copy()["batches"];
  Value last = all[all.size() - 1];
  EXPECT_EQ(last["status"], "paused");
  EXPECT_EQ(last["error"], batches::kTransferPausedText);
  EXPECT_EQ(last["items"][0]["download_status"], "pending");
  EXPECT_EQ(last["items"][0]["download_error"], "Write failed: No Space left on device");
}

TEST_F(BatchWorkerTest, APermissionWithdrawnDuringTheProofStopsTheDeleteBeforeItsCommand) {
  connect();
  allow_cleanup();
  std::atomic<uint64_t> authorization{0};
  run_ports_.cleanup_authorization = [&authorization] { return authorization.load(); };
  // The user disconnects (or forgets the recorder) while the original is read again for the proof.
  auto read_back = run_ports_.recorder.read_back;
  run_ports_.recorder.read_back = [&, read_back](const tr::DeviceFile& file,
                                                 external_recorder::wifi::ReceiveSink& sink,
                                                 const std::atomic<uint32_t>& cancel) {
    authorization.fetch_add(1);
    return read_back(file, sink, cancel);
  };
  start_batch(ids_of({"REC001.wav"}));
  EXPECT_EQ(item(0)["import_status"], "imported");
  EXPECT_EQ(item(0)["cleanup_status"], "not_attempted") << item(0).dump();
  EXPECT_EQ(item(0)["cleanup_error"], batches::kCleanupRevokedText);
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_TRUE(recorder_->deleted().empty());
}

TEST_F(BatchWorkerTest, AWithdrawalDuringTheDeleteCommandWaitsUntilItsOutcomeIsStored) {
  connect();
  allow_cleanup();
  std::mutex connection_settings;
  run_ports_.hold_connection = [&] { return std::unique_lock<std::mutex>(connection_settings); };
  std::atomic<uint64_t> authorization{0};
  run_ports_.cleanup_authorization = [&authorization] { return authorization.load(); };
  // The user switches deletion off once the command is on its way: the withdrawal advances the
  // generation and then takes the lock, as the recorder actions do.
  std::thread withdrawal;
  std::mutex seen_mu;
  std::condition_variable seen_cv;
  bool withdrawal_locked = false;
  Value status_seen;
  auto delete_original = run_ports_.recorder.delete_original;
  run_ports_.recorder.delete_original = [&, delete_original](const tr::DeviceFile& file) {
    withdrawal = std::thread([&] {
      authorization.fetch_add(1);
      std::lock_guard held(connection_settings);
      std::lock_guard lock(seen_mu);
      status_seen = item(0)["cleanup_status"];
      withdrawal_locked = true;
      seen_cv.notify_all();
    });
    {
      // A lock that is not held lets the withdrawal in at once; a held one keeps it out.
      std::unique_lock lock(seen_mu);
      seen_cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return withdrawal_locked; });
    }
    return delete_original(file);
  };
  start_batch(ids_of({"REC001.wav"}));
  withdrawal.join();
  EXPECT_EQ(item(0)["cleanup_status"], "deleted") << item(0).dump();
  EXPECT_EQ(status_seen, "deleted");
  EXPECT_EQ(deletes_written(), 1u);
}

// What reached reconstruction's intake and the automatic processing.
struct AfterImportCalls {
  std::mutex mu;
  std::vector<std::string> admitted, processed;
  std::vector<Value> admitted_with;
};

TEST_F(BatchWorkerTest, OnlyAMemoTheBatchMadeGoesToReconstructionAndAHeldOneIsNotProcessedYet) {
  connect();
  AfterImportCalls calls;
  run_ports_.admit_imported_memo = [&](std::string_view memo_id, std::string_view device_id, bool enabled,
                                       const Value& qualification) -> core::Result<bool> {
    std::lock_guard lock(calls.mu);
    calls.admitted.emplace_back(memo_id);
    calls.admitted_with.push_back(Value{{"device_id", device_id}, {"enabled", enabled}, {"qualification", qualification}});
    // The first recording waits for its conversation, the second does not.
    return calls.admitted.size() == 1;
  };
  run_ports_.after_import = [&](std::string_view memo_id) -> core::Status {
    std::lock_guard lock(calls.mu);
    calls.processed.emplace_back(memo_id);
    return {};
  };
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    Value record = external_recorder::sync::default_device_sync_record();
    record["auto_reconstruct"] = true;
    record["capture_qualification"] = Value{{"version", "q1"}};
    d["devices"]["dev-1"] = record;
    return Value();
  }));
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  EXPECT_EQ(batch()["status"], "completed") << batch().dump();
  const std::string first = item(0)["memo_id"].get<std::string>();
  const std::string second = item(1)["memo_id"].get<std::string>();
  EXPECT_EQ(calls.admitted, (std::vector<std::string>{first, second}));
  for (const Value& with : calls.admitted_with)
    EXPECT_EQ(with, (Value{{"device_id", "dev-1"}, {"enabled", true}, {"qualification", {{"version", "q1"}}}}));
  EXPECT_EQ(calls.processed, (std::vector<std::string>{second}));

  // The same recordings asked for again come back as the memos already made: no second intake,
  // straight to their processing.
  Value again = request(ids_of({"REC001.wav", "REC002.wav"}));
  again["request_id"] = core::new_uuid_v4();
  auto created = queue_->create_batch(again);
  ASSERT_TRUE(created) << created.error().message;
  worker_.join();
  const Value second_batch = document_->cached_copy()["batches"][1];
  EXPECT_EQ(second_batch["status"], "completed") << second_batch.dump();
  EXPECT_EQ(second_batch["items"][0]["import_created"], false);
  EXPECT_EQ(calls.admitted.size(), 2u);
  EXPECT_EQ(calls.processed, (std::vector<std::string>{second, first, second}));
}

TEST_F(BatchWorkerTest, AFailedIntakeOrProcessingRequestPausesTheBatchWithItsTextAndTheImportKept) {
  connect();
  std::string failing = "intake";
  size_t admitted = 0, processed = 0;
  run_ports_.admit_imported_memo = [&](std::string_view, std::string_view, bool, const Value&) -> core::Result<bool> {
    ++admitted;
    if (failing == "intake") return core::fail("database is locked");
    return false;
  };
  run_ports_.after_import = [&](std::string_view) -> core::Status {
    ++processed;
    if (failing == "processing") return core::fail("The processing service is not running");
    return {};
  };
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  EXPECT_EQ(batch()["status"], "paused") << batch().dump();
  EXPECT_EQ(batch()["error"], "database is locked");
  EXPECT_EQ(item(0)["import_status"], "imported");
  EXPECT_NE(item(1)["download_status"], "saved");
  EXPECT_EQ(admitted, 1u);
  EXPECT_EQ(processed, 0u);

  // Continued: the memo the batch made goes to the intake again, then its processing request
  // fails and pauses the batch at the same item.
  failing = "processing";
  ASSERT_TRUE(queue_->continue_batch(Value{{"batch_id", batch()["id"]}, {"session_id", link_->session_id}}, false, false));
  worker_.join();
  EXPECT_EQ(batch()["status"], "paused") << batch().dump();
  EXPECT_EQ(batch()["error"], "The processing service is not running");
  EXPECT_EQ(admitted, 2u);
  EXPECT_EQ(processed, 1u);
  EXPECT_NE(item(1)["download_status"], "saved");
  EXPECT_EQ(memo_count(), 1);

  failing.clear();
  ASSERT_TRUE(queue_->continue_batch(Value{{"batch_id", batch()["id"]}, {"session_id", link_->session_id}}, false, false));
  worker_.join();
  EXPECT_EQ(batch()["status"], "completed") << batch().dump();
  EXPECT_EQ(memo_count(), 2);
}

TEST_F(BatchWorkerTest, AReceiptLeftBehindByTheItemsJobIsFinishedAfterItsTransferOrShownAsAWarning) {
  connect();
  const std::filesystem::path jobs = dir_.path() / "data" / "recorder-demo" / "jobs";
  std::vector<std::filesystem::path> stale_temps;
  std::vector<std::string> planted;
  const std::filesystem::path folder = library().destination;
  on_job_published_ = [&](const Value& job) {
    // A receive job of this item that an earlier process left as it died, its clean-up undone;
    // the second item's temporary file was replaced meanwhile.
    if (job["phase"] != "preparing" || !job["id"].is_string()) return;
    const std::string id = job["id"];
    if (std::find(planted.begin(), planted.end(), id) != planted.end()) return;
    planted.push_back(id);
    auto stale = external_recorder::files::create_receive_job(dir_.path() / "data", folder, "STALE.WAV", id,
                                                              std::nullopt);
    EXPECT_TRUE(stale) << stale.error().message;
    if (stale) {
      EXPECT_TRUE(external_recorder::files::write_received_chunk(**stale, "partial"));
      (*stale)->closed = true;
      stale_temps.push_back(folder / external_recorder::files::temporary_folder_name((*stale)->manifest.token));
      stale->reset();
    }
    if (planted.size() == 2 && !stale_temps.empty()) {
      std::ofstream(stale_temps.back() / "replacement") << "someone else's";
      std::filesystem::rename(stale_temps.back() / "replacement", stale_temps.back() / "original.part");
    }
  };
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  EXPECT_EQ(batch()["status"], "completed") << batch().dump();
  ASSERT_EQ(stale_temps.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(stale_temps[0]));
  EXPECT_TRUE(std::filesystem::exists(stale_temps[1] / "original.part"));
  size_t receipts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(jobs)) receipts += entry.path().extension() == ".json";
  EXPECT_EQ(receipts, 1u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(item(i)["import_status"], "imported") << item(i).dump();
  const Value job = service_->live_state_copy()["job"];
  ASSERT_TRUE(job["warning"].is_string()) << job.dump();
  EXPECT_EQ(job["warning"], "File identity changed; preserved " + (stale_temps[1] / "original.part").string());
}

TEST_F(BatchWorkerTest, AnImportOfThisSessionIsNeverQueuedAgainAndARepeatedRequestMakesNoSecondMemo) {
  // A recorder whose file names carry their time, as automatic sync needs them.
  const std::string name = "2026-12-27 09:30:00.wav";
  vtest::RecorderSimulatorSetup setup;
  setup.folders = {{"REC", {{name, 12, 3'000}}}};
  tr::install_bridge_wire(nullptr);
  recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
  bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
  bridge_->candidates = {{"AA:01", "KVB-100", -70}};
  tr::install_bridge_wire(bridge_);
  connect();
  start_batch(ids_of({name}));
  ASSERT_EQ(item(0)["import_status"], "imported") << item(0).dump();
  const std::string identity = item(0)["identity"].get<std::string>();
  EXPECT_TRUE(service_->identity_imported(identity));
  EXPECT_EQ(memo_count(), 1);

  // The next automatic pass of this session, after the user cleared the finished batch from the
  // queue: the recording is not chosen again.
  auto listed = batches::device_file_from_json(service_->live_state_copy()["files"][0]);
  ASSERT_TRUE(listed) << listed.error().message;
  external_recorder::sync::CandidateInput input;
  input.device_id = "dev-1";
  input.files = {*listed};
  input.policy_in_force = true;
  const int64_t clock_ms = *external_recorder::sync::parse_recorder_timestamp("2026-12-27 10:00:00");
  input.clock = external_recorder::sync::ClockReading{true, clock_ms, 5'000'000};
  input.started_ms = 5'000'100;
  input.boundary_ms = 5'000'000 - 3'600'000;
  EXPECT_EQ(external_recorder::sync::select_automatic_candidates(input).value().file_ids.size(), 1u);
  input.imported_this_session = service_->imported_identities();
  EXPECT_TRUE(external_recorder::sync::select_automatic_candidates(input).value().file_ids.empty());

  // The same recording asked for again in a new batch comes back as the memo already made.
  Value r = request(ids_of({name}));
  r["request_id"] = core::new_uuid_v4();
  auto created = queue_->create_batch(r);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(*created);
  worker_.join();
  const Value all = document_->cached_copy()["batches"];
  ASSERT_EQ(all.size(), 2u);
  const Value again = all[1]["items"][0];
  EXPECT_EQ(again["import_status"], "imported") << again.dump();
  EXPECT_EQ(again["memo_id"], item(0)["memo_id"]);
  EXPECT_EQ(again["import_created"], false);
  EXPECT_EQ(memo_count(), 1);

  // A lost link ends the session and what it knew.
  service_->publish_disconnected("lost");
  EXPECT_FALSE(service_->identity_imported(identity));
}

// A cancel that lands once the listing has answered is no refusal of the request: the original is
// asked for, and the receive stops the stream before it answers "canceled".
TEST_F(BatchWorkerTest, ACancelAfterTheListingOfASourceCheckStopsTheRequestedStreamFirst) {
  connect();
  const std::atomic<uint32_t> no_cancel{0};
  auto listed = tr::list_files(*link_, no_cancel);
  ASSERT_TRUE(listed) << listed.error().message;
  const auto file = std::find_if(listed->files.begin(), listed->files.end(),
                                 [](const tr::DeviceFile& f) { return f.name == "REC001.wav"; });
  ASSERT_NE(file, listed->files.end());
  std::atomic<uint32_t> cancel{0};
  batches::RecorderAccess access = run_ports_.recorder;
  auto list_files = access.list_files;
  access.list_files = [&cancel, list_files](const std::atomic<uint32_t>& flag) {
    auto listing = list_files(flag);
    cancel.store(1, std::memory_order_release);
    return listing;
  };
  const size_t written_before = recorder_->written().size();
  const auto checked = batches::check_source_integrity(*document_, access, link_->session_id, *file, cancel,
                                                       Value{{"size_bytes", 3'000}, {"sha256", std::string(64, '0')}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, batches::kRunCanceledText);
  const std::vector<std::string> written = recorder_->written();
  std::vector<std::string> after(written.begin() + static_cast<long>(written_before), written.end());
  const auto request = std::find(after.begin(), after.end(), "TRLM_BLE&U&REC&REC001.wav");
  ASSERT_NE(request, after.end()) << "the original is asked for";
  EXPECT_NE(std::find(request, after.end(), "TRLM_BLE&SHUT"), after.end()) << "and its stream stopped";
  EXPECT_EQ(service_->live_state_copy()["integrity_check"]["phase"], "canceled");
  // The settled stop leaves the link answering the next command.
  EXPECT_TRUE(tr::check_recording_state(*link_, no_cancel));
}

TEST_F(BatchWorkerTest, AFailedCheckOfAKeptCopyProbesTheLinkInsteadOfDroppingIt) {
  connect();
  start_batch(ids_of({"REC001.wav"}));
  ASSERT_EQ(item(0)["import_status"], "imported");
  const std::string identity = item(0)["identity"].get<std::string>();
  std::vector<std::pair<std::string, std::string>> probes;
  run_ports_.probe_link = [&probes](std::string_view error, std::string_view operation) {
    probes.emplace_back(std::string(error), std::string(operation));
  };
  // The kept copy is checked against the original while the user starts recording on the device.
  auto list_files = run_ports_.recorder.list_files;
  run_ports_.recorder.list_files = [this, list_files](const std::atomic<uint32_t>& cancel) {
    recorder_->set_recording(true);
    return list_files(cancel);
  };
  Value r = request(ids_of({"REC001.wav"}));
  r["request_id"] = core::new_uuid_v4();
  auto created = queue_->create_batch(r);
  ASSERT_TRUE(created && *created) << (created ? "" : created.error().message);
  worker_.join();
  const Value all = document_->cached_copy()["batches"];
  EXPECT_EQ(all[all.size() - 1]["status"], "paused");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(all[all.size() - 1]["error"], probes[0].first);
  EXPECT_EQ(probes[0].second, "source_verification");
  // The link is the probe's to judge: nothing here published it as lost.
  EXPECT_EQ(service_->live_state_copy()["phase"], "ready");
  EXPECT_TRUE(service_->identity_imported(identity));
  EXPECT_EQ(memo_count(), 1);
}

TEST_F(BatchWorkerTest, AKeptCopyThatCannotBeCheckedForWantOfASessionPausesWithItsOwnText) {
  connect();
  start_batch(ids_of({"REC001.wav"}));
  ASSERT_EQ(item(0)["import_status"], "imported");
  // The batch's session is gone by the time the same recording is asked for again.
  run_ports_.recorder = batches::current_link_recorder_access([]() -> tr::RecorderLink* { return nullptr; }, link_mu_,
                                                             batches::kReconnectSameDeviceText);
  std::vector<std::string> probes;
  run_ports_.probe_link = [&probes](std::string_view error, std::string_view) { probes.emplace_back(error); };
  Value r = request(ids_of({"REC001.wav"}));
  r["request_id"] = core::new_uuid_v4();
  auto created = queue_->create_batch(r);
  ASSERT_TRUE(created && *created);
  worker_.join();
  const Value all = document_->cached_copy()["batches"];
  EXPECT_EQ(all[all.size() - 1]["status"], "paused");
  EXPECT_EQ(all[all.size() - 1]["error"], batches::kReconnectToVerifyText);
  EXPECT_EQ(probes, (std::vector<std::string>{batches::kReconnectToVerifyText}));
  EXPECT_EQ(all[all.size() - 1]["items"][0]["download_status"], "pending");
  EXPECT_EQ(memo_count(), 1);
}

TEST_F(BatchWorkerTest, ASavedCopyReplacedByTheSameBytesIsNoLongerTheCopyAndIsNotImported) {
  connect();
  auto transfer = run_ports_.recorder.transfer;
  run_ports_.recorder.transfer = [transfer](const tr::DeviceFile& file, std::string_view job_id,
                                            external_recorder::files::ReceiveJob& job, bool wifi,
                                            const std::atomic<uint32_t>& cancel) {
    auto received = transfer(file, job_id, job, wifi, cancel);
    if (received) {
      // Another file with the same bytes takes the copy's place.
      const std::filesystem::path path = received->copy["path"].get<std::string>();
      std::filesystem::copy_file(path, path.string() + ".other");
      std::filesystem::rename(path.string() + ".other", path);
    }
    return received;
  };
  start_batch(ids_of({"REC001.wav"}));
  EXPECT_EQ(item(0)["download_status"], "saved");
  EXPECT_EQ(item(0)["import_status"], "failed") << item(0).dump();
  EXPECT_EQ(item(0)["import_error"], batches::kSavedCopyChangedText);
  EXPECT_EQ(memo_count(), 0);
}

TEST_F(BatchWorkerTest, AnOriginalWhoseMemoWentToTheTrashIsKept) {
  connect();
  allow_cleanup();
  // The user moves the new recording to the trash right after its import.
  after_import_ = [this](const std::string& memo_id) {
    with_writer([&](storage::Connection& c) {
      auto stmt = c.prepare("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.status', 'trashed') WHERE id = ?1");
      if (!stmt) ADD_FAILURE() << stmt.error().message;
      EXPECT_TRUE(stmt);
      if (stmt) {
        EXPECT_TRUE(stmt->bind_text(1, memo_id));
        EXPECT_TRUE(stmt->execute());
      }
      return 0;
    });
  };
  start_batch(ids_of({"REC001.wav"}));
  EXPECT_EQ(item(0)["import_status"], "imported") << item(0).dump();
  EXPECT_NE(item(0)["cleanup_status"], "deleted") << item(0).dump();
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_TRUE(recorder_->deleted().empty());
}

TEST_F(BatchWorkerTest, AnOriginalWhoseMemoKeepsItsAudioOutsideTheWorkspaceUploadsIsKept) {
  connect();
  allow_cleanup();
  // The memo made from the copy names a file outside its own folder of `uploads`: the recorder
  // library's copy, or a path that only looks like it is inside.
  std::vector<std::string> elsewhere;
  after_import_ = [&](const std::string& memo_id) {
    const std::string path = elsewhere.empty() ? item(0)["path"].get<std::string>()
                                               : (dir_.path() / "uploads" / memo_id / ".." / memo_id / "a.wav").string();
    elsewhere.push_back(path);
    with_writer([&](storage::Connection& c) {
      auto stmt = c.prepare("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.source_path', ?2) WHERE id = ?1");
      EXPECT_TRUE(stmt);
      if (stmt) {
        EXPECT_TRUE(stmt->bind_text(1, memo_id));
        EXPECT_TRUE(stmt->bind_text(2, path));
        EXPECT_TRUE(stmt->execute());
      }
      return 0;
    });
  };
  start_batch(ids_of({"REC001.wav", "REC002.wav"}));
  ASSERT_EQ(elsewhere.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(item(i)["import_status"], "imported") << item(i).dump();
    EXPECT_FALSE(item(i)["cleanup_status"].is_string()) << item(i).dump();
  }
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_TRUE(recorder_->deleted().empty());
}

TEST_F(BatchWorkerTest, TheWorkspaceWriteLockIsHeldForEachImportAndFromTheCopyCheckToTheStoredOutcome) {
  connect();
  allow_cleanup();
  workspace::DeletionLock workspace_lock;
  run_ports_.hold_workspace_writes = [&]() -> core::Result<std::shared_ptr<void>> {
    return std::shared_ptr<void>(std::make_shared<workspace::DeletionLock::Hold>(workspace_lock.lock_exclusive()));
  };
  // A trash move would have to wait at each of these points.
  std::vector<std::string> free_at;
  auto note_if_free = [&](const char* where) {
    if (workspace_lock.try_lock_shared()) free_at.emplace_back(where);
  };
  after_import_ = [&](const std::string&) { note_if_free("import"); };
  auto delete_original = run_ports_.recorder.delete_original;
  run_ports_.recorder.delete_original = [&, delete_original](const tr::DeviceFile& file) {
    note_if_free("delete command");
    return delete_original(file);
  };
  start_batch(ids_of({"REC001.wav"}));
  EXPECT_EQ(item(0)["cleanup_status"], "deleted") << item(0).dump();
  EXPECT_TRUE(free_at.empty()) << free_at.front();
  // Given back once the outcome is stored.
  EXPECT_TRUE(workspace_lock.try_lock_exclusive());
}

// A batch receives only into the library folder it fixed when it was made: a library folder
// replaced since, or a stored destination that is no longer the library's path, fails the item
// before the recorder is asked for anything, as the storage's fault, and the batch pauses with
// the item still to do.
TEST_F(BatchWorkerTest, ABatchReceivesOnlyIntoTheLibraryFolderItFixed) {
  struct Case {
    const char* what;
    std::function<void(Value& batch)> change;
    const char* error;
  } cases[] = {
      {"the library folder was replaced",
       [&](Value&) {
         const std::filesystem::path folder = library().destination;
         std::filesystem::rename(folder, folder.string() + "-before");
         std::filesystem::create_directory(folder);
       },
       "Recorder library changed; this batch's fixed destination was preserved"},
      {"the stored destination is another folder",
       [&](Value& batch) { batch["destination"] = (dir_.path() / "elsewhere").string(); },
       batches::kDestinationChangedText},
  };
  std::filesystem::create_directory(dir_.path() / "elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_service();
    connect();
    std::optional<std::tuple<std::string, std::string, external_recorder::ClaimedOperation>> held;
    batches::BatchCreationPorts ports;
    ports.open_library = [this] { return library(); };
    ports.check_target_folder = [](std::string_view) -> core::Status { return {}; };
    ports.spawn_worker = [&held](std::string batch_id, std::string session_id, external_recorder::ClaimedOperation op) {
      held.emplace(std::move(batch_id), std::move(session_id), std::move(op));
    };
    queue_ = std::make_unique<batches::BatchQueue>(*document_, std::move(ports));
    Value r = request(ids_of({"REC001.wav"}));
    r["request_id"] = core::new_uuid_v4();
    auto created = queue_->create_batch(r);
    ASSERT_TRUE(created && *created);
    ASSERT_TRUE(held);
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      c.change(d["batches"][d["batches"].size() - 1]);
      return Value();
    }));
    const size_t writes = recorder_->written().size();
    run_worker(std::get<0>(*held), std::get<1>(*held), std::move(std::get<2>(*held)));
    const Value all = document_->cached_copy()["batches"];
    const Value last = all[all.size() - 1];
    EXPECT_EQ(last["status"], "paused") << last.dump();
    EXPECT_EQ(last["error"], batches::kTransferPausedText);
    EXPECT_EQ(last["items"][0]["download_status"], "pending");
    EXPECT_EQ(last["items"][0]["download_error"], c.error);
    EXPECT_EQ(service_->live_state_copy()["job"]["failure_scope"], "storage");
    EXPECT_EQ(recorder_->written().size(), writes);
  }
  EXPECT_EQ(memo_count(), 0);
}

// A batch stored without the session the clean-up needs: a preference that keeps the original
// decides first, and only a clean-up that would go on ends the run for the missing member. (A
// batch without its device never gets that far: its transfer already refuses the recorder.)
struct CleanupMemberCase {
  const char* member;
  bool cleanup_allowed;
  const char* run_error;  // null: the run completes and the original stays
};

class CleanupMemberOrderTest : public BatchWorkerTest, public ::testing::WithParamInterface<CleanupMemberCase> {};

TEST_P(CleanupMemberOrderTest, ACleanupThatKeepsTheOriginalDecidesBeforeAMissingBatchMemberEndsTheRun) {
  const CleanupMemberCase& c = GetParam();
  connect();
  allow_cleanup();
  // The worker is held back until the stored batch lost its member.
  std::optional<std::tuple<std::string, std::string, external_recorder::ClaimedOperation>> held;
  batches::BatchCreationPorts ports;
  ports.open_library = [this] { return library(); };
  ports.check_target_folder = [](std::string_view) -> core::Status { return {}; };
  ports.spawn_worker = [&held](std::string batch_id, std::string session_id, external_recorder::ClaimedOperation op) {
    held.emplace(std::move(batch_id), std::move(session_id), std::move(op));
  };
  queue_ = std::make_unique<batches::BatchQueue>(*document_, std::move(ports));
  auto created = queue_->create_batch(request(ids_of({"REC001.wav"})));
  ASSERT_TRUE(created && *created);
  ASSERT_TRUE(held);
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    Value& b = d["batches"][0];
    b.erase(c.member);
    // Switched off after the batch was created with it.
    if (!c.cleanup_allowed) d["devices"]["dev-1"]["delete_after_import"] = false;
    return Value();
  }));
  run_worker(std::get<0>(*held), std::get<1>(*held), std::move(std::get<2>(*held)));
  EXPECT_EQ(item(0)["import_status"], "imported") << batch().dump();
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_TRUE(recorder_->deleted().empty());
  if (c.run_error == nullptr) {
    EXPECT_EQ(batch()["status"], "completed") << batch().dump();
    EXPECT_FALSE(item(0).contains("cleanup_status")) << batch().dump();
  } else {
    EXPECT_EQ(batch()["status"], "paused") << batch().dump();
    EXPECT_EQ(batch()["error"], c.run_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Order, CleanupMemberOrderTest,
                         ::testing::Values(CleanupMemberCase{"connection_session", false, nullptr},
                                           CleanupMemberCase{"connection_session", true,
                                                             "Missing connection_session"}));

// The recorder starts recording after the listing that showed the original unchanged: the last
// checks go on to the recorder's own answer, which stops the delete before its command and is
// stored, rather than the original being kept without a word.
TEST_F(BatchWorkerTest, ARecordingStartedJustBeforeTheDeleteIsStoredAsNotAttempted) {
  connect();
  allow_cleanup();
  std::mutex connection_mu;
  run_ports_.hold_connection = [this, &connection_mu] {
    recorder_->set_recording(true);
    service_->publish_recording_state(true);
    return std::unique_lock<std::mutex>(connection_mu);
  };
  start_batch(ids_of({"REC001.wav"}));
  EXPECT_EQ(item(0)["import_status"], "imported");
  EXPECT_EQ(item(0)["cleanup_status"], "not_attempted") << item(0).dump();
  EXPECT_EQ(item(0)["cleanup_error"], batches::kCleanupRecordingText);
  EXPECT_EQ(deletes_written(), 0u);
  EXPECT_TRUE(recorder_->deleted().empty());
}
