/*
 * Drives a Heartbeat by calling tick() by hand, so each test decides how many ticks pass, and
 * checks the effect in the service's state snapshot, the link slot, the journal lines and the
 * bridge's request count. A test usually connects a session, builds the heartbeat on the fixture's
 * service and clock, changes how the bridge behaves, then ticks. The heartbeat works on the
 * fixture's own gate and link, so a link it drops shows up at once as an empty `link`. The last
 * three tests cover start-up recovery, which competes for the same operation slot as the ticks.
 */
#include "external_recorder/service/heartbeat.h"

#include <stdexcept>
#include <thread>

#include "external_recorder/service/device_info.h"
#include "external_recorder/transport/bridge_channel.h"
#include "resource_health/resource_health.h"
#include "service_fixture.h"

namespace external_recorder::service::test {
namespace {

using core::json::Value;

// Sleeps in real time, whatever the fixture's clock says, to give another thread a chance to run.
void heartbeat_test_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

class HeartbeatTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    start();
  }
  // The ports hold addresses of fixture members and lambdas that capture `this`, so the heartbeat
  // must not be used after the fixture is gone.
  void make_heartbeat() {
    HeartbeatPorts ports;
    ports.link_gate = &gate;
    ports.link_slot = &link;
    ports.poll_automatic_sync = [this] { ++polls; };
    // The completion callback is kept, not called, so maintenance counts as still running until a
    // test calls maintenance_done().
    ports.start_import_maintenance = [this](std::function<void()> done) {
      ++maintenance_runs;
      maintenance_done = std::move(done);
    };
    ports.clear_session_caches = [this] { ++cache_clears; };
    heartbeat = std::make_unique<Heartbeat>(service, clock, std::move(ports));
  }
  void connect_ready() {
    link = connect_link();
    ASSERT_TRUE(link);
    service->publish_session_ready(link->session_id, Value::array(), false, nullptr);
  }
  // A notification of the connected session, as the bridge delivers it.
  void notify(const std::string& reply) { ASSERT_EQ(bridge->notify(3, reply + "\r\n"), 1); }
  void settle() {
    // Bridge notifications are queued synchronously by notify(); nothing else to wait for.
  }

  // Declared before the heartbeat, so it is destroyed after the object that holds its address.
  std::mutex gate;
  std::unique_ptr<Heartbeat> heartbeat;
  int polls = 0, maintenance_runs = 0, cache_clears = 0;
  std::function<void()> maintenance_done;
};

TEST_F(HeartbeatTest, WithoutASessionEveryTickIsSkippedAndOnlyThePeriodicWorkRuns) {
  make_heartbeat();
  auto& skipped = resource_health::activity().recorder_ticks_skipped;
  // The counter is reached through a free function and not owned by the fixture, so it is reset to
  // count this test's ticks alone.
  skipped.store(0);
  // Revision and request count are taken after set-up, so only what the ticks cause can change
  // them.
  const uint64_t revision = service->state_snapshot()["revision"].get<uint64_t>();
  const size_t requests = bridge->requests().size();
  for (int i = 0; i < 150; ++i) heartbeat->tick();
  EXPECT_EQ(skipped.load(), 150u);
  EXPECT_EQ(bridge->requests().size(), requests);  // nothing went to any recorder
  EXPECT_EQ(service->state_snapshot()["revision"].get<uint64_t>(), revision);  // nothing published
  EXPECT_EQ(lines_of("run_heartbeat").size(), 10u);
  EXPECT_EQ(lines_of("operation_begin").size(), 0u);  // the slot was never claimed
  EXPECT_EQ(polls, 10);
  EXPECT_EQ(cache_clears, 1);
  // Maintenance starts on tick 5 and not again while it runs.
  EXPECT_EQ(maintenance_runs, 1);
  // Reports the first run as finished; five more ticks are then enough for a second one.
  maintenance_done();
  for (int i = 0; i < 5; ++i) heartbeat->tick();
  EXPECT_EQ(maintenance_runs, 2);
}

TEST_F(HeartbeatTest, ARecorderThatStopsAnsweringIsPublishedDisconnectedAfterTwoSeconds) {
  connect_ready();
  make_heartbeat();
  heartbeat->tick();
  EXPECT_TRUE(link);  // a healthy link is kept
  EXPECT_EQ(service->state_snapshot()["phase"], "ready");
  bridge->silent_ops.insert("connected");
  const auto before = clock.mono_now();
  heartbeat->tick();
  const auto took = clock.mono_now() - before;
  // The lower bound shows that the tick really waited for an answer, the upper one that it waited
  // a single time: two waits in a row would take at least four seconds.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::milliseconds(2'500));
  EXPECT_FALSE(link);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["error"], kHeartbeatTimedOutText);
  EXPECT_EQ(live["background_auto"], false);
  EXPECT_FALSE(service->operation_running());
}

TEST_F(HeartbeatTest, ALinkTheBridgeReportsGoneIsDisconnected) {
  connect_ready();
  // Stored before the link is lost, so there is device information to carry over into the
  // disconnected state.
  store_device_info(*service, link->session_id, "AA:01");
  make_heartbeat();
  // Here the bridge answers that the link is gone instead of staying silent, which gives a
  // different error text from the timeout.
  bridge->connected = false;
  heartbeat->tick();
  EXPECT_FALSE(link);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["error"], kHeartbeatDisconnectedText);
  // The lost session's device information stays on show, offline.
  ASSERT_TRUE(live["device_info"].is_object());
  EXPECT_EQ(live["device_info"]["online"], false) << live["device_info"].dump();
  EXPECT_EQ(live["device_info"]["refreshing"], false);
}

TEST_F(HeartbeatTest, TheBackgroundReadEndsAfterTheLinkGateIsFreeAndBeforeTheSlotIs) {
  connect_ready();
  make_heartbeat();
  struct Seen {
    bool gate_free = false;
    bool slot_held = false;
  };
  std::vector<Seen> at_end;
  set_probe(journal_probe, [&](std::string_view event) {
    if (event != "background_read_end") return;
    // Another thread asks, as the next operation would: the tick's own thread may not.
    bool free = false;
    std::thread other([&] {
      // Trying a std::mutex on the thread that already owns it is undefined, hence the extra
      // thread. try_to_lock keeps join() from hanging when the gate is held.
      std::unique_lock tried(gate, std::try_to_lock);
      free = tried.owns_lock();
    });
    other.join();
    at_end.push_back({free, service->operation_running()});
  });
  heartbeat->tick();  // a healthy link, kept
  ASSERT_TRUE(link);
  bridge->connected = false;
  heartbeat->tick();  // a lost one, taken out and published
  EXPECT_FALSE(link);
  // The probe refers to locals of this test, so it is removed before they go out of scope.
  set_probe(journal_probe, {});
  // One end per tick. The count is asserted first because the loop below would pass on an empty
  // vector.
  ASSERT_EQ(at_end.size(), 2u);
  for (const Seen& seen : at_end) {
    EXPECT_TRUE(seen.gate_free);
    EXPECT_TRUE(seen.slot_held);
  }
  EXPECT_FALSE(service->operation_running());
  EXPECT_EQ(service->state_snapshot()["background_auto"], false);
  // Each end names the session of its moment: the lost link's read ends with none.
  const auto ends = lines_of("background_read_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(core::json::member(ends[0].fields, "session_id").is_string()) << ends[0].fields.dump();
  EXPECT_TRUE(core::json::member(ends[1].fields, "session_id").is_null()) << ends[1].fields.dump();
}

TEST_F(HeartbeatTest, AtMostThirtyTwoNotificationsAreConsumedInOneTick) {
  connect_ready();
  make_heartbeat();
  for (int i = 0; i < 40; ++i) notify("TRLM_EV&PING");
  heartbeat->tick();
  // A tick may empty the link, so it is checked before its session's queue is read.
  ASSERT_TRUE(link);
  // 40 ignorable notifications: 32 taken now, the other 8 wait for the next tick.
  EXPECT_EQ(link->session->queue.size(), 8u);
  heartbeat->tick();
  EXPECT_EQ(link->session->queue.size(), 0u);
  EXPECT_EQ(service->state_snapshot()["phase"], "ready");
}

TEST_F(HeartbeatTest, ARecordingStartedWhileIdleIsPublishedWithItsCapture) {
  connect_ready();
  make_heartbeat();
  // Both notifications are queued before the tick, so a single tick takes them together.
  notify("TRLM_DEV&STE&1");
  notify("TRLM_DEV&RT&REC007&42");
  heartbeat->tick();
  ASSERT_TRUE(link);
  const Value live = service->state_snapshot();
  EXPECT_EQ(live["recording"], true);
  EXPECT_TRUE(live["live_capture"].is_object()) << live["live_capture"].dump();
  // This one notification must clear both the recording flag and the capture.
  notify("TRLM_DEV&STE&0");
  heartbeat->tick();
  EXPECT_EQ(service->state_snapshot()["recording"], false);
  EXPECT_TRUE(service->state_snapshot()["live_capture"].is_null());
}

TEST_F(HeartbeatTest, AudioWhileIdleDisconnects) {
  connect_ready();
  make_heartbeat();
  ASSERT_EQ(bridge->notify(4, std::string(64, '\x11')), 1);
  heartbeat->tick();
  EXPECT_FALSE(link);
  EXPECT_EQ(service->state_snapshot()["error"], kIdleDataText);
}

TEST_F(HeartbeatTest, WhileAnotherOperationHoldsTheSlotNoTickChecksTheLink) {
  connect_ready();
  make_heartbeat();
  // The claim lives until the test ends, so all 15 ticks find the slot taken. A tick that checked
  // the link would see the bridge disconnected and drop it.
  auto held = service->begin_unowned_operation();
  ASSERT_TRUE(held);
  bridge->connected = false;
  for (int i = 0; i < 15; ++i) heartbeat->tick();
  EXPECT_TRUE(link);
  EXPECT_EQ(polls, 1);             // the poll is still called
  EXPECT_EQ(maintenance_runs, 1);  // and maintenance still starts
}

TEST_F(HeartbeatTest, StartUpRecoveryWaitsForTheSlotHoldsItAndShowsItsProblems) {
  make_heartbeat();
  auto held = service->begin_unowned_operation();
  ASSERT_TRUE(held);
  // Atomic because the recovery thread writes them and runs is read before that thread is joined.
  std::atomic<int> runs{0};
  std::atomic<bool> held_while_running{false};
  auto recovery = [&] {
    ++runs;
    held_while_running = service->operation_running();
    return std::vector<std::string>{"A copy could not be recovered", "A receive job was removed"};
  };
  core::CancelFlag stop;
  std::atomic<bool> recovered{false};
  // recover_at_start() blocks while the slot is held, so it needs its own thread; this one has to
  // release the claim.
  std::thread start([&] { recovered = heartbeat->recover_at_start(stop, recovery); });
  // Twenty pauses give the thread at least 40 ms to start recovery too early.
  for (int i = 0; i < 20; ++i) heartbeat_test_pause();
  EXPECT_EQ(runs.load(), 0);  // not while another operation holds the slot
  { ClaimedOperation ended = std::move(*held); }
  // The block above destroyed the claim and so freed the slot; without that, this join would not
  // return.
  start.join();
  EXPECT_TRUE(recovered);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(held_while_running);
  EXPECT_FALSE(service->operation_running());
  // Problems are joined in order, one per line.
  EXPECT_EQ(service->state_snapshot()["error"], "A copy could not be recovered\nA receive job was removed");
  EXPECT_EQ(heartbeat->ticks(), 0u);
}

TEST_F(HeartbeatTest, AStartUpRecoveryThatCannotFinishIsShownAndTheSlotFreed) {
  make_heartbeat();
  core::CancelFlag stop;
  // The result is true although recovery threw: it tells that recovery got its turn, not that it
  // succeeded.
  EXPECT_TRUE(heartbeat->recover_at_start(stop, []() -> std::vector<std::string> {
    throw std::runtime_error("receive folder vanished");
  }));
  EXPECT_EQ(service->state_snapshot()["error"], "Recorder cleanup failed: receive folder vanished");
  EXPECT_FALSE(service->operation_running());
}

TEST_F(HeartbeatTest, StartUpRecoveryWithoutProblemsPublishesNothingAndAStopEndsTheWait) {
  make_heartbeat();
  const uint64_t revision = service->state_snapshot()["revision"].get<uint64_t>();
  core::CancelFlag stop;
  EXPECT_TRUE(heartbeat->recover_at_start(stop, [] { return std::vector<std::string>{}; }));
  EXPECT_EQ(service->state_snapshot()["revision"].get<uint64_t>(), revision);
  auto held = service->begin_unowned_operation();
  ASSERT_TRUE(held);
  // Cancelled before the call, so the wait ends on this thread, which itself holds the slot and
  // could not free it while blocked.
  stop.cancel();
  bool ran = false;
  EXPECT_FALSE(heartbeat->recover_at_start(stop, [&] {
    ran = true;
    return std::vector<std::string>{};
  }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace external_recorder::service::test
