// Disconnect and forget as the user and the tray ask for them: the stored pause of the recorder's
// connection, the wait for the running operation, an open deletion preparation, and the next
// connect that clears the pause. Against the recorder simulator and a real workspace.
#include <gtest/gtest.h>

#include <thread>

#include "../../transport/tests/fake_bridge_support.h"
#include "connect_outcome.h"
#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/sync/device_preferences.h"
#include "workspace/imports/tests/import_fixture.h"

namespace external_recorder::service {
namespace {

namespace tr = external_recorder::transport;
using core::json::Value;
using namespace std::chrono_literals;

constexpr const char* kDevice = "AA:01";

class DisconnectTest : public import_test::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    tr::test::use_test_bridge_state();
    vtest::RecorderSimulatorSetup setup;
    setup.folders = {{"REC", {{"REC001.wav", 12, 3'000}}}};
    setup.binding_key = binding_key();
    recorder_ = std::make_unique<vtest::RecorderSimulator>(setup);
    bridge_ = std::make_shared<tr::test::FakeBridge>(*recorder_);
    bridge_->candidates = {{kDevice, "KVB-100", -70}};
    tr::install_bridge_wire(bridge_);
    service_ = RecorderService::create(RecorderServicePorts{});
    auto* writer = &ws().writer();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
  }
  virtual std::optional<std::string> binding_key() const { return std::nullopt; }
  // The controller on `clock`: the fast one where the simulator answers, the manual one where
  // only a long wait matters.
  void make_controller(const core::Clock& clock) {
    controller_clock_ = &clock;
    controller_ = std::make_unique<RecorderController>(service_, clock);
    BatchWiring wiring;
    wiring.document = document_;
    wiring.spawn = [](std::function<void()> task) { std::thread(std::move(task)).join(); };
    if (close_port_)
      wiring.close_deletion_request = [this](const Value& request) {
        closed_.push_back(request);
        return close_port_(request);
      };
    if (reconnect_port_) wiring.reconnect_trusted_device = reconnect_port_;
    controller_->attach_batches(std::move(wiring));
  }
  void TearDown() override {
    controller_.reset();
    document_.reset();
    tr::install_bridge_wire(nullptr);
    bridge_.reset();
    ImportFixture::TearDown();
  }
  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return test::connect_outcome(*service_, *controller_clock_, action, controller_->handle(action, body));
  }
  static std::string error_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }
  void scan_and_connect() {
    ASSERT_EQ(error_of(act("scan/start")), "ok");
    for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(error_of(act("connect", Value{{"device_id", kDevice}})), "ok");
    ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
  }
  Value stored_record() {
    return document_->read([](const Value& d) { return core::json::member(core::json::member(d, "devices"), kDevice); });
  }
  Value paused() { return core::json::member(stored_record(), "connection_paused"); }
  void confirm_without_connecting() {
    ASSERT_TRUE(sync::trust_device(*document_, Value{{"id", kDevice}, {"name", "KVB-100"}}));
  }

  tr::test::FastClock fast_;
  core::ManualClock manual_;
  std::unique_ptr<vtest::RecorderSimulator> recorder_;
  std::shared_ptr<tr::test::FakeBridge> bridge_;
  std::shared_ptr<RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<RecorderController> controller_;
  const core::Clock* controller_clock_ = nullptr;
  std::function<core::Status(const Value&)> close_port_;
  std::function<core::Status(std::string_view)> reconnect_port_;
  std::vector<Value> closed_;
};

TEST_F(DisconnectTest, ADisconnectStoresThePauseAndTheNextConnectClearsIt) {
  make_controller(fast_);
  scan_and_connect();
  const Value before = stored_record();
  ASSERT_EQ(before["connection_paused"], false);
  // A manual operation's request that automatic work yield ends with the connection.
  service_->stop_request_flag().store(1);

  ASSERT_EQ(error_of(act("disconnect")), "ok");
  EXPECT_EQ(service_->stop_request_flag().load(), 0);
  EXPECT_EQ(paused(), true);
  // Only the pause changes; the recorder's other settings stay as they were.
  Value expected = before;
  expected["connection_paused"] = true;
  EXPECT_EQ(stored_record(), expected);
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_TRUE(live["device"].is_null());
  EXPECT_TRUE(live["files"].empty());
  EXPECT_EQ(live["reconnect"]["phase"], "paused");
  EXPECT_FALSE(service_->operation_running());

  scan_and_connect();
  EXPECT_EQ(paused(), false);
}

TEST_F(DisconnectTest, ALinkLostFromReadyStartsTheAutomaticReconnectAttemptsAfresh) {
  // A reconnect that counts its attempt, as the controller's does, and fails.
  reconnect_port_ = [this](std::string_view) -> core::Status {
    controller_->reconnect_schedule()->count_attempt();
    return core::fail("The recorder did not answer");
  };
  make_controller(manual_);
  sync::TrustedReconnectSchedule& schedule = *controller_->reconnect_schedule();
  schedule.run(kDevice);
  ASSERT_EQ(schedule.attempts(), 1u);
  // A failed reconnect publishes the link as down too; that keeps its count.
  service_->publish_disconnected("The recorder did not answer");
  EXPECT_EQ(schedule.attempts(), 1u);
  // The recorder came back and its link was lost again: the next pass tries at once.
  service_->publish_session_ready("session-2", Value::array(), false, nullptr);
  service_->publish_disconnected("lost");
  EXPECT_EQ(schedule.attempts(), 0u);
  schedule.run(kDevice);
  EXPECT_EQ(schedule.attempts(), 1u);
  // Without the controller the service resets nothing (and reaches no schedule that is gone).
  controller_.reset();
  service_->publish_session_ready("session-3", Value::array(), false, nullptr);
  service_->publish_disconnected("lost");
  EXPECT_EQ(service_->live_state_copy()["phase"], "disconnected");
}

TEST_F(DisconnectTest, AnOperationThatDoesNotStopKeepsTheRecorderPausedAndIsAskedToStop) {
  make_controller(manual_);
  confirm_without_connecting();
  auto held = service_->begin_unowned_operation();
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(act("disconnect")), "Recorder is still finishing its safe save boundary");
  EXPECT_EQ(paused(), true);
  EXPECT_NE(held->cancel->load(), 0u);
  // Waited on the clock for the whole minute, not less.
  EXPECT_GE(manual_.mono_now().time_since_epoch(), 60s);
  { ClaimedOperation ended = std::move(*held); }
  EXPECT_EQ(error_of(act("disconnect")), "ok");
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(DisconnectTest, WithoutAnyKnownRecorderNothingIsPaused) {
  make_controller(manual_);
  for (const char* word : {"disconnect", "forget"})
    EXPECT_EQ(error_of(act(word)), "Confirm a recorder before changing its settings") << word;
  EXPECT_TRUE(document_->read([](const Value& d) { return core::json::member(d, "devices"); }).empty());
}

TEST_F(DisconnectTest, AnOpenDeletionPreparationIsClosedFirstAndItsRefusalIsTheAnswer) {
  close_port_ = [](const Value&) -> core::Status { return core::fail("A deletion confirmation is already running"); };
  make_controller(manual_);
  confirm_without_connecting();
  ASSERT_TRUE(service_->lock_deletion_owner("0b8e6f1c-2a3d-4e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_EQ(error_of(act("disconnect")), "A deletion confirmation is already running");
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0], (Value{{"request_id", "0b8e6f1c-2a3d-4e5f-8a9b-0c1d2e3f4a5b"}}));
  EXPECT_EQ(paused(), false);

  // Closed: the owner leaves with the preparation, then the disconnect goes on.
  close_port_ = [this](const Value&) -> core::Status {
    service_->release_deletion_owner();
    return {};
  };
  EXPECT_EQ(error_of(act("disconnect")), "ok");
  EXPECT_EQ(closed_.size(), 2u);
  EXPECT_EQ(paused(), true);
  EXPECT_FALSE(service_->priority_owner_snapshot());
}

TEST_F(DisconnectTest, ForgetEndsTheSessionAndLeavesNoConfirmedRecorder) {
  make_controller(fast_);
  scan_and_connect();
  ASSERT_EQ(error_of(act("forget")), "ok");
  EXPECT_TRUE(document_->read([](const Value& d) { return core::json::member(d, "trusted_device"); }).is_null());
  EXPECT_EQ(paused(), true);
  EXPECT_EQ(service_->live_state_copy()["phase"], "disconnected");
  EXPECT_EQ(error_of(act("disconnect")), "Confirm a recorder before changing its settings");
}

TEST_F(DisconnectTest, TheConfirmedRecorderReconnectsOnRequestAndLeavesThePause) {
  make_controller(fast_);
  EXPECT_EQ(error_of(act("connect/trusted")), "Confirm a recorder first");
  scan_and_connect();
  EXPECT_EQ(error_of(act("connect/trusted")), "Disconnect the current recorder first");
  ASSERT_EQ(error_of(act("disconnect")), "ok");
  ASSERT_EQ(paused(), true);

  ASSERT_EQ(error_of(act("connect/trusted")), "ok");
  EXPECT_EQ(paused(), false);
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["device"]["id"], kDevice);
  EXPECT_EQ(live["files"].size(), 1u);
  EXPECT_FALSE(service_->operation_running());

  ASSERT_EQ(error_of(act("forget")), "ok");
  EXPECT_EQ(error_of(act("connect/trusted")), "Confirm a recorder first");
}

TEST_F(DisconnectTest, ConnectingTheConfirmedRecorderAnswersAtOnceAndEndsInThePublishedState) {
  make_controller(fast_);
  scan_and_connect();
  ASSERT_EQ(error_of(act("disconnect")), "ok");
  // The recorder is found but never answers the connect request: only its time limit ends the task.
  bridge_->silent_ops.insert("connect");
  auto answer = controller_->handle("connect/trusted", Value::object());
  ASSERT_TRUE(answer) << answer.error().message;
  // The confirmed recorder is the chosen one from the answer on, as a scanned candidate would be.
  EXPECT_EQ((*answer)["phase"], "connecting");
  EXPECT_EQ((*answer)["device"]["id"], kDevice);
  // The task holds the slot meanwhile, and the recorder it connects keeps a second request away.
  EXPECT_TRUE(service_->operation_running());
  EXPECT_EQ(error_of(controller_->handle("connect/trusted", Value::object())), "Disconnect the current recorder first");
  const auto outcome = test::connect_outcome(*service_, fast_, "connect/trusted", std::move(answer));
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(service_->operation_running());
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["error"], outcome.error().message);
  EXPECT_EQ(paused(), false);
}

// The confirmed recorder that the last scan did not list is refused as any unlisted recorder is:
// no scan of the task's own, no request to the recorder, and the state disconnected with the
// refusal. Once the user has let it go and a scan has listed it, the same action connects it.
TEST_F(DisconnectTest, AConfirmedRecorderTheLastScanDidNotListIsRefusedUntilAScanListsIt) {
  make_controller(fast_);
  confirm_without_connecting();
  auto answer = controller_->handle("connect/trusted", Value::object());
  ASSERT_TRUE(answer) << answer.error().message;
  // The answer is the state as the task starts: the refusal, which asks the recorder nothing, may
  // already have ended it.
  const Value phase = (*answer)["phase"];
  EXPECT_TRUE(phase == "connecting" || phase == "disconnected") << phase;
  EXPECT_EQ((*answer)["device"]["id"], kDevice);
  const auto outcome = test::connect_outcome(*service_, fast_, "connect/trusted", std::move(answer));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, tr::kScanAgainText);
  Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["error"], tr::kScanAgainText);
  EXPECT_EQ(live["device"]["id"], kDevice);
  EXPECT_FALSE(service_->operation_running());
  for (const Value& request : bridge_->requests()) {
    const std::string op = request.value("op", "");
    EXPECT_TRUE(op != "scanStart" && op != "candidates" && op != "connect") << request.dump();
  }

  ASSERT_EQ(error_of(act("disconnect")), "ok");
  ASSERT_EQ(error_of(act("scan/start")), "ok");
  for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(error_of(act("connect/trusted")), "ok");
  live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["device"]["id"], kDevice);
  EXPECT_EQ(live["files"].size(), 1u);
  EXPECT_TRUE(live["device_info"].is_object());
  EXPECT_FALSE(service_->operation_running());
}

// Without the capture library's side of the Bluetooth bridge, its reason is the scan's and the
// connect's own error, and nothing reaches the recorder.
TEST_F(DisconnectTest, ABridgeThatCannotBeMadeIsTheScansAndTheConnectsError) {
  const std::string missing = "Could not load the capture library: not installed";
  make_controller(fast_);
  controller_->set_bridge_source([missing]() -> core::Status { return core::fail(missing); });
  ASSERT_EQ(error_of(act("scan/start")), "ok");
  for (int i = 0; i < 12'000 && service_->operation_running(); ++i) std::this_thread::sleep_for(10ms);
  Value live = service_->live_state_copy();
  EXPECT_EQ(live["scan"]["status"], "failed");
  EXPECT_EQ(live["scan"]["error"], missing);
  EXPECT_EQ(live["bluetooth"], "unavailable");
  confirm_without_connecting();
  const auto outcome = act("connect/trusted");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, missing);
  live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["error"], missing);
  EXPECT_FALSE(service_->operation_running());
}

class KeyedDisconnectTest : public DisconnectTest {
 protected:
  std::optional<std::string> binding_key() const override { return "Pl4nted-Key-77"; }
  // Chosen and connected, but the recorder still waits for its key.
  void connect_waiting_for_key() {
    ASSERT_EQ(error_of(act("scan/start")), "ok");
    for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
    (void)act("connect", Value{{"device_id", kDevice}});
    ASSERT_EQ(service_->live_state_copy()["phase"], "auth_required");
  }
  Value record_of(const char* id) {
    return document_->read([id](const Value& d) { return core::json::member(core::json::member(d, "devices"), id); });
  }
};

TEST_F(KeyedDisconnectTest, TheRecorderOnThePageIsTheOneDisconnectedAndPausedConfirmedOrNot) {
  make_controller(fast_);
  // The recorder that waits for its key is still disconnected.
  connect_waiting_for_key();
  ASSERT_EQ(error_of(act("disconnect")), "ok");
  EXPECT_EQ(paused(), true);
  Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_TRUE(live["device"].is_null());
  EXPECT_FALSE(service_->operation_running());

  // Another recorder was the confirmed one: the pause goes to the recorder withdrawn, not to it.
  ASSERT_TRUE(sync::trust_device(*document_, Value{{"id", "CC:03"}, {"name", "KVB-200"}}));
  connect_waiting_for_key();
  ASSERT_EQ(paused(), false);
  ASSERT_EQ(error_of(act("disconnect")), "ok");
  EXPECT_EQ(paused(), true);
  EXPECT_NE(core::json::member(record_of("CC:03"), "connection_paused"), Value(true));
  live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
}

// Choosing a recorder makes it the confirmed one before it is reached: one that then waits for its
// key (or never answers) leaves no earlier recorder confirmed. A confirmation the stored state
// refuses is the answer, and nothing is connected.
TEST_F(KeyedDisconnectTest, AChosenRecorderIsConfirmedBeforeItIsReachedOrNotConnectedAtAll) {
  make_controller(fast_);
  ASSERT_TRUE(sync::trust_device(*document_, Value{{"id", "CC:03"}, {"name", "KVB-200"}}));
  connect_waiting_for_key();
  auto trusted_id = [this] {
    return document_->read([](const Value& d) { return core::json::member(core::json::member(d, "trusted_device"), "id"); });
  };
  EXPECT_EQ(trusted_id(), kDevice);
  EXPECT_EQ(core::json::member(record_of(kDevice), "connection_paused"), false);
  ASSERT_EQ(error_of(act("disconnect")), "ok");

  ASSERT_EQ(error_of(act("scan/start")), "ok");
  for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
  service_->publish_management_error(batches::kUnsafeStateText);
  EXPECT_EQ(error_of(act("connect", Value{{"device_id", kDevice}})), batches::kUnsafeStateText);
  const Value live = service_->live_state_copy();
  EXPECT_TRUE(live["device"].is_null()) << live.dump();
  EXPECT_TRUE(live["session_id"].is_null()) << live.dump();
  EXPECT_FALSE(service_->operation_running());
}

// The confirmed recorder that asks for its key keeps its link and waits for the key, as a scanned
// one does: the key then goes over the same link.
TEST_F(KeyedDisconnectTest, TheConfirmedRecorderAsksForItsKeyOverTheLinkItKeeps) {
  make_controller(fast_);
  ASSERT_TRUE(sync::trust_device(*document_, Value{{"id", kDevice}, {"name", "KVB-100"}}));
  ASSERT_EQ(error_of(act("scan/start")), "ok");
  for (int i = 0; i < 12'000 && service_->live_state_copy()["candidates"].empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto outcome = act("connect/trusted");
  ASSERT_FALSE(outcome);
  Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "auth_required");
  EXPECT_EQ(live["device"]["id"], kDevice);
  EXPECT_EQ(live["error"], outcome.error().message);
  // Nothing was listed over the kept link yet: it shows no session.
  EXPECT_TRUE(live["session_id"].is_null()) << live.dump();
  const auto connects = [this] {
    size_t n = 0;
    for (const Value& request : bridge_->requests()) n += core::json::text_is(core::json::member(request, "op"), "connect");
    return n;
  };
  const size_t connects_before = connects();
  ASSERT_EQ(connects_before, 1u);
  ASSERT_EQ(error_of(act("authenticate", Value{{"key", "Pl4nted-Key-77"}})), "ok");
  live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_TRUE(live["session_id"].is_string());
  EXPECT_EQ(connects(), connects_before);
  EXPECT_EQ(live["files"].size(), 1u);
}

}  // namespace
}  // namespace external_recorder::service
