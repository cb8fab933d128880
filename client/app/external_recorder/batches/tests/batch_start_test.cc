// The manual import batch as the front end starts it, and the automatic pass, against the simulator.
#include <algorithm>

#include "batch_start_fixture.h"
#include "recorder_media.h"
#include "core/digest.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "workspace_database/record_store.h"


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
  const Value two = ids_of({"REC002.wav"});
  auto with = [&](Value b, const char* member, Value value) {
    if (value.is_null()) b.erase(member);
    else b[member] = std::move(value);
    return b;
  };
  struct Case {
    Value body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Value{{"file_ids", one}}, "Missing request_id"},
      {body(one, "not-a-uuid"), "Invalid batch request ID"},
      // The selection is checked against the session and listing it was made on.
      {with(body(one), "session_id", nullptr), external_recorder::sync::kConnectionChangedText},
      {with(body(one), "session_id", "an-earlier-session"), external_recorder::sync::kConnectionChangedText},
      {with(body(one), "device_id", "BB:02"), external_recorder::sync::kOtherRecorderText},
      {body(Value::array({"no-such-file"})), external_recorder::sync::kListingChangedText},
      {body(Value::array({one[0], two[0], one[0]})), external_recorder::sync::kDuplicateSelectionText},
      {body(Value::array({one[0], 7})), external_recorder::sync::kInvalidSelectionText},
      {body(Value::array()), external_recorder::sync::kSelectToDownloadText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(act("batch/start", c.body)), c.error) << c.body.dump();
    EXPECT_FALSE(service_->has_priority_owner()) << c.body.dump();
    EXPECT_EQ(service_->stop_request_flag().load(), 0);
  }
  join_workers();
  EXPECT_TRUE(stored_batches().is_null() || stored_batches().empty());
  EXPECT_FALSE(service_->operation_running());
  const auto events = journal_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "manual_drain_begin"), 0);
}

TEST_F(BatchStartTest, AnIdThatNamedAnotherRecordingInARecentListingIsRefused) {
  connect();
  const Value listed = service_->live_state_copy()["files"];
  // A newer listing of the same session in which the first id names another recording.
  Value changed = listed;
  changed[0]["size_bytes"] = changed[0]["size_bytes"].get<uint64_t>() + 1;
  service_->publish_automatic_file_list(changed);
  ASSERT_EQ(service_->live_state_copy()["files"], changed);
  EXPECT_EQ(error_of(act("batch/start", body(Value::array({listed[0]["id"]})))), external_recorder::sync::kRecordingChangedText);
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(BatchStartTest, WithoutAConnectedRecorderNothingIsClaimed) {
  EXPECT_EQ(error_of(act("batch/start", body(Value::array({"x"})))), external_recorder::sync::kConnectionChangedText);
  EXPECT_FALSE(service_->has_priority_owner());
}

TEST_F(BatchStartTest, ANewConnectionSessionStartsWithoutTheHashesObservedInAnEarlierOne) {
  service_->link_source("a-source", "an-earlier-session", std::string(64, 'a'));
  connect();
  EXPECT_TRUE(service_->linked_sources().empty());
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

// An item whose hold against idle sleep is refused is never asked of the recorder: it fails with
// the refusal, stays pending and the batch pauses.
TEST_F(BatchStartTest, AnItemWhoseIdleSleepHoldIsRefusedIsNotRequestedAndPausesTheBatch) {
  connect();
  hold_download_sleep_ = []() -> core::Result<external_recorder::pinned::SleepHold> {
    return core::fail(external_recorder::pinned::sleep_hold_refused_text(9));
  };
  const size_t written_before = recorder_->written().size();
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav"}))));
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "paused") << batch.dump();
  EXPECT_EQ(batch["items"][0]["download_status"], "pending") << batch.dump();
  EXPECT_EQ(batch["items"][0]["download_error"], "Could not prevent idle sleep during download (9)");
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["job"]["phase"], "failed");
  EXPECT_EQ(live["job"]["error"], "Could not prevent idle sleep during download (9)");
  EXPECT_EQ(live["job"].value("failure_scope", std::string()), "storage") << live.dump();
  const std::vector<std::string> written = recorder_->written();
  for (size_t i = written_before; i < written.size(); ++i)
    EXPECT_FALSE(written[i].starts_with("TRLM_BLE&U&") || written[i].starts_with("TRLM_BLE&LIST")) << written[i];
  EXPECT_EQ(memo_count(), 0);
  EXPECT_FALSE(service_->operation_running());
}

// An item's transfer that stalls leaves the link with a reply pending: as a single download would,
// the batch asks whether the link still works, drops the lost one and pauses.
TEST_F(BatchStartTest, AStalledTransferOfAnItemDropsTheLostLinkAndPausesTheBatch) {
  connect();
  vtest::BluetoothFileKnobs knobs;
  knobs.no_end = true;
  recorder_->set_bluetooth_file_knobs(knobs);
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav"}))));
  join_workers();
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "paused") << batch.dump();
  EXPECT_NE(batch["items"][0]["download_status"], "saved") << batch.dump();
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "disconnected") << live.dump();
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchStartTest, AFailedCheckOfAKeptCopyJournalsTheLinkAndEndsTheStreamBeforeALostLinkIsDropped) {
  struct Case {
    const char* what;
    std::function<void()> before_check;  // after the first item's import, before the kept copy is checked
    const char* error;
    bool shut_before_disconnect;
  };
  const std::vector<Case> cases = {
      {"the recorder starts recording and the link no longer answers",
       [this] {
         recorder_->set_recording(true);
         bridge_->connected = false;
       },
       tr::kStillRecordingText, true},
      {"the batch's link is gone",
       [this] { controller_->with_link([](std::unique_ptr<tr::RecorderLink>& link, tr::ScanState&) { link.reset(); }); },
       batches::kReconnectToVerifyText, false},
  };
  const char* request_ids[] = {"5a1c2e3f-4b5d-4c6e-8f70-8192a3b4c5d6", "6b2d3f40-5c6e-4d7f-9081-92a3b4c5d6e7"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    recorder_->set_recording(false);
    bridge_->connected = true;
    if (i == 0) {
      // REC001 imported once, its copy kept: each later batch checks that copy against the
      // recorder after importing REC002.
      connect();
      ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav"}))));
      join_workers();
    } else {
      // The recorder of the lost link is still the one shown: connected again without a scan.
      auto connected = act("connect", Value{{"device_id", "AA:01"}});
      ASSERT_TRUE(connected) << connected.error().message;
      ASSERT_EQ(service_->live_state_copy()["phase"], "ready");
    }
    after_import_ = c.before_check;
    const size_t requests_before = bridge_->requests().size();
    {
      std::lock_guard lock(journal_mu_);
      journal_.clear();
    }
    ASSERT_TRUE(act("batch/start", body(ids_of({"REC002.wav", "REC001.wav"}), request_ids[i])));
    join_workers();
    const Value batch = stored_batches()[stored_batches().size() - 1];
    ASSERT_EQ(batch["items"][1]["file"]["name"], "REC001.wav");
    EXPECT_EQ(batch["status"], "paused") << batch.dump();
    EXPECT_EQ(batch["error"], c.error);
    Value wire;
    {
      std::lock_guard lock(journal_mu_);
      for (const auto& [name, fields] : journal_)
        if (name == "operation_wire_result") wire = fields;
    }
    EXPECT_EQ(wire["operation"], "source_verification") << wire.dump();
    EXPECT_EQ(wire["retained"], false);
    EXPECT_EQ(wire["error"], c.error);
    const Value live = service_->live_state_copy();
    EXPECT_EQ(live["phase"], "disconnected");
    EXPECT_EQ(live["error"], c.error) << live.dump();
    // What went to the recorder after the check: the stream's shutdown, then the disconnect.
    const auto requests = bridge_->requests();
    std::vector<std::string> ends;
    for (size_t r = requests_before; r < requests.size(); ++r) {
      if (requests[r].value("command", "") == "TRLM_BLE&SHUT") ends.push_back("shut");
      if (requests[r].value("op", "") == "disconnect") ends.push_back("disconnect");
    }
    EXPECT_EQ(ends, c.shut_before_disconnect ? (std::vector<std::string>{"shut", "disconnect"})
                                             : std::vector<std::string>{});
    EXPECT_EQ(memo_count(), 2);
  }
}

namespace {

// A recorder that does not report the duration: its files have no content key.
class KeylessBatchStartTest : public BatchStartTest {
 protected:
  std::vector<vtest::SimulatedFolder> folders() override { return {{"REC", {{"REC001.wav", 0, 3'000}}}}; }
};

}  // namespace

TEST_F(KeylessBatchStartTest, ARecordingWithoutAContentKeyIsImportedWithItsResultRecord) {
  connect();
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav"}))));
  join_workers();
  const Value item = stored_batches()[0]["items"][0];
  ASSERT_TRUE(item["identity"].is_null()) << item.dump();
  ASSERT_EQ(item["import_status"], "imported") << item.dump();
  auto results = with_writer([](storage::Connection& c) {
    return *workspace_database::list_records(c, "recorder_manual_result");
  });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["memo_id"], item["memo_id"]);
  EXPECT_EQ(results[0]["playable_sha256"], item["copy"]["sha256"]);
  EXPECT_EQ(results[0]["manual_only"], true);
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
  const auto journal_before = static_cast<std::ptrdiff_t>(journal_events().size());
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
  EXPECT_EQ(service_->live_state_copy()["background_auto"], false);
  {
    // The pass's background read ends in the journal with the session of that moment.
    const Value session = service_->live_state_copy()["session_id"];
    std::lock_guard lock(journal_mu_);
    const auto ends = std::count_if(journal_.begin() + journal_before, journal_.end(), [&](const auto& line) {
      return line.first == "background_read_end" && line.second == Value{{"session_id", session}};
    });
    EXPECT_EQ(ends, 1);
  }

  // The next pass finds nothing new: the imported recording is remembered.
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["message"],
            "1 recording could not be verified against the automatic sync boundary and was left for manual sync.");
}

TEST_F(AutomaticPollTest, ThePassReadsTheOriginalsItKnowsOfBeforeItChooses) {
  connect();
  trust_with_boundary();
  // An older recording the user excluded: its original is read and hashed in this session.
  const Value listed = service_->live_state_copy()["files"];
  std::optional<std::string> key;
  for (const Value& f : listed)
    if (f["name"] == "2026-12-26 09:00:00.wav")
      key = batches::recorder_source_key("AA:01", *batches::device_file_from_json(f));
  ASSERT_TRUE(key);
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    d["devices"]["AA:01"]["excluded"][*key] = Value{{"source_sha256", "an-older-content"}};
    return Value();
  }));
  controller_->poll_automatic_sync();
  join_workers();
  const std::string session = service_->live_state_copy()["session_id"].get<std::string>();
  const auto linked = service_->linked_sources();
  const auto found = linked.find({*key, session});
  ASSERT_NE(found, linked.end());
  EXPECT_EQ(found->second.size(), 64u);
  const auto events = journal_events();
  auto position = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(position("source_association_begin"), position("source_association_end"));
  EXPECT_LT(position("source_association_end"), position("batch_worker_start"));
  // The count of listed files goes out under the member the recorder journal keeps.
  std::lock_guard lock(journal_mu_);
  const auto begin = std::find_if(journal_.begin(), journal_.end(),
                                  [](const auto& line) { return line.first == "source_association_begin"; });
  ASSERT_NE(begin, journal_.end());
  EXPECT_EQ(begin->second, (Value{{"item_count", listed.size()}, {"session_id", session}}));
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

TEST_F(AutomaticPollTest, ADeletionOwnerWhosePlanLapsedIsReleasedAndThePassGoesOn) {
  connect();
  trust_with_boundary();
  // A deletion that is still being prepared (no plan yet) keeps the recorder.
  auto preparing = service_->lock_deletion_owner("request-1");
  ASSERT_TRUE(preparing);
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_TRUE(stored_batches().is_null() || stored_batches().empty());
  EXPECT_TRUE(service_->has_priority_owner());
  // Its plan is gone (never confirmed, or dropped): the owner is stale.
  ASSERT_TRUE(service_->note_deletion_owner(preparing->owner_id, "request-1", "a-plan-no-longer-held"));
  service_->stop_request_flag().store(1);
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_EQ(service_->stop_request_flag().load(), 0);
  const Value stored = stored_batches();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["automatic"], true);
  EXPECT_EQ(stored[0]["status"], "completed") << stored[0].dump();
}

TEST_F(AutomaticPollTest, AnExpiredOwnerOfAnotherKindIsNeverReleased) {
  connect();
  trust_with_boundary();
  auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::QueueCleanup);
  ASSERT_TRUE(owner);
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_TRUE(service_->has_priority_owner());
  EXPECT_TRUE(stored_batches().is_null() || stored_batches().empty());
  EXPECT_TRUE(service_->release_priority_owner(owner->owner_id));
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

// Each item is downloaded as a single download is: checked against a fresh listing first, and a
// Wi-Fi stream that breaks is stopped on the recorder, which keeps the link and pauses the hotspot.
TEST_F(WifiBatchStartTest, AnItemIsCheckedAgainstTheRecorderAndABrokenStreamIsStoppedWithTheLinkKept) {
  connect();
  auto lines_of = [this](std::string_view event) {
    std::lock_guard lock(journal_mu_);
    std::vector<Value> lines;
    for (const auto& [name, fields] : journal_)
      if (name == event) lines.push_back(fields);
    return lines;
  };
  auto wifi_requests = [this] {
    size_t n = 0;
    for (const auto& r : bridge_->requests()) n += r.value("command", "").rfind("TRLM_BLE&W&", 0) == 0;
    return n;
  };

  // The second recording is rewritten on the device once the first is imported.
  after_import_ = [this] { recorder_->relist_file("REC", "REC002.wav", 5'000, 21); };
  Value request = body(ids_of({"REC001.wav", "REC002.wav"}));
  request["transport"] = "wifi";
  ASSERT_TRUE(act("batch/start", request));
  join_workers();
  Value batch = stored_batches()[0];
  EXPECT_EQ(batch["status"], "completed_with_errors") << batch.dump();
  EXPECT_EQ(batch["items"][0]["import_status"], "imported");
  EXPECT_EQ(batch["items"][1]["download_status"], "failed");
  EXPECT_EQ(batch["items"][1]["download_error"], external_recorder::service::kFileChangedText);
  EXPECT_EQ(service_->live_state_copy()["job"]["failure_scope"], "file");
  EXPECT_EQ(wifi_requests(), 1u);
  EXPECT_EQ(memo_count(), 1);

  // As it was chosen again; the hotspot breaks off the stream halfway.
  recorder_->relist_file("REC", "REC002.wav", 5'000, 20);
  vtest::HotspotKnobs knobs;
  knobs.close_early = true;
  hotspot_.set_knobs(knobs);
  const size_t wire_checks = lines_of("operation_wire_result").size();
  request = body(ids_of({"REC002.wav"}), "7c3e4f50-6d7e-4e8f-a091-a2b3c4d5e6f7");
  request["transport"] = "wifi";
  ASSERT_TRUE(act("batch/start", request));
  join_workers();
  batch = stored_batches()[1];
  EXPECT_EQ(batch["status"], "paused") << batch.dump();
  EXPECT_EQ(batch["error"], batches::kTransferPausedText);
  EXPECT_EQ(batch["items"][0]["download_status"], "pending");
  const auto stops = lines_of("transfer_stop_result");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["ok"], true);
  EXPECT_EQ(stops[0]["job_id"], batch["items"][0]["id"]);
  // A settled stop keeps the link without asking it: the recorder ready, the hotspot paused.
  EXPECT_EQ(lines_of("operation_wire_result").size(), wire_checks);
  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["phase"], "ready") << live.dump();
  EXPECT_EQ(live["wifi"]["phase"], "paused") << live["wifi"].dump();
  EXPECT_EQ(live["job"]["failure_scope"], "transport");
  EXPECT_EQ(memo_count(), 1);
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

TEST_F(AutomaticPollTest, ANewSessionKnowsAnImportByItsHistoryAndAnUnreadableHistoryEndsThePass) {
  connect();
  trust_with_boundary();
  controller_->poll_automatic_sync();
  join_workers();
  ASSERT_EQ(stored_batches().size(), 1u);
  const Value imported = stored_batches()[0]["items"][0];
  ASSERT_EQ(imported["import_status"], "imported") << imported.dump();
  const std::string key = imported["identity"].get<std::string>();

  // What a new connection session starts without: the pass reads the original again, finds the
  // history record of that content and the memo made from it, and queues nothing.
  service_->clear_imported_identities();
  service_->clear_linked_sources();
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_TRUE(service_->identity_imported(key));
  EXPECT_EQ(memo_count(), 1);

  // A history that cannot be read tells nothing apart: the pass ends with nothing queued.
  with_writer([](storage::Connection& c) {
    // The history rows read back as text that is no JSON.
    auto replaced = c.exec(
        "ALTER TABLE records RENAME TO records_kept;"
        "CREATE VIEW records AS SELECT id, kind,"
        " CASE kind WHEN 'recorder_history' THEN '{not json' ELSE payload END AS payload FROM records_kept");
    EXPECT_TRUE(replaced) << replaced.error().message;
    return 0;
  });
  auto unreadable = external_recorder::sync::read_source_history(*document_, "AA:01");
  EXPECT_FALSE(unreadable);
  service_->clear_imported_identities();
  service_->clear_linked_sources();
  auto ends = [&] {
    const auto events = journal_events();
    return std::count(events.begin(), events.end(), "background_read_end");
  };
  const auto ends_before = ends();
  controller_->poll_automatic_sync();
  join_workers();
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_FALSE(service_->operation_running());
  EXPECT_FALSE(service_->background_read_flag().load());
  // A pass that failed ends its background read as one that succeeded does.
  EXPECT_EQ(ends(), ends_before + 1);
}

namespace {

// The processing service as the automatic processing of an import reaches it.
class ProcessingBatchStartTest : public BatchStartTest {
 protected:
  void adjust(external_recorder::BatchWiring& wiring) override {
    wiring.import_processing.models_status = []() -> core::Result<Value> {
      return Value{{"asr", true}, {"model", true}};
    };
    wiring.import_processing.submit = [this](std::string_view memo_id, std::string_view, const Value&) -> core::Status {
      std::lock_guard lock(submitted_mu_);
      submitted_.emplace_back(memo_id);
      return {};
    };
  }
  void reconstruct(bool on) {
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      Value record = external_recorder::sync::default_device_sync_record();
      record["auto_reconstruct"] = on;
      d["devices"]["AA:01"] = record;
      return Value();
    }));
  }
  std::vector<std::string> submitted() {
    std::lock_guard lock(submitted_mu_);
    return submitted_;
  }
  std::mutex submitted_mu_;
  std::vector<std::string> submitted_;  // guarded by submitted_mu_
};

}  // namespace

TEST_F(ProcessingBatchStartTest, AMemoHeldForReconstructionWaitsAndOneWithoutItIsProcessedAtOnce) {
  connect();
  reconstruct(true);
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC001.wav"}))));
  join_workers();
  const Value held = stored_batches()[0]["items"][0];
  ASSERT_EQ(held["import_status"], "imported") << held.dump();
  EXPECT_EQ(stored_batches()[0]["status"], "completed");
  auto memo = stored_memo(held["memo_id"].get<std::string>());
  ASSERT_TRUE(memo);
  // The intake ran before the batch went on: the memo carries its reconstruction intent.
  EXPECT_EQ((*memo)["recorder_reconstruction_intent"]["enabled"], true) << memo->dump();
  EXPECT_TRUE(submitted().empty());

  reconstruct(false);
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC002.wav"}), "6b2c1d0e-8a4b-4c6d-9e7f-0a1b2c3d4e61")));
  join_workers();
  const Value processed = stored_batches()[1]["items"][0];
  ASSERT_EQ(processed["import_status"], "imported") << processed.dump();
  EXPECT_EQ(submitted(), (std::vector<std::string>{processed["memo_id"].get<std::string>()}));
}

TEST_F(BatchStartTest, AScanStartsOnlyBetweenTwoBatchCreations) {
  std::unique_lock held(controller_->batch_queue()->start_lock());
  core::Result<Value> answer = Value();
  std::thread scan([&] { answer = act("scan/start"); });
  // While a creation holds the start lock the scan neither claims the slot nor publishes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(service_->operation_running());
  EXPECT_TRUE(service_->live_state_copy()["scan"].is_null()) << service_->live_state_copy().dump();
  held.unlock();
  scan.join();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(service_->live_state_copy()["scan"]["id"].is_string());
}

namespace {

// Every received file finished through the media core before it is published: recordings made
// here (1 s of 16 kHz mono PCM; MP3 in an M4A) and a file whose bytes are not audio.
class DecodedBatchStartTest : public BatchStartTest {
 protected:
  std::vector<vtest::SimulatedFolder> folders() override {
    const std::string wav = import_test::make_wav(16'000);
    const std::string text(3'000, 't');
    mp3_in_m4a_ = recorder_test::made_recording(dir_.path() / "media", "mp3.m4a", {"-c:a", "libmp3lame", "-f", "mp4"});
    return {{"REC",
             {{"REC010.wav", 1, wav.size(), wav},
              {"REC011.wav", 1, text.size(), text},
              {"REC012.m4a", 1, mp3_in_m4a_.size(), mp3_in_m4a_}}}};
  }
  std::string mp3_in_m4a_;
  void adjust(external_recorder::BatchWiring& wiring) override {
    wiring.validate_audio = batches::validate_with_media_core;
  }
};

}  // namespace

TEST_F(DecodedBatchStartTest, AnItemThatIsNotAudioFailsAloneAndTheOtherIsSavedWithItsDecodedAudio) {
  connect();
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC010.wav", "REC011.wav"}))));
  join_workers();
  Value audio_item;
  Value other_item;
  const Value stored = stored_batches();
  ASSERT_EQ(stored.size(), 1u);
  for (const Value& item : stored[0]["items"])
    (item["file"]["name"] == "REC010.wav" ? audio_item : other_item) = item;
  EXPECT_EQ(audio_item["import_status"], "imported") << audio_item.dump();
  EXPECT_EQ(other_item["download_status"], "failed") << other_item.dump();
  EXPECT_TRUE(other_item["download_error"].get<std::string>().starts_with("Recording audio validation failed ("))
      << other_item.dump();
  EXPECT_EQ(memo_count(), 1);
  std::lock_guard lock(journal_mu_);
  const auto saved = std::find_if(published_jobs_.begin(), published_jobs_.end(),
                                  [](const Value& job) { return job["phase"] == "saved"; });
  ASSERT_NE(saved, published_jobs_.end());
  EXPECT_EQ((*saved)["sample_rate"], 16'000);
  EXPECT_EQ((*saved)["channels"], 1);
  EXPECT_EQ((*saved)["codec"], "pcm_s16le");
}

// A batch item whose M4A holds MP3 is saved and imported as its WAV conversion; the item's copy
// is that WAV, still verified, and its source the recorder's bytes.
TEST_F(DecodedBatchStartTest, AnItemWhoseContainerDoesNotFitItsCodecIsImportedAsItsWav) {
  connect();
  ASSERT_TRUE(act("batch/start", body(ids_of({"REC012.m4a"}))));
  join_workers();
  const Value stored = stored_batches();
  ASSERT_EQ(stored.size(), 1u);
  const Value item = stored[0]["items"][0];
  ASSERT_EQ(item["import_status"], "imported") << item.dump();
  const Value& copy = item["copy"];
  const std::filesystem::path wav = copy["path"].get<std::string>();
  EXPECT_EQ(wav.filename(), "REC012.wav");
  EXPECT_EQ(std::filesystem::path(copy["source_copy"]["path"].get<std::string>()).filename(), "REC012.m4a");
  EXPECT_EQ(copy["source_copy"]["sha256"], core::sha256_hex(mp3_in_m4a_));
  EXPECT_EQ(item["received_bytes"], mp3_in_m4a_.size());
  const auto verified = external_recorder::files::verified_computer_copy(copy);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(*verified) << copy.dump();
  auto memo = stored_memo(item["memo_id"].get<std::string>());
  ASSERT_TRUE(memo);
  EXPECT_EQ((*memo)["recorder_source_sha256"], copy["sha256"]);
  const auto imported = core::sha256_file_hex((*memo)["source_path"].get<std::string>());
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, copy["sha256"]);
  const std::atomic<uint32_t> no_cancel{0};
  const auto played = batches::validate_with_media_core((*memo)["source_path"].get<std::string>(), std::nullopt, no_cancel);
  ASSERT_TRUE(played) << played.error().message;
  EXPECT_EQ(played->codec, "pcm_s16le");
}
