// Removing transfers from the queue as the front end asks for it, against the simulator and a
// real workspace: saved recordings stay, unfinished automatic items become canceled entries, and
// manual-only imports are linked to their sources before their batch goes.
#include "batch_start_fixture.h"

#include "external_recorder/sync/manual_results.h"
#include "external_recorder/sync/sync_records.h"
#include "external_recorder/sync/transfer_removal.h"
#include "workspace_database/record_store.h"

namespace {

// The tests use import_all() to bring the three simulated recordings into the workspace, then
// compare the stored batches, the memo count and the link records from manual_results() before and
// after a removal.
class QueueCleanupTest : public BatchStartTest {
 protected:
  std::vector<vtest::SimulatedFolder> folders() override {
    // REC003 has no duration: no content key, so its import is remembered by a manual result.
    return {{"REC", {{"REC001.wav", 12, 3'000}, {"REC002.wav", 20, 5'000}, {"REC003.wav", 0, 4'000}}}};
  }
  // The workers are joined before the document is read, because the import finishes on them. The
  // returned batch is a copy, so a test can still look up its items and memo ids after the removal
  // has emptied the queue. A failed check in here does not end the calling test, which gets a null
  // value if nothing was stored.
  Value import_all() {
    auto answered = act("batch/start", body(ids_of({"REC001.wav", "REC002.wav", "REC003.wav"})));
    EXPECT_TRUE(answered) << error_of(answered);
    join_workers();
    const Value stored = stored_batches();
    EXPECT_EQ(stored.size(), 1u);
    return stored.empty() ? Value() : stored[0];
  }
  std::vector<Value> manual_results() {
    return with_writer([](storage::Connection& c) {
      return *workspace_database::list_records(c, external_recorder::sync::kManualResultKind);
    });
  }
};

// An automatic batch as the poll leaves it: one item imported, two still to do.
Value automatic_batch_of_three() {
  // Sizes and durations grow with the item number: item 2 has 2000 bytes and 20 s. Each source
  // hash is 63 times 'b' plus the number, which keeps the length at 64 and shows later which item
  // a canceled entry was built from.
  Value items = Value::array();
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    items.push_back(Value{{"id", "item-" + n},
                          {"identity", "key-" + n},
                          {"file", Value{{"id", "f" + n}, {"directory", "REC"}, {"name", "A" + n + ".wav"},
                                         {"size_bytes", 1000 * i}, {"duration_sec", 10.0 * i}}},
                          {"copy", Value{{"sha256", std::string(64, 'a')},
                                         {"source_copy", Value{{"sha256", std::string(63, 'b') + n}}}}},
                          {"import_status", i == 1 ? "imported" : "pending"}});
  }
  return Value{{"id", "auto-1"}, {"automatic", true}, {"device_id", "AA:01"}, {"status", "paused"}, {"items", items}};
}

}  // namespace

TEST_F(QueueCleanupTest, RemovingOneBatchKeepsItsMemosAndLinksItsManualOnlyImport) {
  connect();
  const Value batch = import_all();
  ASSERT_EQ(batch["status"], "completed") << batch.dump();
  ASSERT_EQ(memo_count(), 3);
  // The import itself linked the recording without a content key; the removal links it again.
  EXPECT_EQ(manual_results().size(), 1u);

  // Neither refused request may touch the queue: the valid one after them still finds the batch.
  EXPECT_EQ(error_of(act("queue/cleanup", Value::object())), "Missing batch_id");
  EXPECT_EQ(error_of(act("queue/cleanup", Value{{"batch_id", "no-such-batch"}})), "Batch not found");
  auto removed = act("queue/cleanup", Value{{"batch_id", batch["id"]}});
  ASSERT_TRUE(removed) << error_of(removed);

  EXPECT_TRUE(stored_batches().empty());
  EXPECT_EQ(memo_count(), 3);
  // Only the recording without a content key gets a result record, naming its memo.
  const auto results = manual_results();
  // Still one record although the recording was linked twice, at import and at removal. The id is
  // made of the source identity and the hash of the source copy, so the second link has the same
  // id as the first.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["file"]["name"], "REC003.wav");
  EXPECT_EQ(results[0]["manual_only"], true);
  EXPECT_EQ(results[0]["device_id"], "AA:01");
  bool memo_named = false;
  for (const Value& item : batch["items"]) memo_named = memo_named || item["memo_id"] == results[0]["memo_id"];
  EXPECT_TRUE(memo_named);
  const std::string identity = results[0]["source_identity"].get<std::string>();
  // rfind with position 0 tests for a prefix only; "manual:" further along in the text would not
  // count.
  EXPECT_EQ(identity.rfind("manual:", 0), 0u);
  EXPECT_EQ(results[0]["id"], identity + ":" + results[0]["source_copy"]["sha256"].get<std::string>());

  const Value live = service_->live_state_copy();
  EXPECT_EQ(live["sync_activity"]["state"], "idle");
  EXPECT_EQ(live["sync_activity"]["message"], external_recorder::sync::kTransferRemovedText);
  // A finished removal leaves the service free for the next operation: no priority owner, no
  // raised stop request, nothing running.
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_EQ(service_->stop_request_flag().load(), 0);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(QueueCleanupTest, AMemoBoundToAnotherRecordingStopsTheRemoval) {
  connect();
  const Value batch = import_all();
  // Taken after the import has linked REC003.wav for AA:01. Comparing whole records with it later
  // shows that the refused removal neither added a result nor altered this one.
  const std::vector<Value> linked_at_import = manual_results();
  // The batch now claims another recorder: its manual-only memo does not belong to it.
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["batches"][0]["device_id"] = "BB:02";
    return Value();
  }));
  EXPECT_EQ(error_of(act("queue/cleanup", Value{{"all", true}})), external_recorder::sync::kUnsafeResultLinkText);
  // The refusal holds for the whole request: the batch stays queued, and ownership and stop flag
  // are released on this failing path as well.
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_EQ(manual_results(), linked_at_import);
  EXPECT_FALSE(service_->has_priority_owner());
  EXPECT_EQ(service_->stop_request_flag().load(), 0);
}

// The batches are written straight into the document, so no recorder is connected. The second
// batch has no `automatic` member but does have a pending item; it shows that being unfinished is
// not enough to become canceled.
TEST_F(QueueCleanupTest, RemovingAnAutomaticBatchCancelsItsUnfinishedItemsOnly) {
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["batches"] = Value::array({automatic_batch_of_three(),
                                 Value{{"id", "manual-1"}, {"device_id", "AA:01"}, {"status", "completed"},
                                       {"items", Value::array({Value{{"id", "m"}, {"identity", "key-m"},
                                                                     {"import_status", "pending"}}})}}});
    return Value();
  }));
  auto removed = act("queue/cleanup", Value{{"all", true}});
  ASSERT_TRUE(removed) << error_of(removed);
  // Held in a named copy because `record` and `canceled` below are references into it.
  const Value document = document_->cached_copy();
  EXPECT_TRUE(document["batches"].empty());
  const Value& record = document["devices"]["AA:01"];
  ASSERT_TRUE(record.is_object()) << document.dump();
  const Value& canceled = record["canceled"];
  // Entries are keyed by the item's `identity`. Of the three automatic items the first is
  // imported, which leaves key-2 and key-3.
  ASSERT_EQ(canceled.size(), 2u) << canceled.dump();
  // The hash comes from the nested `source_copy`, not from the copy's own `sha256`, which is 64
  // times 'a' for all three items.
  EXPECT_EQ(canceled["key-2"]["source_sha256"], std::string(63, 'b') + "2");
  EXPECT_EQ(canceled["key-3"]["name"], "A3.wav");
  EXPECT_FALSE(canceled.contains("key-m"));  // a manual batch cancels nothing
  // Built from the defaults: no automatic-summary choice is invented, the boundary policy is set.
  EXPECT_FALSE(record.contains("auto_summarize"));
  EXPECT_EQ(record["auto_sync_policy"], "boundary-v1");
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["message"], external_recorder::sync::kQueueCleanedText);
}

// The revision is compared with a lower bound: starting from 5, for example, it must be 7 or more
// afterwards, even though there was nothing to remove.
TEST_F(QueueCleanupTest, AnEmptyQueueIsCleanedAndPublishedTwice) {
  const auto before = service_->live_state_copy()["revision"].get<int64_t>();
  ASSERT_TRUE(act("queue/cleanup", Value{{"all", true}}));
  EXPECT_GE(service_->live_state_copy()["revision"].get<int64_t>(), before + 2);
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["message"], external_recorder::sync::kQueueCleanedText);
}

TEST(ManualResultLink, IncompleteMetadataAndMissingReceiptsAreRefusedInOrder) {
  namespace rs = external_recorder::sync;
  const tr::DeviceFile nameless{"f", "REC", "", 100, std::nullopt};
  const tr::DeviceFile unknown_length{"f", "REC", "A.wav", 100, std::nullopt};
  const Value full{{"sha256", std::string(64, 'a')}, {"source_copy", Value{{"sha256", std::string(64, 'b')}}}};
  auto conn = storage::Connection::open(":memory:");
  ASSERT_TRUE(conn);
  struct Case {
    tr::DeviceFile file;
    Value copy;
    const char* error;
  };
  // Each case lacks one thing that linking needs. The nameless file comes with a full copy, so
  // only its metadata can be at fault. The other two use a named file of unknown length, which
  // shows that a missing duration does not count as incomplete metadata: they get as far as the
  // checks of the source hash and of the copy's own hash.
  const std::vector<Case> cases = {
      {nameless, full, rs::kIncompleteSourceMetadataText},
      {unknown_length, Value{{"sha256", std::string(64, 'a')}}, rs::kNoSourceReceiptText},
      {unknown_length, Value{{"source_copy", Value{{"sha256", std::string(64, 'b')}}}}, rs::kNoPlayableReceiptText},
  };
  for (const auto& c : cases) {
    auto linked = rs::link_manual_result(*conn, "AA:01", c.file, c.copy, Value{{"id", "m"}});
    ASSERT_FALSE(linked) << c.error;
    EXPECT_EQ(linked.error().message, c.error);
  }
}
