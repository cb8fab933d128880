// The manual import batch as the front end starts it: the controller's own link to the simulated
// recorder over the in-process bridge, the manual-priority handshake, the batch worker, and the
// recorder import into a real workspace.
#include <gtest/gtest.h>

#include <thread>

#include "../../transport/tests/fake_bridge_support.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/sync/device_preferences.h"
#include "workspace/imports/recorder_import.h"
#include "workspace/imports/tests/import_fixture.h"

namespace batches = external_recorder::batches;
namespace tr = external_recorder::transport;
using core::json::Value;

namespace {

constexpr const char* kStartRequestId = "0f4b8a6e-2c1d-4e3f-9a8b-7c6d5e4f3a21";

class BatchStartTest : public import_test::ImportFixture {
 protected:
  void tweak(workspace::ImportServices& s) override {
    s.validate_import_file = [](const std::filesystem::path&, std::string_view) -> core::Result<workspace::ProbedDuration> {
      return workspace::ProbedDuration{true, 12.0};
    };
    s.reconcile_publication_receipt = [](const std::filesystem::path& audio, std::string_view sha) -> core::Result<bool> {
      auto h = core::sha256_file_hex(audio);
      return h && *h == sha;
    };
  }

  void SetUp() override {
    ImportFixture::SetUp();
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup = simulator_setup();
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    bridge_->candidates = {{"AA:01", "KVB-100", -70}};
    tr::install_bridge_wire(bridge_);

    external_recorder::RecorderServicePorts service_ports;
    service_ports.journal_event = [this](std::string_view event, Value fields) {
      std::lock_guard lock(journal_mu_);
      journal_.emplace_back(std::string(event), std::move(fields));
    };
    service_ = external_recorder::RecorderService::create(std::move(service_ports));
    auto* writer = &ws().writer();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    controller_ = std::make_unique<external_recorder::RecorderController>(service_, clock_);

    external_recorder::BatchWiring wiring;
    wiring.document = document_;
    wiring.creation.open_library = [this] {
      const std::string lib = (dir_.path() / "library").string();
      return batches::RecorderLibrary{lib, Value{{"path", lib}}};
    };
    wiring.creation.check_target_folder = [](std::string_view) -> core::Status { return {}; };
    wiring.run.check_target_folder = wiring.creation.check_target_folder;
    wiring.run.import_recording = [this](std::string_view memo_id, const std::filesystem::path& path,
                                         const Value& metadata, const std::atomic<uint32_t>&) -> core::Result<Value> {
      const std::atomic<int32_t> no_cancel{0};
      auto memo = workspace::import_recorder_file(ctx(), memo_id, path, metadata, no_cancel);
      if (auto hook = std::exchange(after_import_, nullptr)) hook();
      return memo;
    };
    wiring.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(threads_mu_);
      threads_.emplace_back(std::move(task));
    };
    wiring.continue_batch = [](const Value&) -> core::Status { return core::fail("no restore in this test"); };
    adjust(wiring);
    controller_->attach_batches(std::move(wiring));
  }
  virtual vtest::RecorderSimulatorSetup simulator_setup() {
    vtest::RecorderSimulatorSetup setup;
    setup.folders = folders();
    return setup;
  }
  virtual void adjust(external_recorder::BatchWiring&) {}

  virtual std::vector<vtest::SimulatedFolder> folders() {
    return {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}}}};
  }

  void TearDown() override {
    join_workers();
    controller_.reset();
    document_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
    ImportFixture::TearDown();
  }

  void join_workers() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(threads_mu_);
      running.swap(threads_);
    }
    for (auto& t : running) t.join();
  }

  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return controller_->handle(action, body);
  }

  void connect() {
    ASSERT_TRUE(act("scan/start"));
    // The scan runs in the background; its candidates arrive in the live state.
    for (int i = 0; i < 500 && service_->live_state_copy()["candidates"].empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto connected = act("connect", Value{{"device_id", "AA:01"}});
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
  }

  Value ids_of(std::vector<std::string> names) {
    Value ids = Value::array();
    const Value files = service_->live_state_copy()["files"];
    for (const auto& name : names)
      for (const auto& f : files)
        if (f["name"] == name) ids.push_back(f["id"]);
    return ids;
  }
  Value body(Value file_ids, const char* request_id = kStartRequestId) {
    return Value{{"request_id", request_id}, {"file_ids", std::move(file_ids)}};
  }
  std::string error_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }
  Value stored_batches() { return document_->cached_copy()["batches"]; }
  int64_t memo_count() {
    return with_writer([](storage::Connection& c) { return *c.query_int64("SELECT COUNT(*) FROM memo_meta"); });
  }
  std::vector<std::string> journal_events() {
    std::lock_guard lock(journal_mu_);
    std::vector<std::string> names;
    for (const auto& [name, fields] : journal_) names.push_back(name);
    return names;
  }

  tr::test::FastClock clock_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<external_recorder::RecorderController> controller_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::function<void()> after_import_;
  std::mutex journal_mu_;
  std::vector<std::pair<std::string, Value>> journal_;
};

}  // namespace

TEST_F(BatchStartTest, ASelectionBecomesMemosAndTheManualOperationEndsWithTheBatch) {
  connect();
  const Value files = ids_of({"REC001.wav", "REC002.wav"});
  auto answered = act("batch/start", body(files));
  ASSERT_TRUE(answered) << answered.error().message;
  join_workers();

  const Value stored = stored_batches();
  ASSERT_EQ(stored.size(), 1u);
  const Value& batch = stored[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  EXPECT_EQ(batch["manual_priority"], true);
  EXPECT_EQ(batch["request"]["selection_provenance"], body(files));
  for (const Value& item : batch["items"]) {
    EXPECT_EQ(item["import_status"], "imported");
    auto memo = stored_memo(item["memo_id"].get<std::string>());
    ASSERT_TRUE(memo);
    EXPECT_EQ((*memo)["recorder_device_id"], "AA:01");
    EXPECT_EQ((*memo)["recorder_source_identity"], item["identity"]);
  }
  EXPECT_EQ(memo_count(), 2);
  // The worker ended the manual operation: priority released, the stop request cleared, the slot free.
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_EQ(service_->stop_request_flag().load(), 0);
  EXPECT_FALSE(service_->operation_running());
  EXPECT_FALSE(service_->batch_active_flag().load());
  const auto events = journal_events();
  auto position = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(position("manual_drain_begin"), position("batch_worker_start"));
  EXPECT_LT(position("batch_worker_start"), position("manual_owner_released"));
  EXPECT_LT(position("manual_owner_released"), static_cast<long>(events.size()));
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["message"], "Automatic sync restored.");
}

TEST_F(BatchStartTest, TheSameRequestAgainCreatesNothingAndAnotherSelectionUnderItsIdIsRefused) {
  connect();
  const Value first = body(ids_of({"REC001.wav"}));
  ASSERT_TRUE(act("batch/start", first));
  join_workers();
  EXPECT_EQ(error_of(act("batch/start", first)), "ok");
  join_workers();
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_EQ(memo_count(), 1);
  EXPECT_EQ(error_of(act("batch/start", body(ids_of({"REC002.wav"})))),
            "This request already belongs to another selection");
  Value extra = first;
  extra["transport"] = "ble";
  EXPECT_EQ(error_of(act("batch/start", extra)), "This request already belongs to another selection");
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(BatchStartTest, RefusalsLeaveNoOwnerAndNoBatch) {
  connect();
  const Value one = ids_of({"REC001.wav"});
  struct Case {
    Value body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Value{{"file_ids", one}}, "Missing request_id"},
      {body(one, "not-a-uuid"), "Invalid batch request ID"},
      {body(Value::array({"no-such-file"})), batches::kFileNotListedText},
      {body(Value::array()), batches::kSelectionSizeText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(act("batch/start", c.body)), c.error) << c.body.dump();
    EXPECT_FALSE(service_->has_priority_owner()) << c.body.dump();
    EXPECT_EQ(service_->stop_request_flag().load(), 0);
  }
  join_workers();
  EXPECT_TRUE(stored_batches().is_null() || stored_batches().empty());
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchStartTest, WithoutAConnectedRecorderNothingIsClaimed) {
  EXPECT_EQ(error_of(act("batch/start", body(Value::array({"x"})))), "Missing id");
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(BatchStartTest, ADisconnectMidBatchPausesItInsteadOfReachingAGoneLink) {
  connect();
  // The user disconnects while the first recording is being imported.
  after_import_ = [this] { (void)act("disconnect"); };
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav", "REC002.wav"}))));
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "paused") << batch.dump();
  EXPECT_EQ(batch["items"][0]["import_status"], "imported");
  EXPECT_NE(batch["items"][1]["import_status"], "imported");
  EXPECT_EQ(memo_count(), 1);
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_FALSE(service_->operation_running());
}

namespace {

// The simulator's clock reads 2026-12-27 10:00:00.
class AutomaticPollTest : public BatchStartTest {
 protected:
  std::vector<vtest::SimulatedFolder> folders() override {
    return {{"REC", {{"2026-12-27 09:30:00.wav", 12, 3'000}, {"2026-12-26 09:00:00.wav", 12, 3'000},
                     {"REC003.wav", 12, 3'000}}}};
  }
  // The confirmed recorder, with automatic sync switched on twelve hours ago.
  void trust_with_boundary() {
    ASSERT_TRUE(external_recorder::sync::trust_device(*document_, Value{{"id", "AA:01"}, {"name", "KVB-100"}}));
    const int64_t boundary = external_recorder::sync::now_millis(clock_) - 12 * 3'600'000LL;
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["devices"]["AA:01"]["auto_sync_boundary_ms"] = boundary;
      return Value();
    }));
  }
};

}  // namespace

TEST_F(AutomaticPollTest, OnlyTheRecordingAfterTheBoundaryIsQueuedAndImportedOnce) {
  connect();
  trust_with_boundary();
  controller_->poll_automatic_sync();
  join_workers();
  Value stored = stored_batches();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["automatic"], true);
  EXPECT_EQ(stored[0]["status"], "completed") << stored[0].dump();
  ASSERT_EQ(stored[0]["items"].size(), 1u);
  EXPECT_EQ(stored[0]["items"][0]["file"]["name"], "2026-12-27 09:30:00.wav");
  EXPECT_EQ(stored[0]["items"][0]["import_status"], "imported");
  EXPECT_EQ(memo_count(), 1);
  EXPECT_FALSE(service_->background_read_flag().load());
  EXPECT_FALSE(service_->operation_running());

  // The next pass finds nothing new: the imported recording is remembered.
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["message"],
            "1 recording could not be verified against the automatic sync boundary and was left for manual sync.");
}

TEST_F(AutomaticPollTest, NothingIsQueuedWhileAManualOperationOwnsPriorityOrSyncIsOff) {
  connect();
  trust_with_boundary();
  auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::SyncExclusion);
  ASSERT_TRUE(owner);
  controller_->poll_automatic_sync();
  EXPECT_TRUE(service_->release_priority_owner(owner->owner_id));
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["devices"]["AA:01"]["auto_sync"] = false;
    return Value();
  }));
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_TRUE(stored_batches().is_null() || stored_batches().empty());
}

namespace {

// The recorder's hotspot on loopback; Bluetooth stays the control channel.
class WifiBatchStartTest : public BatchStartTest {
 protected:
  void SetUp() override {
    hotspot_.add_file("REC", "REC001.wav", 3'000);
    hotspot_.add_file("REC", "REC002.wav", 5'000);
    BatchStartTest::SetUp();
    bridge_->hotspot = &hotspot_;
  }
  void TearDown() override {
    hotspot_.wait_idle();
    BatchStartTest::TearDown();
  }
  vtest::RecorderSimulatorSetup simulator_setup() override {
    vtest::RecorderSimulatorSetup s = BatchStartTest::simulator_setup();
    s.wifi_state = "0";
    s.hotspot_name = "KVB-AP";
    s.hotspot_password = "secret-pass-1";
    return s;
  }
  void adjust(external_recorder::BatchWiring& wiring) override {
    wiring.wifi_endpoint = external_recorder::wifi::Endpoint{"127.0.0.1", hotspot_.port()};
  }
  vtest::SimulatedHotspot hotspot_;
};

}  // namespace

TEST_F(WifiBatchStartTest, AWifiBatchTransfersOverTheHotspotAndClosesItAfterwards) {
  connect();
  Value request = body(ids_of({"REC001.wav", "REC002.wav"}));
  request["transport"] = "wifi";
  auto answered = act("batch/start", request);
  ASSERT_TRUE(answered) << answered.error().message;
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["transport"], "wifi");
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  for (const Value& item : batch["items"]) {
    EXPECT_EQ(item["import_status"], "imported");
    EXPECT_EQ(core::json::member(core::json::member(item, "copy"), "size_bytes"), item["file"]["size_bytes"]);
  }
  EXPECT_EQ(memo_count(), 2);
  // The hotspot was opened for the batch and closed after it; its password left the state.
  const Value wifi = service_->live_state_copy()["wifi"];
  EXPECT_EQ(wifi["phase"], "closed") << wifi.dump();
  EXPECT_FALSE(wifi.dump().find("secret-pass-1") != std::string::npos);
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(AutomaticPollTest, TheHeartbeatRunsThePassOnItsFifteenthTick) {
  connect();
  trust_with_boundary();
  controller_->start_heartbeat();
  // Fifteen ticks of two seconds on the test's clock; the wait is bounded on the same clock.
  for (int i = 0; i < 600 && (stored_batches().is_null() || stored_batches().empty()); ++i)
    clock_.sleep_for(std::chrono::milliseconds(500));
  controller_.reset();  // stops the heartbeat (and waits for the worker)
  join_workers();
  const Value stored = stored_batches();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["automatic"], true);
}
