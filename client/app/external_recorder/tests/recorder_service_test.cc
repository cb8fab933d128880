/*
 * Drives a RecorderService through its publish and claim methods and watches it from outside,
 * through the events, journal lines, snapshots and main-thread tasks that arrive at its ports.
 * Publishing changes the live state and emits it with a new revision; claiming takes the one
 * operation slot or a priority owner, and a quit, a raised firmware fence or another owner can
 * refuse it. Where a loop needs a fresh service it calls SetUp() again, but the recorded events
 * and journal carry over unless cleared. The quit flag is process-wide, so it is reset around each
 * test.
 */
#include "external_recorder/recorder_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "diagnostic_startup/quit_decision.h"
#include "external_recorder/service/value_builders.h"

namespace external_recorder {
namespace {

using core::json::Value;

// A service whose events, journal and main thread the test sees.
class RecorderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    RecorderServicePorts ports;
    // Ports can be called from several threads at once, as in the test with sixteen claiming
    // threads, so each lambda appends under mu. The test bodies read the vectors without the lock,
    // so they must do so only while no other thread is using the service.
    ports.emit = [this](std::string_view event, const Value& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(event), payload);
    };
    // The task is only stored, and true is returned as for an accepted post; nothing runs until
    // the test calls run_main_queue(), which lets it count the waiting tasks first.
    ports.post_to_main = [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      main_queue.push_back(std::move(task));
      return true;
    };
    ports.journal_event = [this](std::string_view event, Value fields) {
      std::lock_guard lock(mu);
      journal.emplace_back(std::string(event), std::move(fields));
    };
    // Kept as compact text so that a test can search a whole snapshot for a string, whatever
    // member it might sit in.
    ports.journal_stage_changes = [this](const Value& snapshot) {
      std::lock_guard lock(mu);
      journalled_snapshots.push_back(core::json::write_compact(snapshot));
    };
    service = RecorderService::create(std::move(ports));
  }
  void TearDown() override { diagnostic_startup::quit_state().quit_in_progress.store(false); }

  // Needs at least one published state: back() on an empty vector is undefined.
  uint64_t last_revision() { return events.back().second["revision"].get<uint64_t>(); }
  // The queue is moved out before it runs, so a task that posts again adds to the emptied
  // main_queue instead of growing the vector being looped over. The clear() is there because a
  // moved-from vector has no guaranteed content.
  void run_main_queue() {
    auto queue = std::move(main_queue);
    main_queue.clear();
    for (auto& task : queue) task();
  }
  // The connecting step comes first because it supplies the device, which publish_session_ready()
  // does not take. Both steps get the same session id, and each one publishes, so a call adds two
  // events.
  void ready_session(const std::string& session, const std::string& device, const Value& files) {
    service->publish_connecting(Value{{"id", device}, {"name", "KVB-1"}, {"rssi", -40}}, session);
    service->publish_session_ready(session, files, false, service::storage_value(service::StorageKnown{100, 200}));
  }

  std::mutex mu;
  std::vector<std::pair<std::string, Value>> events;
  std::vector<std::pair<std::string, Value>> journal;
  std::vector<std::string> journalled_snapshots;
  std::vector<std::function<void()>> main_queue;
  std::shared_ptr<RecorderService> service;
};

TEST_F(RecorderServiceTest, TheStartStateHoldsOnlyItsOwnMembersUntilUpdatesAddTheirs) {
  const Value start = service->live_state_copy();
  std::vector<std::string> keys;
  for (auto it = start.begin(); it != start.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Members such as wifi and management_error are absent here and come only with their own
  // updates, and diagnostics is seen in the emitted payloads rather than in this copy. The keys
  // are sorted so that the comparison does not depend on the order in which the state stores them.
  EXPECT_EQ(keys, (std::vector<std::string>{"bluetooth", "candidates", "destination", "device", "device_info", "error",
                                            "files", "files_current", "files_read_at", "job", "list_loading",
                                            "live_capture", "managed_storage", "managed_storage_error", "phase",
                                            "platform", "recording", "revision", "session_id", "storage",
                                            "supported", "unavailable_reason"}));
}

TEST_F(RecorderServiceTest, EveryUpdateEmitsOneStateWithAStrictlyHigherRevision) {
  auto flag = std::make_shared<std::atomic<uint32_t>>(0);
  // The entries run in this order on one service, so later ones act on what earlier ones left: the
  // job updates need j1 to have been started. Calls that match nothing, such as an observation for
  // another scan or a cancel for an unknown job, are included because they must publish too.
  const std::vector<std::function<void()>> updates = {
      [&] { service->publish_scan_started("scan-1"); },
      [&] { service->publish_scan_observation("other-scan", Value::array({Value{{"id", "x"}}}), Value::object()); },
      [&] { service->publish_connecting(Value{{"id", "d"}, {"name", "KVB"}, {"rssi", nullptr}}, "s1"); },
      [&] { service->publish_connected(true, false, "lost"); },
      [&] { service->publish_session_ready("s1", Value::array(), false, Value{{"available", false}}); },
      [&] { service->publish_auth_required(); },
      [&] { service->publish_recording_state(true); },
      [&] { service->publish_live_capture(Value{{"name", nullptr}, {"seconds", 3}}); },
      [&] { service->publish_storage(Value{{"available", false}}); },
      [&] { service->publish_device_info_refreshing(); },
      [&] { service->publish_device_info_attempts("battery", 1); },
      [&] { service->publish_job_started("j1", "r1", Value{{"session_id", "s1"}}, "f1", "a.wav", 10); },
      [&] { (void)service->publish_job_cancel_requested("not-the-job"); },
      [&] { (void)service->mark_job_saving("j1", *flag); },
      [&] { service->publish_processing_job_warning("j1", {"a"}); },
      [&] { service->publish_job_cleanup_warnings("j1", {"a"}); },
      [&] { service->publish_job_failure_scope("j1"); },
      [&] { service->publish_job_warning("a"); },
      [&] { service->publish_history_warning("a"); },
      [&] { service->publish_job_failed(flag, "Cancelled"); },
      [&] { service->publish_hotspot_credentials("s1", "AP", "secret"); },
      [&] { service->publish_hotspot_read_failed("s1"); },
      [&] { service->publish_disconnected(std::nullopt); },
      [&] { service->publish_device_forgotten(); },
      [&] { service->republish_state(); },
  };
  uint64_t previous = 0;
  for (size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t before = events.size();
    updates[i]();
    // Exactly one event for each call: both a silent update and one that publishes twice would
    // fail here.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, kRecorderStateEvent);
    EXPECT_GT(last_revision(), previous);
    previous = last_revision();
    EXPECT_TRUE(events.back().second.contains("diagnostics"));
  }
  // The loop alone would accept gaps. Here 25 strictly rising revisions above 0 that end at 25 can
  // only be 1 to 25, so each update adds exactly one.
  EXPECT_EQ(previous, updates.size());
  EXPECT_EQ(events.back().second["job"]["phase"], "failed");  // "Cancelled" is not the cancel text
}

// The saving gate: the cancel flag first, the job's phase second, both under the live-state lock;
// only the job of that id is changed.
TEST_F(RecorderServiceTest, TheSavingGateHonoursACancelAcceptedBeforeIt) {
  struct Case {
    const char* name;
    bool flagged;
    Value job;
    // passes is the gate's answer and sets tells whether the job moved to "saving". They differ
    // when the live job has another id or is missing: the gate for "j" then opens but writes
    // nothing, even if the other job is "canceling".
    bool passes;
    bool sets;
  };
  const Case cases[] = {
      {"verifying", false, Value{{"id", "j"}, {"phase", "verifying"}}, true, true},
      {"another job", false, Value{{"id", "k"}, {"phase", "canceling"}}, true, false},
      {"no job", false, nullptr, true, false},
      {"flag set", true, Value{{"id", "j"}, {"phase", "verifying"}}, false, false},
      {"canceling", false, Value{{"id", "j"}, {"phase", "canceling"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->update_and_publish([&](Value& live) { live["job"] = c.job; });
    // Read after the job is planted, since planting is an update of its own. The gate must then
    // add one revision whether it opens or refuses.
    const uint64_t before = last_revision();
    const std::atomic<uint32_t> flag{c.flagged ? 1u : 0u};
    EXPECT_EQ(service->mark_job_saving("j", flag), c.passes);
    EXPECT_EQ(last_revision(), before + 1);
    const Value job = service->live_state_copy()["job"];
    if (c.sets) {
      EXPECT_EQ(job["phase"], "saving");
    } else {
      EXPECT_EQ(job, c.job);
    }
  }
  // A cancel asked through the job's own update closes the gate.
  service->publish_job_started("j1", "r1", Value{{"session_id", "s1"}}, "f1", "a.wav", 10);
  // The running claim owns the cancel flag. The cancel request for j1 sets that flag, and the same
  // flag is then handed to the gate and to publish_job_failed().
  const auto claimed = service->begin_unowned_operation();
  ASSERT_TRUE(claimed);
  // "verifying" is a phase the gate lets through, as the table shows, so the refusal below can
  // only come from the cancel.
  service->update_and_publish([](Value& live) { live["job"]["phase"] = "verifying"; });
  ASSERT_TRUE(service->publish_job_cancel_requested("j1"));
  EXPECT_FALSE(service->mark_job_saving("j1", *claimed->cancel));
  // With the flag set and the exact text "canceled", the job ends as canceled and not as failed.
  service->publish_job_failed(claimed->cancel, "canceled");
  EXPECT_EQ(service->live_state_copy()["job"]["phase"], "canceled");
}

// A ready session writes only its own members: an error shown meanwhile (the start-up recovery's)
// stays until its own update replaces it.
TEST_F(RecorderServiceTest, AReadySessionLeavesTheErrorShown) {
  service->publish_cleanup_errors({"Recorder cleanup problem"});
  service->publish_session_ready("s1", Value::array(), false, Value{{"available", false}});
  EXPECT_EQ(service->live_state_copy()["error"], "Recorder cleanup problem");
  EXPECT_EQ(service->live_state_copy()["phase"], "ready");
}

TEST_F(RecorderServiceTest, TheManagementErrorIsTheLastStoreFailure) {
  service->publish_management_error("first");
  service->publish_management_error("second");
  EXPECT_EQ(service->live_state_copy()["management_error"], "second");
  EXPECT_TRUE(service->management_error());
}

TEST_F(RecorderServiceTest, JobWarningsAreTextsOrOneTextEachAfterACleanStop) {
  service->publish_job_started("j1", "r1", Value{{"session_id", "s1"}}, "f1", "a.wav", 10);
  // A processing warning joins its texts with line breaks into one string, whereas the clean-up
  // warning stores the array as it is. Each call replaces the warning before it; nothing is
  // appended.
  service->publish_processing_job_warning("j1", {"one", "two"});
  EXPECT_EQ(service->live_state_copy()["job"]["warning"], "one\ntwo");
  // A cleanly stopped download's clean-up problems stay one text each.
  service->publish_job_cleanup_warnings("j1", {"one", "two"});
  EXPECT_EQ(service->live_state_copy()["job"]["warning"], Value::array({"one", "two"}));
  service->publish_job_warning("one\ntwo");
  EXPECT_EQ(service->live_state_copy()["job"]["warning"], "one\ntwo");
  service->publish_history_warning("disk full");
  EXPECT_EQ(service->live_state_copy()["job"]["warning"],
            "The file was saved, but recorder history could not be recorded: disk full");
  // The warning updates touch only their own member, so the job's id is still there after all of
  // them.
  EXPECT_EQ(service->live_state_copy()["job"]["id"], "j1");
}

// A lost link keeps the list and the device information (offline now), journals what it kept and
// releases a prepared deletion's owner, except while that deletion's confirmation runs.
TEST_F(RecorderServiceTest, ALostLinkKeepsTheListAndTheDeviceInformation) {
  for (const bool confirming : {false, true}) {
    SCOPED_TRACE(confirming);
    // A new service for each pass, so an owner or a confirmation flag from one pass cannot reach
    // the next. The journal belongs to the fixture and outlives the service, so it has to be
    // cleared by hand.
    SetUp();
    journal.clear();
    ready_session("s1", "dev-a", Value::array({Value{{"id", "f1"}}, Value{{"id", "f2"}}}));
    service->update_and_publish([](Value& live) {
      live["device_info"] = Value{{"battery", {{"state", "known"}, {"value", 80}}}, {"online", true}, {"refreshing", true}};
    });
    const PriorityOwner owner = *service->lock_priority_owner(PriorityOwnerKind::Deletion);
    ASSERT_TRUE(service->note_deletion_owner(owner.owner_id, "req-1", "plan-1"));
    // Set before the disconnect, because the disconnect decides by this flag whether the
    // deletion's owner is released.
    service->deletion_confirmation_flag().store(confirming);
    service->publish_disconnected("lost");
    const Value live = service->live_state_copy();
    EXPECT_EQ(live["phase"], "disconnected");
    EXPECT_EQ(live["device"]["id"], "dev-a");
    EXPECT_EQ(live["files"].size(), 2u);
    // Only online and refreshing turn false; the battery value read earlier stays as it was.
    EXPECT_EQ(live["device_info"], (Value{{"battery", {{"state", "known"}, {"value", 80}}},
                                          {"online", false},
                                          {"refreshing", false}}));
    std::vector<Value> lost, released;
    // The claims and updates above may journal other events as well, so the two of interest are
    // picked out by name.
    for (const auto& [event, fields] : journal) {
      if (event == "connection_lost_list_retained") lost.push_back(fields);
      if (event == "manual_owner_released") released.push_back(fields);
    }
    EXPECT_EQ(lost, (std::vector<Value>{Value{
                        {"device_id", "dev-a"}, {"error", "lost"}, {"item_count", 2}, {"retained", true}, {"session_id", "s1"}}}));
    EXPECT_EQ(service->priority_owner_snapshot().has_value(), confirming);
    EXPECT_EQ(released.size(), confirming ? 0u : 1u);
    if (!confirming) {
      EXPECT_EQ(released[0], (Value{{"owner_id", owner.owner_id}}));
    }
  }
  // Without device information there is nothing to mark.
  service->update_and_publish([](Value& live) { live["device_info"] = nullptr; });
  service->publish_disconnected(std::nullopt);
  EXPECT_TRUE(service->live_state_copy()["device_info"].is_null());
}

TEST_F(RecorderServiceTest, ARevisionThatIsNotAWholeNumberRestartsAtOne) {
  for (const Value& bad : std::vector<Value>{Value(nullptr), Value(-3), Value(2.5), Value("7")}) {
    // The update plants the bad value and then numbers the state it publishes. Null, a negative
    // number, a fraction and a text cannot be counted up, so each gives revision 1, even though
    // the one before may have been higher.
    service->update_and_publish([&](Value& live) { live["revision"] = bad; });
    EXPECT_EQ(last_revision(), 1u) << bad.dump();
  }
}

TEST_F(RecorderServiceTest, HistoryFollowsSessionDeviceAndFileList) {
  ready_session("s1", "dev-a", Value::array());
  EXPECT_EQ(service->transition_history().size(), 1u);
  // Publishing again with the same session, device and files adds no entry.
  service->republish_state();
  EXPECT_EQ(service->transition_history().size(), 1u);
  // The lists [1] to [4] follow the empty one from ready_session(), five in all. The limit drops
  // the oldest, so the empty list is gone and [1] is at the front.
  for (int i = 1; i <= 4; ++i) service->update_and_publish([&](Value& live) { live["files"] = Value::array({i}); });
  auto history = service->transition_history();
  ASSERT_EQ(history.size(), kTransitionHistoryLimit);
  EXPECT_EQ(history.front()["files"], Value::array({1}));
  // 1 and 1.0 are different lists.
  service->update_and_publish([](Value& live) { live["files"] = Value::array({4.0}); });
  // Compared as text, which keeps the ".0" that tells 4.0 from 4.
  EXPECT_EQ(service->transition_history().back()["files"].dump(), "[4.0]");
  // Entries belong to one session: a new session id throws the older ones away and leaves just the
  // current state, and a lost link then empties the history completely.
  service->update_and_publish([](Value& live) { live["session_id"] = "s2"; });
  EXPECT_EQ(service->transition_history().size(), 1u);
  service->publish_disconnected("lost");
  EXPECT_TRUE(service->transition_history().empty());
}

TEST_F(RecorderServiceTest, StatusEntryRefreshIsCoalescedAndShowsTheNewest) {
  // Without a status entry a publish posts no task and keeps no summary.
  service->republish_state();
  EXPECT_TRUE(main_queue.empty());
  EXPECT_FALSE(service->last_published_summary());

  std::vector<Value> shown;
  // The callback holds the local vector by reference, so the queue must not be run once this test
  // body has ended.
  service->set_status_entry([&](const Value& summary) { shown.push_back(summary); });
  // Fifty publishes leave one task, because a refresh already waiting is not posted a second time.
  // The task shows the newest state when it runs, hence the revision of the fiftieth publish and
  // not of the first.
  for (int i = 0; i < 50; ++i) service->publish_auth_required();
  ASSERT_EQ(main_queue.size(), 1u);
  run_main_queue();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["revision"], last_revision());
  EXPECT_EQ(status_phase_key(shown[0]), "native.phase.authRequired");
  // Once the waiting task has run, the next publish posts again; if that mark were never cleared,
  // the entry would stay at its first refresh.
  service->republish_state();
  EXPECT_EQ(main_queue.size(), 1u);
}

TEST_F(RecorderServiceTest, OperationSlotRefusalTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> owner;  // "<owner>" stands for the recorded owner's id
    bool firmware;
    std::optional<std::string> refusal;
  };
  std::string owner_id;
  // Runs within a case, after SetUp(), so owner_id belongs to that case's service. The id is not
  // known while the table is being built, which is why "<owner>" is replaced only at the claim.
  auto record_owner = [&] { owner_id = service->lock_priority_owner(PriorityOwnerKind::ManualBatch)->owner_id; };
  auto quit = [] { diagnostic_startup::quit_state().quit_in_progress.store(true); };
  auto fence = [&] { service->raise_firmware_fence(); };
  // The fence stops an ordinary claim but lets the firmware one through, while a quit stops both.
  // Once an owner is recorded, only a claim with its id is granted, and the firmware claim is
  // refused as well. An id given while no owner is recorded is refused too.
  const std::vector<Case> cases = {
      {"free, unowned", [] {}, std::nullopt, false, std::nullopt},
      {"free, firmware", [] {}, std::nullopt, true, std::nullopt},
      {"owner A without a recorded owner", [] {}, "A", false, kOwnedElsewhereText},
      {"recorded owner, its id", record_owner, "<owner>", false, std::nullopt},
      {"recorded owner, no id", record_owner, std::nullopt, false, kOwnedElsewhereText},
      {"recorded owner, other id", record_owner, "B", false, kOwnedElsewhereText},
      {"recorded owner, firmware", record_owner, std::nullopt, true, kOwnedElsewhereText},
      {"fence, unowned", fence, std::nullopt, false, kFenceRefusalText},
      {"fence, firmware", fence, std::nullopt, true, std::nullopt},
      {"quit, unowned", quit, std::nullopt, false, kQuitRefusalText},
      {"quit, firmware", quit, std::nullopt, true, kQuitRefusalText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case a free slot, a lowered fence and a cleared quit flag, so the order of the
    // cases does not matter.
    SetUp();
    c.arrange();
    // Both baselines are taken after arrange(), which may itself journal. A refused claim must
    // neither use up a generation nor write a line.
    const uint64_t generation = service->operation_generation();
    const size_t journalled = journal.size();
    core::Result<ClaimedOperation> got =
        c.firmware ? service->begin_firmware_upgrade_operation()
        : c.owner  ? service->begin_owned_operation(*c.owner == "<owner>" ? owner_id : *c.owner)
                   : service->begin_unowned_operation();
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, *c.refusal);
      EXPECT_EQ(service->operation_generation(), generation);
      EXPECT_EQ(journal.size(), journalled);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->guard.generation(), generation + 1);
      // The first claim still holds the slot here. A firmware case asks again with the firmware
      // id, since with the fence raised an ordinary claim could be refused for the fence and would
      // not show the busy text.
      auto second = service->begin_operation(c.firmware ? std::optional<std::string_view>(kFirmwareOwnerId)
                                                        : std::nullopt);
      // Owned cases are left out: the second claim names no owner, so ownership could refuse it
      // before the busy check.
      if (!c.owner) {
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, kSlotBusyText);
      }
    }
    TearDown();
  }
}

TEST_F(RecorderServiceTest, GuardReleaseJournalsEndAndFreesTheSlot) {
  {
    // Leaving the inner scope destroys the guard, which frees the slot and journals the end with
    // the generation of its own claim, 1. Generations are not reused, so the next claim gets 2.
    auto op = service->begin_unowned_operation();
    ASSERT_TRUE(op);
    EXPECT_TRUE(service->operation_running());
  }
  EXPECT_FALSE(service->operation_running());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].first, "operation_begin");
  EXPECT_EQ(journal[1].first, "operation_end");
  EXPECT_EQ(journal[1].second["operation_generation"], 1);
  auto again = service->begin_unowned_operation();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->guard.generation(), 2u);
}

TEST_F(RecorderServiceTest, ManyThreadsClaimingSeeOneHolderAtATime) {
  std::atomic<int> holders{0};
  std::atomic<int> overlap{0};
  std::atomic<uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        // Odd and even rounds use different entry points, so both compete for the same slot.
        auto op = (i % 2) ? service->begin_unowned_operation() : service->begin_operation();
        if (!op) continue;
        // The count goes up after the claim and down before op is destroyed at the end of the
        // round. A previous value other than 0 therefore means that two claims were held at once.
        if (holders.fetch_add(1) != 0) overlap.fetch_add(1);
        granted.fetch_add(1);
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  // Without a single grant the overlap check would pass without having tested anything.
  EXPECT_GT(granted.load(), 0u);
  // Refused claims do not move the generation, so it equals the number of grants across all
  // threads.
  EXPECT_EQ(service->operation_generation(), granted.load());
}

TEST_F(RecorderServiceTest, CancelFromInsideAnUpdateDoesNotWaitAndReachesTheLatestClaim) {
  ready_session("s1", "dev", Value::array());
  auto op = service->begin_unowned_operation();
  ASSERT_TRUE(op);
  service->publish_job_started("j1", "r1", Value{{"session_id", "s1"}}, "f1", "a.wav", std::nullopt);
  // The cancel is asked from within the update, while the live-state lock is held. Waiting for
  // that lock to read the session would block forever, so the journal line carries a null session
  // instead.
  EXPECT_TRUE(service->publish_job_cancel_requested("j1"));
  EXPECT_EQ(op->cancel->load(), 1u);
  EXPECT_EQ(events.back().second["job"]["phase"], "canceling");
  const auto& cancel = journal.back();
  EXPECT_EQ(cancel.first, "operation_cancel_requested");
  EXPECT_TRUE(cancel.second["session_id"].is_null());  // the live-state lock was busy
  EXPECT_EQ(cancel.second["cancel_reason"], "user_or_policy");

  // Not the live job: no match, still a new revision.
  const uint64_t before = last_revision();
  EXPECT_FALSE(service->publish_job_cancel_requested("j2"));
  EXPECT_EQ(last_revision(), before + 1);

  // Outside an update the session is read; a quit gives "shutdown".
  diagnostic_startup::quit_state().quit_in_progress.store(true);
  service->request_operation_cancel();
  EXPECT_EQ(journal.back().second["session_id"], "s1");
  EXPECT_EQ(journal.back().second["cancel_reason"], "shutdown");

  // With the fence up nothing is asked.
  service->raise_firmware_fence();
  const size_t journalled = journal.size();
  service->request_operation_cancel();
  EXPECT_EQ(journal.size(), journalled);
}

// Each change of the fence is journaled once; setting the value it has writes nothing.
TEST_F(RecorderServiceTest, TheFenceJournalsEachChangeOnce) {
  // Filters the whole journal at each call, so the last check covers the full test: five calls on
  // the fence leave two lines, one for raising it and one for lowering it.
  const auto fence_lines = [&] {
    std::vector<Value> out;
    for (const auto& [event, fields] : journal)
      if (event == "firmware_fence") out.push_back(fields);
    return out;
  };
  service->lower_firmware_fence();
  EXPECT_TRUE(fence_lines().empty());
  service->raise_firmware_fence();
  service->set_firmware_fence(true);
  EXPECT_TRUE(service->firmware_fence_raised());
  service->set_firmware_fence(false);
  service->lower_firmware_fence();
  EXPECT_FALSE(service->firmware_fence_raised());
  EXPECT_EQ(fence_lines(), (std::vector<Value>{Value{{"active", true}}, Value{{"active", false}}}));
}

TEST_F(RecorderServiceTest, TransferInProgressFollowsTheJobAndTheBatchFlag) {
  EXPECT_FALSE(service->transfer_in_progress());
  service->batch_active_flag().store(true);
  EXPECT_TRUE(service->transfer_in_progress());
  service->batch_active_flag().store(false);
  // The batch flag is down again, so the job's phase alone decides. A job being cancelled still
  // counts as a transfer; "saved" no longer does.
  for (const char* phase : {"saving", "downloading", "preparing", "verifying", "canceling"}) {
    service->update_and_publish([&](Value& live) { live["job"] = Value{{"phase", phase}}; });
    EXPECT_TRUE(service->transfer_in_progress()) << phase;
  }
  service->update_and_publish([](Value& live) { live["job"]["phase"] = "saved"; });
  EXPECT_FALSE(service->transfer_in_progress());
}

// The hotspot's password was in every payload from the moment it was read; it now leaves the
// state once the hotspot is ready or closed, and the journal never sees it.
TEST_F(RecorderServiceTest, HotspotPasswordLeavesThePayloadAndIsNeverJournalled) {
  service->publish_hotspot_credentials("s1", "Rec-AP", "pa&ss word");
  EXPECT_EQ(events.back().second["wifi"]["password"], "pa&ss word");  // shown so the user can join
  // Reaching "ready" takes both the ssid and the password out. The snapshot is checked besides the
  // event because it is a second way for the state to leave the service.
  service->publish_hotspot_phase("ready", "Connected");
  EXPECT_FALSE(events.back().second["wifi"].contains("password"));
  EXPECT_FALSE(events.back().second["wifi"].contains("ssid"));
  EXPECT_FALSE(service->state_snapshot()["wifi"].contains("password"));

  // A different password from the first round, so the search below can tell which of the two got
  // into a snapshot.
  service->publish_hotspot_credentials("s1", "Rec-AP", "second-secret");
  service->publish_hotspot_phase("closed", "Closed");
  EXPECT_FALSE(events.back().second["wifi"].contains("password"));
  for (const auto& text : journalled_snapshots) {
    EXPECT_EQ(text.find("pa&ss word"), std::string::npos);
    EXPECT_EQ(text.find("second-secret"), std::string::npos);
  }
}

TEST_F(RecorderServiceTest, QuitWaitsForRunningRecorderWorkAndThenGoesOn) {
  core::ManualClock clock;
  // Claimed before the quit flag goes up, since later claims are refused. The optional lets the
  // worker end the operation with reset() while this thread waits.
  auto op = std::make_optional(MUST(service->begin_unowned_operation()));
  diagnostic_startup::quit_state().quit_in_progress.store(true);
  EXPECT_EQ(service->begin_unowned_operation().error().message, kQuitRefusalText);
  // On the manual clock the wait runs out without real delay. It returns false because the
  // operation is still held, but it has set the cancel flag by then.
  EXPECT_FALSE(service->wait_for_operations_to_end(clock, std::chrono::milliseconds(200)));
  EXPECT_EQ(op->cancel->load(), 1u);  // asked to stop
  std::thread worker([&] {
    while (op->cancel->load() == 0) std::this_thread::yield();
    op.reset();  // the operation honours its cancel flag and ends
  });
  // The worker needs real time to run; on a manual clock the ten seconds could pass before the
  // thread gets its turn.
  core::RealClock real;
  EXPECT_TRUE(service->wait_for_operations_to_end(real, std::chrono::seconds(10)));
  // Joined before op goes out of scope, because the worker uses it by reference.
  worker.join();
  EXPECT_FALSE(service->operation_running());
}

TEST_F(RecorderServiceTest, PriorityOwnerClaims) {
  auto batch = service->lock_priority_owner(PriorityOwnerKind::ManualBatch);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->owner_id.size(), 36u);
  EXPECT_EQ(service->lock_priority_owner(PriorityOwnerKind::Deletion).error().message, kOwnerTakenText);
  // A queue clean-up takes over from the manual batch, which a deletion may not do, but it does
  // not displace another queue clean-up. Releasing it leaves no owner at all: the batch's
  // ownership does not come back.
  auto close = service->lock_priority_owner(PriorityOwnerKind::QueueCleanup);
  ASSERT_TRUE(close);
  EXPECT_NE(close->owner_id, batch->owner_id);
  EXPECT_EQ(service->lock_priority_owner(PriorityOwnerKind::QueueCleanup).error().message, kOwnerTakenText);
  EXPECT_TRUE(service->has_priority_owner());
  EXPECT_TRUE(service->release_priority_owner(close->owner_id));
  EXPECT_FALSE(service->has_priority_owner());
}

// A device-information read that ends after its `device_info` was dropped (another recorder chosen,
// the link lost) changes nothing but still publishes; one that is there gets only its own members.
TEST_F(RecorderServiceTest, DeviceInformationUpdatesWriteOnlyIntoADeviceInfoThatIsThere) {
  const std::vector<std::pair<const char*, std::function<void()>>> updates = {
      {"attempts", [&] { service->publish_device_info_attempts("battery", 2); }},
      {"field", [&] { service->publish_device_info_field("battery", Value{{"state", "known"}, {"value", 80}}); }},
      {"done", [&] { service->publish_device_info_done(std::string_view("Recorder did not answer")); }},
  };
  for (const auto& [name, update] : updates) {
    SCOPED_TRACE(name);
    // Clearing device_info publishes too, so the revision to compare with is read after it.
    service->update_and_publish([](Value& live) { live["device_info"] = nullptr; });
    const uint64_t before = last_revision();
    update();
    EXPECT_GT(last_revision(), before);
    EXPECT_TRUE(service->live_state_copy()["device_info"].is_null()) << service->live_state_copy()["device_info"].dump();
  }
  ready_session("s-2", "AA:02", Value::array());
  // This device_info names another session and recorder than the ready one. The final update does
  // not replace those ids; it writes only refreshing and error, and no error text gives a null
  // error.
  service->update_and_publish([](Value& live) {
    live["device_info"] = Value{{"session_id", "s-1"}, {"device_id", "AA:01"}, {"refreshing", true}};
  });
  service->publish_device_info_done(std::nullopt);
  const Value info = service->live_state_copy()["device_info"];
  EXPECT_EQ(info, (Value{{"session_id", "s-1"}, {"device_id", "AA:01"}, {"refreshing", false}, {"error", nullptr}}))
      << info.dump();
}

}  // namespace
}  // namespace external_recorder
