// The manual-priority handshake on a clock that moves only when the handshake sleeps.
#include "external_recorder/sync/manual_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/schema.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"

namespace rs = external_recorder::sync;
namespace batches = external_recorder::batches;
using core::json::Value;

namespace {

// A manual clock that runs a hook on every sleep (the n-th sleep gets n), so a test can let go of
// something after a given number of polls.
class HookedClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return inner_.wall_now(); }
  MonoTime mono_now() const override { return inner_.mono_now(); }
  // Time moves before the hook runs, so whatever the hook lets go of is seen by the next poll at
  // the later time. The count goes up first, which makes the first sleep number 1. It returns true
  // whatever the cancel flag says, so a wait under this clock is not cut short.
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel = nullptr) const override {
    ++sleeps;
    inner_.sleep_for(d, cancel);
    if (on_sleep) on_sleep(sleeps);
    return true;
  }
  // Mutable because sleep_for is const in the clock interface and still has to count.
  mutable int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  core::ManualClock inner_;
};

// Runs the handshake over a real service and document. No batch worker runs: its state is set by
// hand, and the step that continues a batch is a stub that keeps the request and returns
// continue_result_, a success unless a test changes it.
class ManualPriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    external_recorder::RecorderServicePorts ports;
    ports.journal_event = [this](std::string_view event, Value fields) {
      journal_.emplace_back(std::string(event), std::move(fields));
    };
    service_ = external_recorder::RecorderService::create(std::move(ports));
    auto* writer = writer_.get();
    document_ = std::make_unique<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    priority_ = std::make_unique<rs::ManualPriority>(rs::ManualPriority{
        *document_, worker_, clock_, [this](const Value& request) -> core::Status {
          continued_.push_back(request);
          return continue_result_;
        },
        nullptr});
  }

  void store_batch(Value batch) {
    // Replaces the whole batch list, so the document holds exactly one batch afterwards.
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["batches"] = Value::array({batch});
      return Value();
    }));
  }
  // A batch the worker runs: marked active under the given id.
  void running(std::string_view id) {
    // Only the marker and the flag are set, the marker under the worker's mutex. Nothing clears
    // them by itself; a test that wants the batch to end must lower the flag.
    std::lock_guard lock(worker_.mu);
    worker_.active_marker = std::string(id);
    service_->batch_active_flag().store(true);
  }
  void ready_connection() {
    // The session is announced as connecting and then as ready under the same session id, which
    // later appears in the request to continue a batch.
    service_->publish_connecting(Value{{"id", "dev-1"}, {"name", "KVB"}}, "session-1");
    service_->publish_session_ready("session-1", Value::array(), false, Value::object());
  }
  const Value* journalled(const std::string& event) {
    // Finds the first event of that name. The pointer goes into journal_, so it is good only until
    // another event is added or the journal is cleared.
    for (const auto& [name, fields] : journal_)
      if (name == event) return &fields;
    return nullptr;
  }
  std::string activity() { return service_->live_state_copy()["sync_activity"]["message"].get<std::string>(); }
  static std::string error_of(const core::Status& s) { return s ? std::string("ok") : s.error().message; }

  vtest::TempDir dir_;
  HookedClock clock_;
  // Declared before document_, which reaches the writer through a raw pointer, so the writer is
  // destroyed after it.
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  batches::BatchWorkerState worker_;
  std::unique_ptr<rs::ManualPriority> priority_;
  std::vector<std::pair<std::string, Value>> journal_;
  std::vector<Value> continued_;
  core::Status continue_result_;
};

}  // namespace

// The drain returns without a single sleep, but it still journals its start and leaves the
// activity at "paused_for_manual": the pause lasts beyond the drain, until the finish step.
TEST_F(ManualPriorityTest, WithNothingRunningTheDrainSucceedsAtOnce) {
  EXPECT_EQ(error_of(rs::drain_for_manual_operation(*priority_)), "ok");
  EXPECT_EQ(clock_.sleeps, 0);
  const Value* begin = journalled("manual_drain_begin");
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(*begin, (Value{{"operation_busy", false}, {"batch_active", false}, {"background_active", false}}));
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["state"], "paused_for_manual");
}

TEST_F(ManualPriorityTest, AnAutomaticBatchIsAskedToStopAndWaitedFor) {
  store_batch(Value{{"id", "b-1"}, {"automatic", true}, {"status", "running"}});
  running("b-1");
  auto slot = service_->begin_unowned_operation();
  ASSERT_TRUE(slot);
  // The claim is moved into a shared optional so that the sleep hook can end the operation in
  // mid-drain with reset().
  auto held = std::make_shared<std::optional<external_recorder::ClaimedOperation>>(std::move(*slot));
  // The worker lets go after its fifth poll.
  clock_.on_sleep = [&](int n) {
    if (n == 5) {
      held->reset();
      service_->batch_active_flag().store(false);
    }
  };
  EXPECT_EQ(error_of(rs::drain_for_manual_operation(*priority_)), "ok");
  // The drain polls until the slot is free and the batch flag is down. Both happen in the fifth
  // sleep, so the check after it succeeds and there is no sixth.
  EXPECT_EQ(clock_.sleeps, 5);
  EXPECT_EQ(service_->stop_request_flag().load(), 1);
  EXPECT_EQ(activity(), rs::kPausedForManualActivityText);
}

// Being marked automatic is not enough to be stopped: a batch the user continued by hand counts as
// manual. Both batches are refused before the drain begins, so there is no stop request and no
// "manual_drain_begin" event.
TEST_F(ManualPriorityTest, AManualOrContinuedBatchIsNeverInterrupted) {
  for (const Value& batch : {Value{{"id", "b-1"}, {"automatic", false}, {"status", "running"}},
                             Value{{"id", "b-1"}, {"automatic", true}, {"manual_continue", true}, {"status", "running"}}}) {
    store_batch(batch);
    running("b-1");
    journal_.clear();
    EXPECT_EQ(error_of(rs::drain_for_manual_operation(*priority_)), rs::kFinishDownloadFirstText) << batch.dump();
    EXPECT_EQ(service_->stop_request_flag().load(), 0);
    EXPECT_EQ(journalled("manual_drain_begin"), nullptr);
  }
}

// Nobody gives the slot back, so only the deadline can end the wait. Sleeping merely moves the
// manual clock, and the minute costs no real time. The bounds are lower ones because the last poll
// may carry the clock past 60 seconds.
TEST_F(ManualPriorityTest, AnOperationThatDoesNotEndTimesOutAfterAMinute) {
  auto slot = service_->begin_unowned_operation();
  ASSERT_TRUE(slot);
  const auto before = clock_.mono_now();
  EXPECT_EQ(error_of(rs::drain_for_manual_operation(*priority_)), rs::kDrainTimeoutText);
  EXPECT_GE(clock_.mono_now() - before, std::chrono::seconds(60));
  const Value* timeout = journalled("manual_drain_timeout");
  ASSERT_NE(timeout, nullptr);
  EXPECT_GE((*timeout)["wait_ms"].get<uint64_t>(), 60'000u);
  EXPECT_EQ((*timeout)["error"], "The current recorder operation did not stop in time");
  EXPECT_EQ((*timeout)["operation_busy"], true);
  // Nothing was cancelled: no batch and no background pass ran.
  EXPECT_EQ(slot->cancel->load(), 0u);
}

TEST_F(ManualPriorityTest, TheSlotIsClaimedOnTheFortiethTryAndNotAfter) {
  // Forty tries have 39 sleeps between them and none after the last. A slot freed in sleep 39 is
  // therefore caught by try 40, while a release planned for sleep 40 never comes and the call ends
  // with the busy text. Both passes sleep 39 times.
  for (const int release_after : {39, 40}) {
    auto slot = service_->begin_unowned_operation();
    ASSERT_TRUE(slot);
    auto held = std::make_shared<std::optional<external_recorder::ClaimedOperation>>(std::move(*slot));
    auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::ManualBatch);
    ASSERT_TRUE(owner);
    clock_.sleeps = 0;
    clock_.on_sleep = [&, release_after](int n) {
      if (n == release_after) held->reset();
    };
    auto claimed = rs::acquire_operation_with_retry(*service_, owner->owner_id, clock_);
    EXPECT_EQ(clock_.sleeps, 39);
    if (release_after == 39) {
      EXPECT_TRUE(claimed) << claimed.error().message;
    } else {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().message, external_recorder::kSlotBusyText);
    }
    // The hook refers to locals of this pass, so it is taken out before they go away.
    clock_.on_sleep = nullptr;
    held->reset();
    // Moving the claim into a scoped object ends the operation at the closing brace, before the
    // owner it ran under is released and the next pass claims the slot again.
    if (claimed) { external_recorder::ClaimedOperation ended = std::move(*claimed); }
    ASSERT_TRUE(service_->release_priority_owner(owner->owner_id));
  }
}

// Finishing with an id that is not the current owner's must change nothing: owner, stop request
// and paused batch all stay. With the right id, one call releases the owner, clears the stop
// request and continues the batch.
TEST_F(ManualPriorityTest, TheFinishStepReleasesOnlyItsOwnerAndRestoresAPausedQueue) {
  ready_connection();
  store_batch(Value{{"id", "auto-1"}, {"automatic", true}, {"status", "paused"}, {"paused_for_manual", true}});
  auto owner = rs::reserve_manual_owner(*service_, external_recorder::PriorityOwnerKind::SyncExclusion);
  ASSERT_TRUE(owner);
  // Raised by hand, so the test can tell a finish that clears the flag from one that leaves it
  // alone.
  service_->stop_request_flag().store(1);
  rs::finish_manual_operation(*priority_, "someone-else");
  EXPECT_TRUE(service_->has_priority_owner());
  EXPECT_EQ(service_->stop_request_flag().load(), 1);
  EXPECT_TRUE(continued_.empty());

  rs::finish_manual_operation(*priority_, owner->owner_id);
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_EQ(service_->stop_request_flag().load(), 0);
  ASSERT_EQ(continued_.size(), 1u);
  // The batch is continued under the session connected now, whose id is taken from the live
  // connection.
  EXPECT_EQ(continued_[0], (Value{{"batch_id", "auto-1"}, {"session_id", "session-1"}}));
  EXPECT_EQ(activity(), rs::kRestoredText);
  ASSERT_NE(journalled("manual_owner_released"), nullptr);
}

// When the batch cannot be continued, both pause marks are set to false, so it no longer counts as
// paused for a manual operation. The batch gets the fixed text as its error, not the cause
// returned by the failed step.
TEST_F(ManualPriorityTest, AFailedRestoreLeavesTheQueueForTheUser) {
  ready_connection();
  store_batch(Value{{"id", "auto-1"}, {"automatic", true}, {"status", "paused"}, {"paused_for_fence", true}});
  continue_result_ = core::fail("the target folder is gone");
  auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::ManualBatch);
  ASSERT_TRUE(owner);
  rs::finish_manual_operation(*priority_, owner->owner_id);
  const Value batch = document_->cached_copy()["batches"][0];
  EXPECT_EQ(batch["paused_for_fence"], false);
  EXPECT_EQ(batch["paused_for_manual"], false);
  EXPECT_EQ(batch["error"], rs::kNotRestorableText);
  EXPECT_EQ(activity(), rs::kRemainsPausedText);
}

TEST_F(ManualPriorityTest, TheFinishMessageFollowsTheSyncSettingAndTheConnection) {
  struct Case {
    bool connected;
    bool auto_sync;
    std::string message;
    std::string state;
  };
  // The service and document carry over from one row to the next. Without a connection the message
  // speaks of that even though auto_sync is on; once connected, the setting decides. No batch is
  // stored, so the restored text does not depend on one having been continued.
  for (const Case& c : {Case{false, true, rs::kFinishedStillPausedText, "idle"},
                        Case{true, false, rs::kFinishedAutoOffText, "idle"},
                        Case{true, true, rs::kRestoredText, "idle"}}) {
    if (c.connected) ready_connection();
    else service_->publish_disconnected(std::nullopt);
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["devices"]["dev-1"]["auto_sync"] = c.auto_sync;
      return Value();
    }));
    // The confirmed recorder's record decides while nothing is connected.
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["trusted_device"] = Value{{"id", "dev-1"}};
      return Value();
    }));
    auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::ManualBatch);
    ASSERT_TRUE(owner);
    rs::finish_manual_operation(*priority_, owner->owner_id);
    const Value activity_value = service_->live_state_copy()["sync_activity"];
    EXPECT_EQ(activity_value["message"], c.message);
    EXPECT_EQ(activity_value["state"], c.state);
  }
}

// A queue cleanup may take over from a manual batch claim, and gets an id of its own. The batch's
// old id is then stale, so a late release by its holder cannot drop the cleanup's claim.
TEST_F(ManualPriorityTest, AQueueCleanupReservationReplacesAManualBatchClaimWhoseIdThenReleasesNothing) {
  auto batch = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::ManualBatch);
  ASSERT_TRUE(batch);
  auto cleanup = rs::reserve_manual_owner(*service_, external_recorder::PriorityOwnerKind::QueueCleanup);
  ASSERT_TRUE(cleanup) << cleanup.error().message;
  EXPECT_NE(cleanup->owner_id, batch->owner_id);
  EXPECT_FALSE(rs::journal_manual_owner(*service_, batch->owner_id));
  EXPECT_EQ(service_->priority_owner_snapshot()->kind, external_recorder::PriorityOwnerKind::QueueCleanup);
  // Nothing else replaces a held owner.
  for (auto kind : {external_recorder::PriorityOwnerKind::ManualBatch, external_recorder::PriorityOwnerKind::QueueCleanup,
                    external_recorder::PriorityOwnerKind::SyncExclusion})
    EXPECT_FALSE(rs::reserve_manual_owner(*service_, kind));
  // This call releases the owner as well as journalling it: it returns true for the current id,
  // and no owner is left afterwards.
  EXPECT_TRUE(rs::journal_manual_owner(*service_, cleanup->owner_id));
  EXPECT_FALSE(service_->has_priority_owner());
}

// The journal port is called in the middle of the reservation and starts a thread that asks for
// the slot with the new owner id. That request must stay blocked while the event is being written
// and succeed once the reservation returns.
TEST(ManualOwnerReservation, NoOperationIsAdmittedUnderTheNewOwnerBeforeItsRecordIsJournalled) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  std::shared_ptr<external_recorder::RecorderService> service;
  std::thread holder;
  std::promise<bool> admitted;
  std::future<bool> admission = admitted.get_future();
  bool admitted_while_journalling = false;
  external_recorder::RecorderServicePorts ports;
  ports.journal_event = [&](std::string_view event, Value fields) {
    {
      // The lock ends with this inner block, before the wait below. Held longer, an event
      // journalled by the other thread would block on mu and could hide an early admission.
      std::lock_guard lock(mu);
      events.emplace_back(event);
    }
    if (event != "manual_owner_reserved") return;
    // The holder of the new owner id asks for the slot while the record is being written.
    holder = std::thread([&service, &admitted, owner_id = fields["owner_id"].get<std::string>()] {
      auto claimed = service->begin_owned_operation(owner_id);
      admitted.set_value(claimed.has_value());
    });
    // Waits 200 ms for an admission that must not come; the result is kept and checked on the main
    // thread after the join.
    admitted_while_journalling = admission.wait_for(200ms) == std::future_status::ready;
  };
  service = external_recorder::RecorderService::create(std::move(ports));
  auto owner = rs::reserve_manual_owner(*service, external_recorder::PriorityOwnerKind::SyncExclusion);
  ASSERT_TRUE(owner) << owner.error().message;
  holder.join();
  EXPECT_FALSE(admitted_while_journalling);
  EXPECT_TRUE(admission.get()) << "admitted once the reservation is over";
  std::lock_guard lock(mu);
  EXPECT_EQ(std::find(events.begin(), events.end(), "manual_owner_reserved") - events.begin(), 0);
}

// Works on values alone: the owner and the plan must name the same plan id, or both none, and a
// named plan must not have lapsed.
TEST(DeletionOwnerExpiry, ALapsedOrForeignPlanExpiresTheOwner) {
  using external_recorder::PriorityOwner;
  using external_recorder::PriorityOwnerKind;
  const PriorityOwner bare{"owner", PriorityOwnerKind::Deletion, std::nullopt, std::nullopt};
  const PriorityOwner planned{"owner", PriorityOwnerKind::Deletion, "plan-1", "request-1"};
  const int64_t now = 1'800'000'000;
  struct Case {
    const char* what;
    std::optional<Value> plan;
    PriorityOwner owner;
    bool expired;
  };
  // The expiry second itself still counts as valid: 1,800,000,000 is kept and 1,799,999,999 has
  // lapsed. A plan without a text id is treated as naming none and so agrees with the bare owner.
  // An expires_at that is not an integer, or is too large for a signed 64-bit one, expires the
  // owner, so an unreadable time cannot keep it alive.
  const std::vector<Case> cases = {
      {"no plan, owner names none", std::nullopt, bare, false},
      {"no plan, owner names one", std::nullopt, planned, true},
      {"a plan the bare owner does not name", Value{{"id", "plan-1"}, {"expires_at", now + 300}}, bare, true},
      {"another plan", Value{{"id", "plan-2"}, {"expires_at", now + 300}}, planned, true},
      {"its plan, expiring this second", Value{{"id", "plan-1"}, {"expires_at", now}}, planned, false},
      {"its plan, a second past", Value{{"id", "plan-1"}, {"expires_at", now - 1}}, planned, true},
      {"no text id, owner names none", Value{{"expires_at", now + 300}}, bare, false},
      {"an expiry that is no integer", Value{{"id", "plan-1"}, {"expires_at", "soon"}}, planned, true},
      {"an expiry beyond the signed range", Value{{"id", "plan-1"}, {"expires_at", UINT64_MAX}}, planned, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rs::deletion_owner_expired(c.plan, c.owner, now), c.expired) << c.what;
}

// The release goes by kind first and by plan second. With a queue cleanup in place it returns
// false and leaves that owner held, as the successful release by id right after shows.
TEST_F(ManualPriorityTest, ReleasingADeletionOwnerNeverTouchesAnotherKindOrAnotherPlan) {
  auto cleanup = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::QueueCleanup);
  ASSERT_TRUE(cleanup);
  EXPECT_FALSE(rs::release_deletion_owner(*service_, std::nullopt));
  EXPECT_TRUE(rs::journal_manual_owner(*service_, cleanup->owner_id));
  auto deletion = service_->lock_deletion_owner("request-1");
  ASSERT_TRUE(deletion);
  // Ties the owner to "plan-1". From here a release for "plan-2" is refused and only one naming
  // "plan-1" frees the recorder.
  ASSERT_TRUE(service_->note_deletion_owner(deletion->owner_id, "request-1", "plan-1"));
  EXPECT_FALSE(rs::release_deletion_owner(*service_, std::string("plan-2")));
  EXPECT_TRUE(service_->has_priority_owner());
  EXPECT_TRUE(rs::release_deletion_owner(*service_, std::string("plan-1")));
  EXPECT_FALSE(service_->has_priority_owner());
}
