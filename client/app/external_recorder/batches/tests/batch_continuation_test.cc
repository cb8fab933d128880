// Continuing stored batches and bringing the confirmed recorder back, against the simulator with
// the controller's own continuation and reconnection.
#include "batch_start_fixture.h"

#include <algorithm>
#include <iterator>

#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/preferences/device_preferences_update.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/trusted_reconnect.h"

namespace {

class BatchContinuationTest : public BatchStartTest {
 protected:
  void adjust(external_recorder::BatchWiring& wiring) override {
    wiring.continue_batch = nullptr;  // the controller's own
    // While held, the tasks the controller starts wait until the test lets them go.
    spawn_ = wiring.spawn;
    wiring.spawn = [this](std::function<void()> task) {
      {
        std::lock_guard lock(held_mu_);
        if (holding_) {
          held_.push_back(std::move(task));
          return;
        }
      }
      spawn_(std::move(task));
    };
    wiring.creation.check_target_folder = [](std::string_view folder_id) -> core::Status {
      if (folder_id == "gone") return core::fail("The target workspace no longer exists. Choose a workspace before starting");
      return {};
    };
    auto import = wiring.run.import_recording;
    wiring.run.import_recording = [this, import](std::string_view memo_id, const std::filesystem::path& path,
                                                 const Value& metadata,
                                                 const std::atomic<uint32_t>& cancel) -> core::Result<Value> {
      if (failing_imports_ > 0) {
        --failing_imports_;
        return core::fail("The workspace refused the import");
      }
      return import(memo_id, path, metadata, cancel);
    };
  }
  // The link drops under the recorder (out of range): the device and its last list stay, unlike a
  // user's disconnect, which clears the view and pauses the connection.
  void lose_link() {
    controller_->with_link([](std::unique_ptr<tr::RecorderLink>& link, tr::ScanState&) {
      if (link) (void)tr::disconnect(*link);
      link.reset();
    });
    service_->publish_disconnected(std::nullopt);
  }
  std::string first_batch_id() { return stored_batches()[0]["id"].get<std::string>(); }
  void trust() {
    ASSERT_TRUE(external_recorder::sync::trust_device(*document_, Value{{"id", "AA:01"}, {"name", "KVB-100"}}));
  }
  size_t count_of(const std::string& event) {
    const auto events = journal_events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  Value journal_fields(const std::string& event) {
    std::lock_guard lock(journal_mu_);
    for (const auto& [name, fields] : journal_)
      if (name == event) return fields;
    return nullptr;
  }
  // The user's disconnect while the batch runs, from another thread as the page sends it (it waits
  // for the batch to stop); the import returns once the disconnect has asked it to stop.
  void disconnect_during_import() {
    after_import_ = [this] {
      user_disconnect_ = std::thread([this] { (void)act("disconnect"); });
      auto paused = [this] {
        return document_->peek([](const Value& d) {
          return core::json::is_true(
              core::json::member(core::json::member(core::json::member(d, "devices"), "AA:01"), "connection_paused"));
        });
      };
      for (int i = 0; i < 5'000 && paused() != true; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  void finish_disconnect() {
    join_workers();
    if (user_disconnect_.joinable()) user_disconnect_.join();
  }
  // A batch of two recordings, paused by the user's disconnect after its first import.
  bool start_batch_the_user_disconnects() {
    connect();
    disconnect_during_import();
    const bool started = act("batch/start", body(ids_of({"REC001.wav", "REC002.wav"}))).has_value();
    finish_disconnect();
    return started;
  }
  void hold_tasks() {
    std::lock_guard lock(held_mu_);
    holding_ = true;
  }
  void release_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(held_mu_);
      holding_ = false;
      tasks.swap(held_);
    }
    for (auto& task : tasks) spawn_(std::move(task));
  }
  void TearDown() override {
    release_tasks();
    finish_disconnect();
    BatchStartTest::TearDown();
  }
  std::function<void(std::function<void()>)> spawn_;
  std::mutex held_mu_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::atomic<int> failing_imports_{0};
  std::thread user_disconnect_;
  core::Result<Value> user_answer_ = Value();
};

}  // namespace

TEST_F(BatchContinuationTest, APausedBatchResumesOnANewSessionOfItsRecorderWithoutADuplicateMemo) {
  ASSERT_TRUE(start_batch_the_user_disconnects());
  ASSERT_EQ(stored_batches()[0]["status"], "paused");
  const std::string batch_id = first_batch_id();

  const Value created_in = stored_batches()[0]["connection_session"];
  connect();
  auto resumed = act("batch/resume", Value{{"batch_id", batch_id}, {"session_id", service_->live_state_copy()["session_id"]}});
  ASSERT_TRUE(resumed) << resumed.error().message;
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  EXPECT_EQ(batch["manual_continue"], true);
  // The batch keeps the session it was made in; the continuation's run goes on in the new one.
  EXPECT_EQ(batch["connection_session"], created_in);
  EXPECT_NE(created_in, service_->live_state_copy()["session_id"]);
  for (const Value& item : batch["items"]) EXPECT_EQ(item["import_status"], "imported");
  EXPECT_EQ(memo_count(), 2);
  EXPECT_FALSE(service_->operation_running());
  EXPECT_FALSE(service_->batch_active_flag().load());
  EXPECT_EQ(count_of("batch_continued"), 0u) << "a continuation writes no journal line of its own";
}

TEST_F(BatchContinuationTest, ContinuationRefusalsChangeNothing) {
  ASSERT_TRUE(start_batch_the_user_disconnects());
  const std::string batch_id = first_batch_id();
  const Value before = stored_batches();

  // Not connected to its recorder.
  EXPECT_EQ(error_of(act("batch/resume", Value{{"batch_id", batch_id}})), batches::kSameRecorderText);
  connect();
  struct Case {
    Value body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Value::object(), "Missing batch_id"},
      {Value{{"batch_id", ""}}, "Missing batch_id"},
      {Value{{"batch_id", "no-such-batch"}}, batches::kBatchNotFoundText},
      {Value{{"batch_id", batch_id}, {"session_id", "an-earlier-session"}}, batches::kConnectionChangedText},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(act("batch/resume", c.body)), c.error) << c.body.dump();

  for (auto kind : {external_recorder::PriorityOwnerKind::SyncExclusion, external_recorder::PriorityOwnerKind::QueueCleanup}) {
    auto owner = service_->lock_priority_owner(kind);
    ASSERT_TRUE(owner);
    EXPECT_EQ(error_of(act("batch/retry", Value{{"batch_id", batch_id}, {"session_id", service_->live_state_copy()["session_id"]}})),
              kind == external_recorder::PriorityOwnerKind::QueueCleanup ? batches::kQueueCleanupText
                                                                          : external_recorder::kOwnedElsewhereText);
    EXPECT_TRUE(service_->release_priority_owner(owner->owner_id));
  }
  EXPECT_EQ(stored_batches(), before);
  EXPECT_FALSE(service_->operation_running());

  ASSERT_TRUE(act("batch/cancel", Value{{"batch_id", batch_id}}));
  EXPECT_EQ(error_of(act("batch/resume", Value{{"batch_id", batch_id}})), batches::kBatchCanceledText);
  EXPECT_EQ(stored_batches()[0]["status"], "canceled");
  EXPECT_EQ(memo_count(), 1);
}

// While the stored state is unsafe a continuation goes as far as its store, which refuses it, and
// gives back what it took.
TEST_F(BatchContinuationTest, AContinuationWhileTheStoredStateIsUnsafeIsRefusedByItsStore) {
  ASSERT_TRUE(start_batch_the_user_disconnects());
  const std::string batch_id = first_batch_id();
  const Value before = stored_batches();
  connect();
  service_->publish_management_error(batches::kUnsafeStateText);
  EXPECT_EQ(error_of(act("batch/resume", Value{{"batch_id", batch_id}, {"session_id", service_->live_state_copy()["session_id"]}})),
            batches::kUnsafeStateText);
  EXPECT_EQ(stored_batches(), before);
  EXPECT_FALSE(service_->operation_running());
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(BatchContinuationTest, ARetryImportsWhatFailedWhileAResumeOfAFinishedBatchDoesNothing) {
  connect();
  failing_imports_ = 1;
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav", "REC002.wav"}))));
  join_workers();
  Value batch = stored_batches()[0];
  ASSERT_EQ(batch["status"], "completed_with_errors") << batch.dump();
  ASSERT_EQ(batch["items"][0]["import_status"], "failed");
  EXPECT_EQ(memo_count(), 1);
  const std::string batch_id = first_batch_id();

  ASSERT_TRUE(act("batch/resume", Value{{"batch_id", batch_id}}));
  join_workers();
  EXPECT_EQ(stored_batches()[0]["status"], "completed_with_errors");
  EXPECT_EQ(memo_count(), 1);

  auto retried = act("batch/retry", Value{{"batch_id", batch_id}});
  ASSERT_TRUE(retried) << retried.error().message;
  join_workers();
  batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  for (const Value& item : batch["items"]) EXPECT_EQ(item["import_status"], "imported");
  EXPECT_EQ(memo_count(), 2);
}

namespace {

// Two recordings after the boundary; the simulator's clock reads 2026-12-27 10:00:00.
class AutomaticRestoreTest : public BatchContinuationTest {
 protected:
  std::vector<vtest::SimulatedFolder> folders() override {
    return {{"REC", {{"2026-12-27 09:30:00.wav", 12, 3'000}, {"2026-12-27 09:40:00.wav", 12, 3'000}}}};
  }
  void trust_with_boundary() {
    trust();
    const int64_t boundary = external_recorder::sync::now_millis(clock_) - 12 * 3'600'000LL;
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["devices"]["AA:01"]["auto_sync_boundary_ms"] = boundary;
      return Value();
    }));
  }
};

}  // namespace

TEST_F(AutomaticRestoreTest, AnAutomaticBatchPausedForAManualOperationIsRestoredByTheNextPass) {
  connect();
  trust_with_boundary();
  // A manual operation asks automatic work to stop while the first recording is imported.
  after_import_ = [this] {
    service_->stop_request_flag().store(1);
    service_->request_operation_cancel();
  };
  controller_->poll_automatic_sync();
  join_workers();
  Value batch = stored_batches()[0];
  ASSERT_EQ(batch["status"], "paused") << batch.dump();
  ASSERT_EQ(batch["paused_for_manual"], true) << batch.dump();
  EXPECT_EQ(memo_count(), 1);

  service_->stop_request_flag().store(0);
  controller_->poll_automatic_sync();
  join_workers();
  batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  // A system restore keeps the batch automatic.
  EXPECT_FALSE(core::json::is_true(core::json::member(batch, "manual_continue")));
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_EQ(memo_count(), 2);
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["state"], "restored");
}

TEST_F(BatchContinuationTest, TheAutomaticPassReconnectsTheConfirmedRecorder) {
  connect();
  trust();
  const Value first_session = service_->live_state_copy()["session_id"];
  // Out of range, not the user's disconnect (which pauses the connection).
  lose_link();
  ASSERT_EQ(service_->live_state_copy()["phase"], "disconnected");
  // The page sees the attempt while it runs, and its end.
  Value while_searching;
  set_on_journal([&](std::string_view event) {
    if (event == "recovery_begin") while_searching = service_->live_state_copy()["reconnect"];
  });

  controller_->poll_automatic_sync();
  set_on_journal(nullptr);
  EXPECT_EQ(while_searching, (Value{{"phase", "connecting"}, {"attempt", 1}}));
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["reconnect"], (Value{{"phase", "ready"}}));
  EXPECT_EQ(live["phase"], "ready") << live.dump();
  EXPECT_TRUE(live["session_id"].is_string());
  EXPECT_NE(live["session_id"], first_session);
  EXPECT_EQ(live["files"].size(), 2u);
  EXPECT_EQ(live["background_auto"], false);
  EXPECT_FALSE(service_->operation_running());
  EXPECT_EQ(controller_->reconnect_schedule()->attempts(), 0u);
  EXPECT_EQ(journal_fields("trusted_reconnect_attempt")["attempt"], 1);
  EXPECT_EQ(journal_fields("recovery_scan_finished"), (Value{{"device_id", "AA:01"}, {"owned", false}, {"stopped", true}, {"ok", true}}));
  EXPECT_EQ(journal_fields("recovery_ready")["session_id"], live["session_id"]);
  EXPECT_EQ(count_of("recovery_retained_candidate"), 0u);
  // The reconnect is background work from its count to its end, in the journal too: it began
  // without a session and ended with the new one.
  std::vector<Value> background;
  {
    std::lock_guard lock(journal_mu_);
    for (const auto& [name, fields] : journal_)
      if (name == "trusted_reconnect_attempt" || name == "background_read_begin" || name == "recovery_ready" ||
          name == "background_read_end")
        background.push_back(Value{{name, core::json::member(fields, "session_id")}});
  }
  ASSERT_GE(background.size(), 4u);
  const std::vector<Value> tail(background.end() - 4, background.end());
  EXPECT_EQ(tail, (std::vector<Value>{Value{{"trusted_reconnect_attempt", nullptr}},
                                      Value{{"background_read_begin", nullptr}},
                                      Value{{"recovery_ready", live["session_id"]}},
                                      Value{{"background_read_end", live["session_id"]}}}));
  // The new session reached the page ready, in one publication: never as a connection in progress.
  std::lock_guard lock(journal_mu_);
  std::vector<Value> with_new_session;
  for (const Value& state : published_sessions_)
    if (state["session_id"] == live["session_id"]) with_new_session.push_back(state["phase"]);
  ASSERT_FALSE(with_new_session.empty());
  EXPECT_EQ(with_new_session.front(), "ready") << Value(with_new_session).dump();
}

TEST_F(BatchContinuationTest, AfterAnAutomaticReconnectTheKnownOriginalsAreReadAgain) {
  connect();
  trust();
  // The first recording is excluded from automatic sync: the new session reads and hashes its
  // original, so an unchanged exclusion is told from a changed recording; the other is unknown
  // and left alone.
  std::optional<std::string> excluded_key, other_key;
  const Value listed = service_->live_state_copy()["files"];
  for (const Value& entry : listed) {
    auto file = batches::device_file_from_json(entry);
    ASSERT_TRUE(file);
    auto key = batches::recorder_source_key("AA:01", *file);
    ASSERT_TRUE(key);
    (excluded_key ? other_key : excluded_key) = *key;
  }
  ASSERT_TRUE(excluded_key && other_key) << listed.dump();
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    d["devices"]["AA:01"]["excluded"][*excluded_key] = Value{{"at", 1}};
    return Value();
  }));
  lose_link();

  controller_->poll_automatic_sync();
  const Value live = service_->live_state_copy();
  ASSERT_EQ(live["phase"], "ready") << live.dump();
  const std::string session = live["session_id"].get<std::string>();
  const auto linked = service_->linked_sources();
  EXPECT_EQ(linked.count({*excluded_key, session}), 1u);
  EXPECT_EQ(linked.count({*other_key, session}), 0u);
  EXPECT_EQ(journal_fields("source_association_begin")["item_count"], 2);
  EXPECT_EQ(journal_fields("source_association_end")["ok"], true);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchContinuationTest, AnAbsentRecorderFailsAfterTheScanWindowAndKeepsTheList) {
  connect();
  trust();
  lose_link();
  bridge_->candidates.clear();
  const auto started = clock_.mono_now();
  controller_->reconnect_schedule()->run("AA:01");
  // The three-second window on the test's clock, read every 250 ms.
  EXPECT_GE(clock_.mono_now() - started, external_recorder::sync::kUnownedScanWindow);
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_EQ(live["error"], std::string(external_recorder::sync::kRecorderUnavailableText) + " " +
                               external_recorder::sync::kListKeptText);
  EXPECT_EQ(live["files"].size(), 2u);
  EXPECT_EQ(journal_fields("recovery_scan_finished")["ok"], false);
  EXPECT_EQ(journal_fields("recovery_failed")["error"], external_recorder::sync::kRecorderUnavailableText);
  EXPECT_EQ(controller_->reconnect_schedule()->attempts(), 1u);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchContinuationTest, AnAutomaticReconnectWhoseRecoveryLosesTheLinkLeavesTheAttemptsAfresh) {
  connect();
  trust();
  lose_link();
  // The new session lists and goes ready; the device information read after it then fails on
  // the recorder's answer to the battery query, and the link is given up.
  recorder_->script("TRLM_BLE&BAT", {"TRLM_DEV&DIRS_SUM&1"});
  controller_->poll_automatic_sync();
  const Value live = service_->live_state_copy();
  ASSERT_TRUE(journal_fields("recovery_ready")["session_id"].is_string());
  EXPECT_EQ(live["phase"], "disconnected") << live.dump();
  const Value failed = journal_fields("trusted_reconnect_failed");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["attempt"], 1);
  EXPECT_EQ(failed["error"], live["error"]);
  EXPECT_NE(failed["error"].get<std::string>().find("reading device information"), std::string::npos) << failed.dump();
  // The attempt was reset when it reached ready, and a link lost from ready starts the attempts
  // afresh: the failed recovery counts none.
  EXPECT_EQ(controller_->reconnect_schedule()->attempts(), 0u);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchContinuationTest, AReconnectGivesWayWhenTheSituationChanged) {
  connect();
  trust();
  ASSERT_TRUE(act("disconnect"));
  // A manual operation owns priority: the slot is refused on all forty tries, silently.
  auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::SyncExclusion);
  ASSERT_TRUE(owner);
  controller_->reconnect_schedule()->run("AA:01");
  EXPECT_EQ(count_of("recovery_superseded"), 0u);
  EXPECT_TRUE(service_->release_priority_owner(owner->owner_id));

  // The user paused the connection: superseded, nothing published, nothing counted.
  ASSERT_TRUE(external_recorder::sync::forget_trusted_device(*document_));
  trust();
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["devices"]["AA:01"]["connection_paused"] = true;
    return Value();
  }));
  const uint64_t revision = service_->live_state_copy()["revision"].get<uint64_t>();
  controller_->reconnect_schedule()->run("AA:01");
  EXPECT_EQ(count_of("recovery_superseded"), 1u);
  EXPECT_EQ(count_of("recovery_begin"), 0u);
  EXPECT_EQ(service_->live_state_copy()["revision"].get<uint64_t>(), revision);
  EXPECT_EQ(controller_->reconnect_schedule()->attempts(), 0u);
  EXPECT_EQ(service_->live_state_copy()["phase"], "disconnected");
}

TEST_F(BatchContinuationTest, AUsersDisconnectDuringAnAutomaticReconnectAnswersAndTheReconnectGivesWay) {
  connect();
  trust();
  lose_link();
  // Absent: the scan would run its whole window unless the disconnect stops it.
  bridge_->candidates.clear();
  // Right as the search begins the user disconnects, from the page's thread; the reconnect goes on
  // once the pause is stored.
  set_on_journal([this](std::string_view event) {
    if (event != "recovery_begin") return;
    user_disconnect_ = std::thread([this] { user_answer_ = act("disconnect"); });
    auto paused = [this] {
      return document_->peek([](const Value& d) {
        return core::json::is_true(
            core::json::member(core::json::member(core::json::member(d, "devices"), "AA:01"), "connection_paused"));
      });
    };
    for (int i = 0; i < 5'000 && paused() != true; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  controller_->reconnect_schedule()->run("AA:01");
  set_on_journal(nullptr);
  ASSERT_TRUE(user_disconnect_.joinable());
  user_disconnect_.join();
  EXPECT_TRUE(user_answer_) << user_answer_.error().message;
  // Given way: nothing published as failed, the attempt not counted, no back-off to wait out.
  EXPECT_EQ(count_of("recovery_superseded"), 1u);
  EXPECT_EQ(count_of("recovery_failed"), 0u);
  EXPECT_EQ(count_of("trusted_reconnect_failed"), 0u);
  EXPECT_EQ(controller_->reconnect_schedule()->attempts(), 0u);
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected");
  EXPECT_TRUE(live["device"].is_null());
  EXPECT_EQ(live["error"].dump().find(external_recorder::sync::kListKeptText), std::string::npos) << live.dump();
  EXPECT_EQ(live["background_auto"], false);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchContinuationTest, AManualOperationTakingPriorityDuringAnAutomaticReconnectSupersedesIt) {
  connect();
  trust();
  lose_link();
  bridge_->candidates.clear();
  // As the handshake does: the owner is recorded, then the background work is asked to stop.
  std::optional<external_recorder::PriorityOwner> owner;
  set_on_journal([&](std::string_view event) {
    if (event != "recovery_begin") return;
    owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::SyncExclusion).value();
    service_->request_operation_cancel();
  });
  controller_->reconnect_schedule()->run("AA:01");
  set_on_journal(nullptr);
  ASSERT_TRUE(owner);
  EXPECT_EQ(count_of("trusted_reconnect_attempt"), 1u);
  EXPECT_EQ(count_of("recovery_superseded"), 1u);
  EXPECT_EQ(count_of("recovery_failed"), 0u);
  // Uncounted: the next pass after the manual operation tries at once.
  EXPECT_EQ(controller_->reconnect_schedule()->attempts(), 0u);
  EXPECT_EQ(service_->live_state_copy()["phase"], "disconnected");
  EXPECT_FALSE(service_->operation_running());
  EXPECT_TRUE(service_->release_priority_owner(owner->owner_id));
}

TEST_F(BatchContinuationTest, ASelectionMadeBeforeTheLinkWasLostWaitsForTheRecorderToBeListedAgain) {
  connect();
  trust();
  const Value chosen = body(ids_of({"REC001.wav"}));
  lose_link();
  // The selection belongs to the lost session: refused before anything is claimed.
  EXPECT_EQ(error_of(act("batch/start", chosen)), external_recorder::sync::kConnectionChangedText);
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_EQ(count_of("manual_drain_begin"), 0u);
  // The confirmed recorder listed again: the same recording chosen on the new listing imports.
  ASSERT_TRUE(act("connect/trusted"));
  for (int i = 0; i < 500 && service_->live_state_copy()["phase"] != "ready"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
  auto answered = act("batch/start", body(ids_of({"REC001.wav"})));
  ASSERT_TRUE(answered) << answered.error().message;
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  EXPECT_EQ(batch["connection_session"], service_->live_state_copy()["session_id"]);
  EXPECT_EQ(memo_count(), 1);
  EXPECT_FALSE(service_->has_priority_owner());
}

namespace {

bool is_sha256_hex(const Value& v) {
  return v.is_string() && v.get<std::string>().size() == 64 &&
         v.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(AutomaticRestoreTest, ExcludedRecordingsAreVerifiedStoredAndLeftOutOfTheAutomaticBatch) {
  connect();
  trust_with_boundary();
  const Value first = ids_of({"2026-12-27 09:30:00.wav"});
  Value twice = first;
  twice.push_back(first[0]);
  auto excluded = act("sync/exclude", Value{{"file_ids", twice}});
  ASSERT_TRUE(excluded) << excluded.error().message;
  {
    // The outcome is published before the finish step, whose own activity follows it.
    std::lock_guard lock(journal_mu_);
    const auto shown = std::find(published_activities_.begin(), published_activities_.end(),
                                 Value("Excluded 1 recording from automatic sync."));
    ASSERT_NE(shown, published_activities_.end());
    EXPECT_NE(std::next(shown), published_activities_.end()) << Value(published_activities_).dump();
  }
  const Value record = document_->cached_copy()["devices"]["AA:01"];
  ASSERT_EQ(record["excluded"].size(), 1u) << record.dump();
  const Value entry = record["excluded"].begin().value();
  EXPECT_EQ(entry["name"], "2026-12-27 09:30:00.wav");
  EXPECT_TRUE(is_sha256_hex(entry["source_sha256"])) << entry.dump();
  EXPECT_TRUE(entry["at"].is_number_integer());
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_FALSE(service_->operation_running());
  EXPECT_EQ(service_->stop_request_flag().load(), 0);

  controller_->poll_automatic_sync();
  join_workers();
  const Value batch = stored_batches()[0];
  ASSERT_EQ(batch["items"].size(), 1u) << batch.dump();
  EXPECT_EQ(batch["items"][0]["file"]["name"], "2026-12-27 09:40:00.wav");
  EXPECT_EQ(memo_count(), 1);

  // Given back, it is automatic again; allowing one that was never excluded changes nothing else.
  // The pass read the listing again: its ids are new.
  auto allowed = act("sync/allow", Value{{"file_ids", ids_of({"2026-12-27 09:30:00.wav", "2026-12-27 09:40:00.wav"})}});
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_TRUE(document_->cached_copy()["devices"]["AA:01"]["excluded"].empty());
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["message"], "Allowed 2 recordings for automatic sync.");
}

// The recorder rewrote the recording after the page's listing: the check finds no original listed
// as it was, hashes nothing, and the exclusion cannot tell which recording it would be. The link
// itself is fine and stays.
TEST_F(AutomaticRestoreTest, ARecordingRelistedOnTheRecorderCannotBeIdentifiedAndTheLinkStays) {
  connect();
  trust_with_boundary();
  const Value ids = ids_of({"2026-12-27 09:30:00.wav"});
  recorder_->relist_file("REC", "2026-12-27 09:30:00.wav", 3'100, 12);
  EXPECT_EQ(error_of(act("sync/exclude", Value{{"file_ids", ids}})), "Source could not be identified");
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready");
  EXPECT_TRUE(live["session_id"].is_string());
  const Value record = document_->cached_copy()["devices"]["AA:01"];
  EXPECT_TRUE(!record.contains("excluded") || record["excluded"].empty()) << record.dump();
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_FALSE(service_->operation_running());
}

// A recorder that refuses to send the file leaves the file request's exchange open, so the link
// check drops the link whether or not it still answers, without asking the library, and says why.
TEST_F(AutomaticRestoreTest, AFailedSourceCheckOfARefusedFileDropsTheLinkWhetherItAnswersOrNot) {
  connect();
  trust_with_boundary();
  recorder_->refuse_bluetooth_files(true);
  for (const bool link_up : {true, false}) {
    SCOPED_TRACE(link_up ? "link up" : "link gone");
    if (!link_up) {
      bridge_->connected = true;
      ASSERT_TRUE(act("connect", Value{{"device_id", "AA:01"}}));
      ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
    }
    const Value ids = ids_of({"2026-12-27 09:30:00.wav"});
    bridge_->connected = link_up;
    const std::string error = error_of(act("sync/exclude", Value{{"file_ids", ids}}));
    EXPECT_NE(error, "ok");
    const Value live = service_->live_state_copy();
    EXPECT_EQ(live["phase"], "disconnected");
    EXPECT_EQ(live["error"], "Source verification failed: " + error + ". Connect the recorder again before continuing.");
    const Value record = document_->cached_copy()["devices"]["AA:01"];
    EXPECT_TRUE(!record.contains("excluded") || record["excluded"].empty()) << record.dump();
    EXPECT_FALSE(service_->has_priority_owner());
    EXPECT_FALSE(service_->operation_running());
  }
}

TEST_F(AutomaticRestoreTest, SelectionRefusalsReserveNothing) {
  EXPECT_EQ(error_of(act("sync/exclude", Value{{"file_ids", Value::array({"x"})}})),
            "Confirm a recorder before changing its settings");
  connect();
  trust_with_boundary();
  Value too_many = Value::array();
  for (int i = 0; i < 10'001; ++i) too_many.push_back("x");
  struct Case {
    Value body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Value{{"file_ids", Value::array()}}, "Select recordings (maximum 10,000)"},
      {Value{{"file_ids", too_many}}, "Select recordings (maximum 10,000)"},
      {Value::object(), "Select recordings (maximum 10,000)"},
      {Value{{"file_ids", Value::array({7})}}, "Invalid recording selection"},
      {Value{{"file_ids", Value::array({"not-listed"})}}, "A selected recording is no longer in the recorder list"},
  };
  const Value before = document_->cached_copy();
  for (const auto& c : cases)
    for (const char* action : {"sync/exclude", "sync/allow"}) {
      EXPECT_EQ(error_of(act(action, c.body)), c.error) << action;
      EXPECT_FALSE(service_->has_priority_owner());
    }
  EXPECT_EQ(document_->cached_copy(), before);
  EXPECT_EQ(count_of("manual_owner_reserved"), 0u);
}

TEST_F(BatchContinuationTest, TheSnapshotCarriesTheQueueWithEachItemsStepsAndThePreferences) {
  connect();
  trust();
  failing_imports_ = 1;
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav", "REC002.wav"}))));
  join_workers();
  const Value projected = service_->state_snapshot();
  ASSERT_EQ(projected["batches"].size(), 1u);
  const Value& batch = projected["batches"][0];
  EXPECT_EQ(batch["status"], "completed_with_errors");
  ASSERT_EQ(batch["items"].size(), 2u);
  EXPECT_EQ(batch["items"][0]["import_status"], "failed");
  EXPECT_EQ(batch["items"][0]["import_error"], "The workspace refused the import");
  EXPECT_EQ(batch["items"][1]["import_status"], "imported");
  EXPECT_EQ(batch["items"][1]["file"]["name"], "REC002.wav");
  // The stored batch whole: its destination, and the saved item's path and copy.
  EXPECT_TRUE(batch["destination"].is_string());
  EXPECT_TRUE(batch["items"][1]["path"].is_string());
  EXPECT_TRUE(batch["items"][1]["copy"].is_object());
  EXPECT_EQ(projected["preferences"]["auto_sync"], true);
  EXPECT_EQ(projected["preferences"]["delete_after_import_supported"], true);
  EXPECT_TRUE(projected["preferences"]["excluded"].is_object());

  // While the stored state is being loaded the snapshot goes out as it is, without waiting.
  auto reloading = std::make_shared<batches::ManagementDocument>(service_, [this] { return &ws().writer(); });
  projection_->set_document(reloading);
  auto loading = reloading->begin_loading();
  const Value live = service_->live_state_copy();
  Value unprojected = service_->state_snapshot();
  unprojected.erase("diagnostics");
  EXPECT_EQ(unprojected, live);
  reloading->load_at_start(std::move(loading));
  EXPECT_EQ(service_->state_snapshot()["batches"].size(), 1u);
}

TEST_F(AutomaticRestoreTest, ARecordingTheUserImportsAfterExcludingItIsNoLongerExcluded) {
  connect();
  trust_with_boundary();
  ASSERT_TRUE(act("sync/exclude", Value{{"file_ids", ids_of({"2026-12-27 09:30:00.wav"})}}));
  ASSERT_EQ(document_->cached_copy()["devices"]["AA:01"]["excluded"].size(), 1u);
  auto started = act("batch/start", body(ids_of({"2026-12-27 09:30:00.wav"})));
  ASSERT_TRUE(started) << started.error().message;
  join_workers();
  EXPECT_EQ(stored_batches()[0]["items"][0]["import_status"], "imported");
  EXPECT_TRUE(document_->cached_copy()["devices"]["AA:01"]["excluded"].empty());
}

TEST_F(BatchContinuationTest, TheUsersSyncChoicesAreStoredForTheCurrentRecorder) {
  EXPECT_EQ(error_of(act("preferences/set", Value{{"auto_sync", false}})), "Confirm a recorder before changing its settings");
  connect();
  trust();
  auto record = [this] { return document_->cached_copy()["devices"]["AA:01"]; };
  const Value generation = record()["auto_sync_boundary_generation"];
  ASSERT_TRUE(act("preferences/set", Value{{"auto_summarize", true}, {"auto_sync", false}}));
  EXPECT_EQ(record()["auto_summarize"], true);
  EXPECT_EQ(record()["auto_sync"], false);
  EXPECT_EQ(service_->state_snapshot()["preferences"]["auto_sync"], false)
      << "the page sees it";
  ASSERT_TRUE(act("preferences/set", Value{{"auto_sync", true}}));
  EXPECT_NE(record()["auto_sync_boundary_generation"], generation) << "switched on again: a new boundary";
  EXPECT_EQ(record()["auto_summarize"], true);

  EXPECT_EQ(error_of(act("preferences/set", Value{{"delete_after_import", true}})),
            external_recorder::preferences::kAcknowledgeOtherClientsText);
  EXPECT_NE(record()["delete_after_import"], true);
  ASSERT_TRUE(act("preferences/set", Value{{"delete_after_import", true}, {"acknowledge_other_clients", true}}));
  EXPECT_EQ(record()["delete_after_import"], true);

  // Forgetting the recorder withdraws the permission and pauses its connection; its record stays.
  ASSERT_TRUE(act("forget"));
  EXPECT_TRUE(document_->cached_copy()["trusted_device"].is_null());
  EXPECT_EQ(record()["delete_after_import"], false);
  EXPECT_EQ(record()["connection_paused"], true);
  EXPECT_EQ(record()["auto_summarize"], true);
  EXPECT_EQ(service_->live_state_copy()["phase"], "disconnected");
}

TEST_F(BatchContinuationTest, TheRecorderTheUserConnectsBecomesTheConfirmedOne) {
  EXPECT_TRUE(document_->cached_copy()["trusted_device"].is_null());
  connect();
  const Value stored = document_->cached_copy();
  EXPECT_EQ(stored["trusted_device"]["id"], "AA:01") << stored.dump();
  EXPECT_EQ(stored["devices"]["AA:01"]["auto_sync_boundary_adopted"], true);
  EXPECT_EQ(stored["devices"]["AA:01"]["connection_paused"], false);
  // Connecting again keeps the boundary it was confirmed with.
  const Value boundary = stored["devices"]["AA:01"]["auto_sync_boundary_generation"];
  ASSERT_TRUE(act("disconnect"));
  connect();
  EXPECT_EQ(document_->cached_copy()["devices"]["AA:01"]["auto_sync_boundary_generation"], boundary);
}

namespace {

// Changes the stored batch in place, as an earlier run would have left it.
void change_batch(batches::ManagementDocument& document, const std::function<void(Value&)>& change) {
  ASSERT_TRUE(document.update([&](Value& d) -> core::Result<Value> {
    change(d["batches"][0]);
    return Value();
  }));
}

}  // namespace

// Every file already saved: the batch continues with the recorder gone, its failed stages and its
// memos' failed processing go back to pending, and the user's continue holds priority for the run.
TEST_F(BatchContinuationTest, ARetryOfASavedBatchNeedsNoRecorderAndResetsEveryFailedStage) {
  connect();
  failing_imports_ = 1;
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav", "REC002.wav"}))));
  join_workers();
  ASSERT_EQ(stored_batches()[0]["status"], "completed_with_errors");
  const std::string batch_id = first_batch_id();
  const std::string memo_id = stored_batches()[0]["items"][1]["memo_id"].get<std::string>();
  change_batch(*document_, [](Value& batch) {
    batch["items"][1]["summary_status"] = "failed";
    batch["items"][1]["summary_error"] = "The local model stopped";
  });
  with_writer([&](storage::Connection& c) {
    auto memo = storage::load_memo(c, memo_id).value().value();
    memo["recorder_transcription_state"] = "failed";
    EXPECT_TRUE(storage::save_memo(c, memo));
    return 0;
  });
  ASSERT_TRUE(act("disconnect"));

  // Owners come first: a deletion's priority refuses after the batch checks.
  auto deletion = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::Deletion);
  ASSERT_TRUE(deletion);
  EXPECT_EQ(error_of(act("batch/retry", Value{{"batch_id", batch_id}})), external_recorder::kOwnedElsewhereText);
  ASSERT_TRUE(service_->release_priority_owner(deletion->owner_id));

  // The run's owner is the one the continuation reserved; the run ends it.
  std::optional<external_recorder::PriorityOwner> seen;
  after_import_ = [&] { seen = service_->priority_owner_snapshot(); };
  auto retried = act("batch/retry", Value{{"batch_id", batch_id}});
  ASSERT_TRUE(retried) << retried.error().message;
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  EXPECT_EQ(batch["items"][0]["import_status"], "imported");
  EXPECT_EQ(batch["items"][0]["import_error"], nullptr);
  EXPECT_EQ(batch["items"][1]["download_status"], "saved");
  EXPECT_NE(batch["items"][1]["summary_status"], "failed");
  EXPECT_EQ(batch["items"][1]["summary_error"], nullptr);
  EXPECT_EQ(batch["cleanup_recovery_blocked"], true);
  EXPECT_EQ(batch["manual_continue"], true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(batch["manual_owner"], seen->owner_id);
  EXPECT_FALSE(service_->has_priority_owner());
  const Value memo = with_writer([&](storage::Connection& c) { return storage::load_memo(c, memo_id).value().value(); });
  EXPECT_NE(memo["recorder_transcription_state"], "failed") << memo.dump();
  EXPECT_EQ(memo_count(), 2);
}

TEST_F(BatchContinuationTest, AnAutomaticContinueHoldsNoPriorityAndAGoneFolderRefusesFirst) {
  ASSERT_TRUE(start_batch_the_user_disconnects());
  const std::string batch_id = first_batch_id();
  change_batch(*document_, [](Value& batch) {
    batch["manual_continue"] = true;
    batch["folder_id"] = "gone";
  });
  connect();
  const Value session = service_->live_state_copy()["session_id"];
  EXPECT_EQ(error_of(act("batch/resume", Value{{"batch_id", batch_id}, {"session_id", session}})),
            "The target workspace no longer exists. Choose a workspace before starting");
  change_batch(*document_, [](Value& batch) { batch["folder_id"] = ""; });

  // Without the session the page saw, a batch that still needs the recorder is refused.
  EXPECT_EQ(error_of(act("batch/resume", Value{{"batch_id", batch_id}})), batches::kConnectionChangedText);
  std::optional<external_recorder::PriorityOwner> seen{external_recorder::PriorityOwner{}};
  after_import_ = [&] { seen = service_->priority_owner_snapshot(); };
  ASSERT_TRUE(controller_->batch_queue()->continue_batch(Value{{"batch_id", batch_id}, {"session_id", session}}, false, true));
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  EXPECT_EQ(batch["manual_continue"], true) << "an automatic continue leaves it as it was";
  EXPECT_EQ(batch["manual_owner"], nullptr);
  EXPECT_FALSE(seen.has_value()) << "no owner while the automatic run went";
}

// A continued batch is stored as the recorder view showed it: each imported item with the steps
// its recording reached, so a recording whose transcription failed leaves the batch completed with
// errors. A retry puts failed stages back to pending and leaves every other member as it was.
TEST_F(BatchContinuationTest, AContinuedBatchIsStoredAsTheViewShowedItAndARetryChangesOnlyFailedStages) {
  connect();
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav", "REC002.wav"}))));
  join_workers();
  ASSERT_EQ(stored_batches()[0]["status"], "completed") << stored_batches()[0].dump();
  const std::string batch_id = first_batch_id();
  const std::string memo_id = stored_batches()[0]["items"][0]["memo_id"].get<std::string>();
  with_writer([&](storage::Connection& c) {
    auto memo = storage::load_memo(c, memo_id).value().value();
    memo["status"] = "failed";
    memo["error"] = "The transcription stopped";
    memo["asr_complete"] = false;
    EXPECT_TRUE(storage::save_memo(c, memo));
    return 0;
  });
  const Value viewed = service_->state_snapshot()["batches"][0];
  ASSERT_EQ(viewed["items"][0]["transcription_status"], "failed") << viewed.dump();

  const Value session = service_->live_state_copy()["session_id"];
  hold_tasks();
  ASSERT_TRUE(act("batch/resume", Value{{"batch_id", batch_id}, {"session_id", session}}));
  Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "running");
  for (const char* member : {"transcription_status", "transcription_error", "summary_status", "summary_error"})
    EXPECT_EQ(batch["items"][0][member], viewed["items"][0][member]) << member;
  release_tasks();
  join_workers();
  EXPECT_EQ(stored_batches()[0]["status"], "completed_with_errors") << stored_batches()[0].dump();

  // A download that failed part way: the retry changes its status and error only.
  change_batch(*document_, [](Value& b) {
    b["items"][1]["download_status"] = "failed";
    b["items"][1]["download_error"] = "The recorder stopped answering";
    b["items"][1]["received_bytes"] = 7;
  });
  const Value before = service_->state_snapshot()["batches"][0]["items"][1];
  hold_tasks();
  auto retried = act("batch/retry", Value{{"batch_id", batch_id}, {"session_id", session}});
  ASSERT_TRUE(retried) << retried.error().message;
  Value item = stored_batches()[0]["items"][1];
  EXPECT_EQ(item["download_status"], "pending");
  EXPECT_EQ(item["download_error"], nullptr);
  item["download_status"] = before["download_status"];
  item["download_error"] = before["download_error"];
  EXPECT_EQ(item, before) << "nothing else of the item changes";
  EXPECT_EQ(stored_batches()[0]["items"][0]["transcription_status"], "pending") << "its failed step is asked again";
  release_tasks();
  join_workers();
  EXPECT_EQ(count_of("batch_continued"), 0u);
}
