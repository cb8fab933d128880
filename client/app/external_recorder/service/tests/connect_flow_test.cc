// Scan, connect and authenticate through the action entry, against the recorder simulator.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "external_recorder/recorder_controller.h"
#include "external_recorder/service/scan_task.h"
#include "connect_outcome.h"
#include "service_fixture.h"

namespace external_recorder::service::test {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// The fixture's fast clock, counting the candidate polls' sleeps.
class PollCountingClock final : public core::Clock {
 public:
  explicit PollCountingClock(const core::Clock& inner) : inner_(inner) {}
  WallTime wall_now() const override { return inner_.wall_now(); }
  MonoTime mono_now() const override { return inner_.mono_now(); }
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel = nullptr) const override {
    if (d == kCandidatePoll) polls.fetch_add(1);
    if (on_sleep) on_sleep(d);
    return inner_.sleep_for(d, cancel);
  }
  mutable std::atomic<size_t> polls{0};
  // Set before the controller starts; sees every sleep on the sleeper's thread.
  std::function<void(std::chrono::nanoseconds)> on_sleep;

 private:
  const core::Clock& inner_;
};

class ConnectFlowTest : public ServiceFixture {
 protected:
  void start_with(vtest::RecorderSimulatorSetup setup) {
    start(std::move(setup));
    controller = std::make_unique<RecorderController>(service, counting);
  }
  PollCountingClock counting{clock};
  void TearDown() override {
    controller.reset();
    ServiceFixture::TearDown();
  }
  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return connect_outcome(*service, counting, action, controller->handle(action, body));
  }
  static std::string error_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error().message; }
  bool wait_until(const std::function<bool(const Value&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(service->state_snapshot())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done(service->state_snapshot());
  }
  // The scan's task journals its end just after it publishes the scan's last state.
  std::vector<JournalLine> scan_finished_lines() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (lines_of("scan_finished").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return lines_of("scan_finished");
  }
  void scan_until_found() {
    ASSERT_EQ(error_of(act("scan/start")), "ok");
    ASSERT_TRUE(wait_until([](const Value& s) { return !s["candidates"].empty(); }));
  }
  // A recorder that wants the key "right", connected, and a wrong key refused.
  void connect_and_refuse_a_wrong_key() {
    auto setup = one_folder();
    setup.binding_key = "right";
    start_with(setup);
    scan_until_found();
    (void)act("connect", Value{{"device_id", "AA:01"}});
    EXPECT_EQ(error_of(act("authenticate", Value{{"key", "wrong"}})), transport::kKeyRejectedText);
    EXPECT_EQ(service->state_snapshot()["phase"], "auth_required");
  }
  std::unique_ptr<RecorderController> controller;
};

TEST_F(ConnectFlowTest, AScanNobodyStopsRunsItsWindowAndEndsCompleted) {
  start_with(one_folder());
  const auto began = clock.mono_now();
  ASSERT_EQ(error_of(act("scan/start")), "ok");
  EXPECT_EQ(service->state_snapshot()["phase"], "scanning");
  // A second scan while this one runs is refused by the slot.
  EXPECT_EQ(error_of(act("scan/start")), kSlotBusyText);
  ASSERT_TRUE(wait_until([](const Value& s) { return s["scan"]["status"] == "completed"; }));
  EXPECT_GE(clock.mono_now() - began, kScanWindow);
  auto finished = scan_finished_lines();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["phase"], "completed");
  EXPECT_EQ(finished[0].fields["ok"], true);
  EXPECT_EQ(finished[0].fields["stopped"], true);
  EXPECT_EQ(finished[0].fields["candidate_count"], 1);
  // A read, then 300 ms, while the window lasts; and one more read after it.
  size_t reads = 0;
  for (const auto& r : bridge->requests()) reads += r.value("op", "") == "candidates";
  EXPECT_GE(reads, 2u);
  EXPECT_EQ(reads, counting.polls.load() + 1);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["scan"]["observation"]["native_scanning"], false);
}

TEST_F(ConnectFlowTest, AStopEndsTheScanCanceledWithoutAnotherRead) {
  start_with(one_folder());
  scan_until_found();
  const std::string scan_id = service->state_snapshot()["scan"]["id"];
  EXPECT_EQ(error_of(act("scan/stop", Value{{"scan_id", "another"}})), kScanNotCurrentText);
  EXPECT_EQ(error_of(act("scan/stop", Value{{"scan_id", 5}})), "Invalid scan ID");
  EXPECT_EQ(error_of(act("scan/stop", Value{{"scan_id", scan_id}})), "ok");
  EXPECT_FALSE(service->operation_running());
  EXPECT_EQ(service->state_snapshot()["scan"]["status"], "canceled");
  auto finished = lines_of("scan_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["phase"], "canceled");
  EXPECT_EQ(finished[0].fields["ok"], true);
  // No scan runs now: a stop succeeds at once.
  EXPECT_EQ(error_of(act("scan/stop")), "ok");
}

// A stop asked while a new scan is being claimed is held back until the scan is published, and
// then stops that scan instead of finding nothing to stop.
TEST_F(ConnectFlowTest, AStopAskedWhileAScanStartsStopsThatScan) {
  start_with(one_folder());
  struct Stopper {
    std::atomic<bool> asked{false};
    std::mutex mu;
    std::condition_variable answered;
    std::optional<std::string> answer;  // guarded by mu
    std::thread thread;                 // used on the starting thread only
  };
  auto stopper = std::make_shared<Stopper>();
  const std::thread::id starting = std::this_thread::get_id();
  set_probe(journal_probe, [this, stopper, starting](std::string_view event) {
    if (event != "operation_begin" || std::this_thread::get_id() != starting || stopper->asked.exchange(true)) return;
    stopper->thread = std::thread([this, stopper] {
      auto r = controller->handle("scan/stop", Value::object());
      std::lock_guard lock(stopper->mu);
      stopper->answer = error_of(r);
      stopper->answered.notify_all();
    });
    // A stop that is not held back answers here, before the scan is published.
    std::unique_lock lock(stopper->mu);
    stopper->answered.wait_for(lock, std::chrono::seconds(1), [&] { return stopper->answer.has_value(); });
  });
  ASSERT_EQ(error_of(act("scan/start")), "ok");
  ASSERT_TRUE(stopper->asked.load());
  stopper->thread.join();
  {
    std::lock_guard lock(stopper->mu);
    ASSERT_TRUE(stopper->answer.has_value());
    EXPECT_EQ(*stopper->answer, "ok");
  }
  auto finished = scan_finished_lines();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["phase"], "canceled");
  EXPECT_EQ(service->state_snapshot()["scan"]["status"], "canceled");
}

TEST_F(ConnectFlowTest, AFailedStopOfTheBridgeScanFailsTheScan) {
  start_with(one_folder());
  bridge->silent_ops.insert("scanStop");
  ASSERT_EQ(error_of(act("scan/start")), "ok");
  ASSERT_TRUE(wait_until([](const Value& s) { return s["scan"]["status"] == "failed"; }));
  auto finished = scan_finished_lines();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["ok"], false);
  EXPECT_EQ(finished[0].fields["stopped"], false);
  EXPECT_EQ(service->state_snapshot()["bluetooth"], "unavailable");
}

TEST_F(ConnectFlowTest, ConnectAnswersAtOnceAndItsOutcomeArrivesInThePublishedState) {
  start_with(one_folder());
  // The bridge never answers the connect request: the connection can only end by its time limit.
  bridge->silent_ops.insert("connect");
  scan_until_found();
  auto answer = controller->handle("connect", Value{{"device_id", "AA:01"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["phase"], "connecting");
  EXPECT_EQ((*answer)["device"]["id"], "AA:01");
  EXPECT_TRUE((*answer)["error"].is_null());
  // The task holds the slot meanwhile; the chosen recorder keeps a scan or a second connect away.
  EXPECT_TRUE(service->operation_running());
  EXPECT_EQ(error_of(controller->handle("scan/start", Value::object())), "Disconnect the current recorder before scanning");
  EXPECT_EQ(error_of(controller->handle("connect", Value{{"device_id", "AA:01"}})), "Disconnect the current recorder first");
  const auto outcome = connect_outcome(*service, counting, "connect", std::move(answer));
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(service->operation_running());
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["error"], outcome.error().message);
  EXPECT_EQ(lines_of("ble_connect_failed").size(), 1u);
}

TEST_F(ConnectFlowTest, ConnectWithoutTheKeyARecorderWantsAsksForItAndKeepsTheLink) {
  auto setup = one_folder();
  setup.binding_key = "0123456789abcdef";
  start_with(setup);
  // Without a recorder there is nothing to give a key to, whatever the body holds.
  EXPECT_EQ(error_of(act("authenticate", Value::object())), "Connect a recorder first");
  EXPECT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "Select a recorder from the current scan");
  scan_until_found();
  EXPECT_EQ(error_of(act("connect", Value::object())), "Missing device_id");
  const std::string error = error_of(act("connect", Value{{"device_id", "AA:01"}}));
  EXPECT_NE(error, "ok");
  Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "auth_required");
  EXPECT_EQ(live["error"], error);
  // The link was kept (the wire check below), but nothing was listed over it: no session is shown.
  EXPECT_TRUE(live["session_id"].is_null());
  ASSERT_EQ(lines_of("ble_connect_failed").size(), 1u);
  auto wire = lines_of("operation_wire_result");
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].fields["operation"], "connect");
  EXPECT_EQ(wire[0].fields["retained"], true);

  EXPECT_EQ(error_of(act("authenticate", Value::object())), "Missing key");
  // A key of the wrong form is the connect task's to refuse: its failure is published, and nothing
  // of it reaches the recorder.
  const size_t requests_before = bridge->requests().size();
  const std::string too_long = "0123456789abcdefX";
  EXPECT_EQ(error_of(act("authenticate", Value{{"key", too_long}})), transport::kBindingKeyRuleText);
  EXPECT_EQ(service->state_snapshot()["error"], transport::kBindingKeyRuleText);
  for (size_t i = requests_before; i < bridge->requests().size(); ++i)
    EXPECT_EQ(bridge->requests()[i].dump().find(too_long), std::string::npos);
  EXPECT_EQ(error_of(act("authenticate", Value{{"key", "0123456789abcdef"}})), "ok");
  live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["files"].size(), 2u);
  EXPECT_EQ(lines_of("ble_auth_initialized").size(), 1u);
  // No journal line carries the key.
  std::lock_guard lock(journal_mu);
  for (const auto& l : journal) EXPECT_EQ(l.fields.dump().find("0123456789abcdef"), std::string::npos) << l.event;
}

TEST_F(ConnectFlowTest, AWrongKeyIsAskedForAgain) {
  connect_and_refuse_a_wrong_key();
  // The recorder dropped the link meanwhile: the key still reaches it over a new one.
  EXPECT_EQ(error_of(act("disconnect")), "ok");
  service->publish_connecting(Value{{"id", "AA:01"}, {"name", "KVB-100"}}, "gone");
  service->publish_disconnected(std::nullopt);
  service->publish_auth_required();
  EXPECT_EQ(error_of(act("authenticate", Value{{"key", "right"}})), "ok");
  EXPECT_EQ(service->state_snapshot()["phase"], "ready");
}

// A failed step's kept link is shown connected first, without a session since nothing was listed
// over it, then the recorder asks for its key: at the first connection and after a refused key alike.
TEST_F(ConnectFlowTest, ARecorderThatAsksForItsKeyIsShownConnectedThenAskedForIt) {
  auto setup = one_folder();
  setup.binding_key = "right";
  start_with(setup);
  scan_until_found();
  const auto last_two = [](const std::vector<std::string>& phases) {
    return phases.size() < 2 ? phases : std::vector<std::string>(phases.end() - 2, phases.end());
  };
  const std::vector<std::string> kept_then_asked{"connected", "auth_required"};
  const size_t before_connect = phases_published();
  EXPECT_NE(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  const auto connecting = phases_since(before_connect);
  EXPECT_EQ(last_two(connecting), kept_then_asked) << testing::PrintToString(connecting);
  EXPECT_TRUE(service->state_snapshot()["session_id"].is_null());
  const size_t before_key = phases_published();
  EXPECT_EQ(error_of(act("authenticate", Value{{"key", "wrong"}})), transport::kKeyRejectedText);
  const auto refused = phases_since(before_key);
  EXPECT_EQ(last_two(refused), kept_then_asked) << testing::PrintToString(refused);
  EXPECT_EQ(service->state_snapshot()["error"], transport::kKeyRejectedText);
  EXPECT_TRUE(service->state_snapshot()["session_id"].is_null());
  EXPECT_EQ(lines_of("operation_wire_result").size(), 2u);
  EXPECT_EQ(lines_of("operation_wire_result").back().fields["retained"], true);
}

// A new session reaches the page with its listing and not before: no state published on the way
// shows a session without the files read over it.
TEST_F(ConnectFlowTest, ANewSessionIsPublishedOnlyWithItsListing) {
  start_with(one_folder());
  scan_until_found();
  // Phases published with a session but without its listing; kept alive by the probe itself.
  struct Early {
    std::mutex mu;
    std::vector<std::string> phases;  // guarded by mu
  };
  auto early = std::make_shared<Early>();
  set_probe(publish_probe, [early](const Value& payload) {
    if (!core::json::member(payload, "session_id").is_string()) return;
    if (core::json::text_is(core::json::member(payload, "phase"), "ready") &&
        core::json::is_true(core::json::member(payload, "files_current")))
      return;
    std::lock_guard lock(early->mu);
    early->phases.push_back(core::json::text_or_empty(core::json::member(payload, "phase")));
  });
  ASSERT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  {
    std::lock_guard lock(early->mu);
    EXPECT_TRUE(early->phases.empty()) << testing::PrintToString(early->phases);
  }
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_TRUE(live["session_id"].is_string());
  EXPECT_EQ(live["files"].size(), 2u);
}

// The key prompt is published by the connect task before it releases its claim; a key given at
// once (here while that publication is still being delivered, on another thread) reaches the
// recorder instead of being refused as a running operation.
TEST_F(ConnectFlowTest, AKeyGivenAsSoonAsItIsAskedForReachesTheRecorder) {
  auto setup = one_folder();
  setup.binding_key = "right";
  start_with(setup);
  scan_until_found();

  std::mutex mu;
  std::condition_variable answered;
  std::thread answering;                            // guarded by mu
  std::optional<core::Result<Value>> answer;        // guarded by mu
  std::optional<std::string> answered_while_asking; // guarded by mu
  bool held_while_asking = false;                   // guarded by mu
  std::atomic<bool> asked{false};
  set_probe(publish_probe, [&](const Value& payload) {
    if (!core::json::text_is(core::json::member(payload, "phase"), "auth_required") || asked.exchange(true)) return;
    std::unique_lock lock(mu);
    held_while_asking = service->operation_running();
    answering = std::thread([&] {
      auto r = controller->handle("authenticate", Value{{"key", "right"}});
      std::lock_guard done(mu);
      answer.emplace(std::move(r));
      answered.notify_all();
    });
    // Only a step refused at once answers while the asking task is held here.
    if (answered.wait_for(lock, std::chrono::seconds(1), [&] { return answer.has_value(); }))
      answered_while_asking = error_of(*answer);
  });

  const size_t keys_before = [&] {
    const auto written = recorder->written();
    return static_cast<size_t>(std::count_if(written.begin(), written.end(),
                                             [](const std::string& w) { return w.find("&SK&") != std::string::npos; }));
  }();
  ASSERT_TRUE(controller->handle("connect", Value{{"device_id", "AA:01"}}));
  std::optional<core::Result<Value>> given;
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(answered.wait_for(lock, std::chrono::minutes(2), [&] { return answer.has_value(); }));
    given = answer;
  }
  // The probe refers to this test's locals; the service goes on publishing after the body.
  set_probe(publish_probe, {});
  {
    std::thread finished;
    {
      std::lock_guard lock(mu);
      finished = std::move(answering);
    }
    if (finished.joinable()) finished.join();
  }
  ASSERT_TRUE(given.has_value());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(held_while_asking);
    EXPECT_FALSE(answered_while_asking) << *answered_while_asking;
  }
  EXPECT_EQ(error_of(*given), "ok");
  const auto outcome = connect_outcome(*service, counting, "authenticate", std::move(*given));
  EXPECT_EQ(error_of(outcome), "ok");
  EXPECT_TRUE(recorder->authenticated());
  const auto written = recorder->written();
  EXPECT_GT(static_cast<size_t>(std::count_if(written.begin(), written.end(),
                                              [](const std::string& w) { return w.find("&SK&") != std::string::npos; })),
            keys_before);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["files"].size(), 2u);
}

// A person's connection step claims the slot once: while anything else holds it (a heartbeat's
// link check, any operation) the step is refused at once, without retrying, and starts nothing;
// once the slot is free the same step is taken.
TEST_F(ConnectFlowTest, AConnectionStepWhileTheSlotIsHeldIsRefusedAtOnce) {
  std::atomic<int> retries{0};
  // The claim is tried on the thread that asks; the task it starts sleeps on its own.
  const std::thread::id asking = std::this_thread::get_id();
  counting.on_sleep = [&](std::chrono::nanoseconds d) {
    if (d == sync::kClaimRetry && std::this_thread::get_id() == asking) retries.fetch_add(1);
  };
  connect_and_refuse_a_wrong_key();

  std::optional<ClaimedOperation> held;
  {
    auto claimed = service->begin_unowned_operation();
    ASSERT_TRUE(claimed) << claimed.error().message;
    held.emplace(std::move(*claimed));
  }
  const auto writes = recorder->written().size();
  retries = 0;
  for (const char* action : {"authenticate", "files/refresh"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(error_of(act(action, Value{{"key", "right"}})), kSlotBusyText);
  }
  EXPECT_EQ(retries.load(), 0);
  EXPECT_EQ(recorder->written().size(), writes);
  EXPECT_EQ(service->state_snapshot()["phase"], "auth_required");

  held.reset();
  EXPECT_EQ(error_of(act("authenticate", Value{{"key", "right"}})), "ok");
  EXPECT_EQ(retries.load(), 0);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["files"].size(), 2u);
}

TEST_F(ConnectFlowTest, ACapturingRecorderIsNotAskedForItsDeviceInformation) {
  auto setup = one_folder();
  setup.recording = true;
  start_with(setup);
  scan_until_found();
  // The listing is published as the recorder reports it, capturing; nothing more is read.
  ASSERT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_EQ(live["recording"], true);
  EXPECT_EQ(live["files"].size(), 2u);
  EXPECT_EQ(live["files_current"], true);
  EXPECT_TRUE(live["session_id"].is_string());
  for (const auto& w : recorder->written()) EXPECT_NE(w, "TRLM_BLE&BAT") << "device information was read";
  EXPECT_TRUE(lines_of("device_info_pass").empty());
  EXPECT_TRUE(lines_of("ble_connect_failed").empty());
  EXPECT_FALSE(service->operation_running());
}

TEST_F(ConnectFlowTest, AFailureAfterTheListingEndsTheBackgroundReadBeforeItIsHandled) {
  start_with(one_folder());
  // An answer of the wrong kind to the firmware query fails the device-information pass.
  recorder->script(std::string(transport::device_value_command(transport::DeviceValueKind::Firmware)),
                   {"TRLM_DEV&SK&OK"});
  scan_until_found();
  ASSERT_NE(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  size_t ended = 0, failed = 0;
  {
    std::lock_guard lock(journal_mu);
    for (size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].event == "background_read_end") ended = i + 1;
      if (journal[i].event == "ble_connect_failed") failed = i + 1;
    }
  }
  ASSERT_NE(ended, 0u);
  ASSERT_NE(failed, 0u);
  EXPECT_LT(ended, failed);
  EXPECT_EQ(service->state_snapshot()["background_auto"], false);
  EXPECT_FALSE(service->operation_running());
}

// A bridge that could not be created: the scan fails with its reason and sends nothing, not
// even the stop of a scan that never began.
TEST_F(ConnectFlowTest, AScanWithoutABridgeFailsAndStopsNothing) {
  start_with(one_folder());
  auto claimed = service->begin_unowned_operation();
  ASSERT_TRUE(claimed);
  const std::string scan_id = "3f1c2a4e-8b7d-4c1a-9e2f-0a1b2c3d4e5f";
  service->publish_scan_result(scan_id);
  std::mutex gate;
  tr::ScanState state;
  std::vector<tr::ScanCandidate> found;
  ScanSlot slot{&gate, &state, &found, [] { return core::Status(core::fail("Could not load the capture library: none")); }};
  run_scan_task(*service, counting, slot, scan_id, std::move(*claimed));
  EXPECT_TRUE(bridge->requests().empty());
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["scan"]["status"], "failed");
  EXPECT_EQ(live["scan"]["stopped"], true);
  EXPECT_EQ(live["bluetooth"], "unavailable");
  auto finished = lines_of("scan_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["ok"], false);
  EXPECT_EQ(finished[0].fields["stopped"], true);
  EXPECT_FALSE(service->operation_running());
}

TEST_F(ConnectFlowTest, AConnectedRecorderRefusesAScanAndASecondConnection) {
  start_with(one_folder());
  scan_until_found();
  ASSERT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  EXPECT_EQ(service->state_snapshot()["phase"], "ready");
  EXPECT_EQ(error_of(act("scan/start")), "Disconnect the current recorder before scanning");
  EXPECT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "Disconnect the current recorder first");
  EXPECT_EQ(error_of(act("disconnect")), "ok");
  EXPECT_EQ(service->state_snapshot()["phase"], "disconnected");
  EXPECT_TRUE(service->state_snapshot()["device"].is_null());
  // Disconnected: a new scan may start.
  EXPECT_EQ(error_of(act("scan/start")), "ok");
  EXPECT_EQ(error_of(act("scan/stop")), "ok");
}

TEST_F(ConnectFlowTest, TheDeviceInformationOfAConnectIsReadAsABackgroundRead) {
  start_with(one_folder());
  scan_until_found();
  ASSERT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  std::vector<std::string> order;
  {
    std::lock_guard lock(journal_mu);
    for (const auto& l : journal)
      if (l.event == "background_read_begin" || l.event == "device_info_pass" || l.event == "background_read_end")
        if (order.empty() || order.back() != l.event) order.push_back(l.event);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"background_read_begin", "device_info_pass", "background_read_end"}));
  const auto begin = lines_of("background_read_begin");
  const auto end = lines_of("background_read_end");
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_TRUE(begin[0].fields["session_id"].is_string());
  EXPECT_EQ(begin[0].fields["session_id"], end[0].fields["session_id"]);
  EXPECT_EQ(service->state_snapshot()["background_auto"], false);
  EXPECT_FALSE(service->background_read_flag().load());
}

TEST_F(ConnectFlowTest, EveryListingStartsAFreshDeviceInformationRecordForItsSession) {
  start_with(one_folder());
  scan_until_found();
  ASSERT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  const Value first = service->state_snapshot();
  ASSERT_TRUE(first["device_info"].is_object());
  EXPECT_EQ(first["device_info"]["battery"]["attempts"], 1);
  // A relist of the same session forgets the last pass's counts: the record is made anew before
  // the listing is published, and the pass after it starts from there.
  ASSERT_EQ(error_of(act("files/refresh")), "ok");
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "ready");
  const Value& info = live["device_info"];
  EXPECT_EQ(info["session_id"], live["session_id"]);
  EXPECT_EQ(info["device_id"], "AA:01");
  EXPECT_EQ(info["online"], true);
  EXPECT_EQ(info["refreshing"], false);
  EXPECT_TRUE(info["error"].is_null());
  for (const char* field : {"battery", "firmware", "wifi_firmware", "mac", "clock", "record_mode", "usb_mode"})
    EXPECT_EQ(info[field]["attempts"], 1) << field;
  EXPECT_EQ(info["wifi_state"]["attempts"], 0);
  EXPECT_EQ(info["wifi_state"]["state"], "unknown");
}

// The record mode is shown as the mode the recorder names, not as its reply's flag; the USB mode
// stays the flag it is.
TEST_F(ConnectFlowTest, TheRecordModeIsShownAsTheModeItNames) {
  start_with(one_folder());
  scan_until_found();
  ASSERT_EQ(error_of(act("connect", Value{{"device_id", "AA:01"}})), "ok");
  Value info = service->state_snapshot()["device_info"];
  EXPECT_EQ(info["record_mode"]["value"], "conversation");
  EXPECT_EQ(info["record_mode"]["state"], "known");
  EXPECT_EQ(info["usb_mode"]["value"], false);
  recorder->script(transport::RecorderCommand::kRecordMode, {"TRLM_DEV&REC&CALL"});
  ASSERT_EQ(error_of(act("device_info/refresh")), "ok");
  info = service->state_snapshot()["device_info"];
  EXPECT_EQ(info["record_mode"]["value"], "call");
  EXPECT_EQ(info["record_mode"]["state"], "known");
}

}  // namespace
}  // namespace external_recorder::service::test
