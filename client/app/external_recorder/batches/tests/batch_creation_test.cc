#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "external_recorder/batches/batch_creation.h"
#include "external_recorder/batches/recorder_files.h"
#include "storage/schema.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"
#include "../../tests/scratch_document.h"

namespace batches = external_recorder::batches;
using core::json::Value;

namespace {

constexpr const char* kRequestId = "3f2c1d0e-8a4b-4c6d-9e7f-0a1b2c3d4e5f";

Value listed(const std::string& id, std::optional<uint64_t> size = 4096) {
  return Value{{"id", id}, {"directory", "REC"}, {"name", id + ".wav"},
               {"size_bytes", size ? Value(*size) : Value(nullptr)}, {"duration_sec", 12.0}};
}

class BatchCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir_, writer_, service_, document_));
    batches::BatchCreationPorts ports;
    ports.open_library = [] { return batches::RecorderLibrary{"/lib/recorder", Value{{"path", "/lib/recorder"}}}; };
    ports.check_target_folder = [](std::string_view) -> core::Status { return {}; };
    ports.spawn_worker = [this](std::string batch_id, std::string session_id, external_recorder::ClaimedOperation op) {
      spawned_.emplace_back(std::move(batch_id), std::move(session_id));
      held_.push_back(std::make_unique<external_recorder::ClaimedOperation>(std::move(op)));
    };
    queue_ = std::make_unique<batches::BatchQueue>(*document_, std::move(ports));
  }

  void connect(const Value& files, bool recording = false) {
    service_->publish_connecting(Value{{"id", "dev-1"}, {"name", "KVB-01"}}, "s-1");
    service_->publish_session_ready("s-1", files, recording, Value::object());
  }
  Value request(Value file_ids) {
    return Value{{"request_id", kRequestId}, {"session_id", "s-1"}, {"file_ids", std::move(file_ids)}};
  }
  Value stored_batches() { return document_->cached_copy()["batches"]; }
  // The worker would release the slot at its end; the tests end it at once.
  void finish_workers() { held_.clear(); }

  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  std::unique_ptr<batches::BatchQueue> queue_;
  std::vector<std::pair<std::string, std::string>> spawned_;
  std::vector<std::unique_ptr<external_recorder::ClaimedOperation>> held_;
};

}  // namespace

TEST_F(BatchCreationTest, ABatchIsStoredWithItsItemsAndHandedToTheWorkerWithTheSlot) {
  connect(Value::array({listed("a"), listed("b"), listed("c", std::nullopt)}));
  Value r = request(Value::array({"a", "a", "c", "b"}));
  r["manual_priority"] = true;
  r["auto_process"] = false;
  auto owner = service_->lock_priority_owner(external_recorder::PriorityOwnerKind::ManualBatch);
  ASSERT_TRUE(owner);
  auto created = queue_->create_batch(r, owner->owner_id);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(*created);
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_TRUE(service_->operation_running());
  EXPECT_TRUE(service_->batch_active_flag().load());

  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["id"], spawned_[0].first);
  EXPECT_EQ(spawned_[0].second, "s-1");
  EXPECT_EQ(batch["status"], "running");
  EXPECT_EQ(batch["transport"], "ble");
  EXPECT_EQ(batch["device_id"], "dev-1");
  EXPECT_EQ(batch["device_name"], "KVB-01");
  EXPECT_EQ(batch["manual_owner"], owner->owner_id);
  EXPECT_EQ(batch["manual_priority"], true);
  EXPECT_FALSE(batch["request"].contains("manual_priority"));
  EXPECT_EQ(batch["destination"], "/lib/recorder");
  EXPECT_EQ(batch["deletion_generation"], 0);
  EXPECT_EQ(batch["storage_policy"], "managed-v1");
  EXPECT_EQ(batch["cleanup_enabled"], false);
  ASSERT_EQ(batch["items"].size(), 3u);  // the repeated "a" is dropped
  const Value& a = batch["items"][0];
  EXPECT_EQ(a["file"]["id"], "a");
  EXPECT_EQ(a["identity"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["total_bytes"], 4096);
  EXPECT_EQ(a["transcription_status"], "skipped");
  EXPECT_EQ(batch["items"][1]["identity"], nullptr);  // unknown size: no identity
  EXPECT_EQ(batch["items"][1]["total_bytes"], nullptr);
  EXPECT_EQ(batch["items"][2]["file"]["id"], "b");
  EXPECT_NE(a["memo_id"], a["id"]);
  // Stored, not only cached.
  auto g = workspace_database::lock_writer(*writer_);
  auto row = workspace_database::find_record(g.guard.connection(), "recorder_management", "recorder-management");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)["batches"][0]["id"], batch["id"]);
}

TEST_F(BatchCreationTest, TheSameRequestCreatesOneBatchAndAnotherSelectionUnderItsIdIsRefused) {
  connect(Value::array({listed("a"), listed("b")}));
  ASSERT_EQ(queue_->create_batch(request(Value::array({"a"}))), true);
  finish_workers();
  EXPECT_EQ(queue_->create_batch(request(Value::array({"a"}))), false);
  Value priority_only = request(Value::array({"a"}));
  priority_only["manual_priority"] = true;
  priority_only["manual_owner"] = "x";
  EXPECT_EQ(queue_->create_batch(priority_only), false);
  auto other = queue_->create_batch(request(Value::array({"a", "b"})));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, batches::kRequestIdReusedText);
  EXPECT_EQ(stored_batches().size(), 1u);
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(BatchCreationTest, RefusalsComeInTheirOrderAndFreeTheSlot) {
  connect(Value::array({listed("a"), listed("nosize", std::nullopt)}));
  struct Case {
    Value request;
    const char* error;
  };
  Value no_id = request(Value::array({"a"}));
  no_id.erase("request_id");
  Value bad_id = request(Value::array({"a"}));
  bad_id["request_id"] = "not-a-uuid";
  Value other_session = request(Value::array({"a"}));
  other_session["session_id"] = "s-0";
  Value wifi = request(Value::array({"a", "nosize"}));
  wifi["transport"] = "wifi";
  Value too_many = request(Value::array());
  for (size_t i = 0; i <= batches::kBatchFileLimit; ++i) too_many["file_ids"].push_back("a");
  const Case cases[] = {
      {no_id, "Missing request_id"},
      {bad_id, batches::kInvalidRequestIdText},
      {other_session, batches::kRefreshRecorderText},
      {request(Value::array()), batches::kSelectionSizeText},
      {too_many, batches::kSelectionSizeText},
      {request(Value::array({"a", 7})), batches::kInvalidSelectionText},
      {request(Value::array({"gone"})), batches::kFileNotListedText},
      {wifi, batches::kWifiNeedsSizeText},
  };
  for (const auto& c : cases) {
    auto created = queue_->create_batch(c.request);
    ASSERT_FALSE(created) << c.error;
    EXPECT_EQ(created.error().message, c.error);
    EXPECT_FALSE(service_->operation_running()) << c.error;
  }
  EXPECT_TRUE(stored_batches().empty());

  connect(Value::array({listed("a")}), /*recording=*/true);
  auto recording = queue_->create_batch(request(Value::array({"a"})));
  ASSERT_FALSE(recording);
  EXPECT_EQ(recording.error().message, batches::kRefreshRecorderText);
  EXPECT_FALSE(service_->operation_running());
}

TEST_F(BatchCreationTest, TenThousandFilesAreOneBatch) {
  Value files = Value::array();
  Value ids = Value::array();
  for (size_t i = 0; i < batches::kBatchFileLimit; ++i) {
    files.push_back(listed("f" + std::to_string(i)));
    ids.push_back("f" + std::to_string(i));
  }
  connect(files);
  ASSERT_EQ(queue_->create_batch(request(ids)), true);
  EXPECT_EQ(stored_batches()[0]["items"].size(), batches::kBatchFileLimit);
}

TEST_F(BatchCreationTest, AutomaticBatchesDropExcludedAndCanceledFilesManualOnesKeepThem) {
  connect(Value::array({listed("a"), listed("b")}));
  const auto key = [](const char* id) {
    return *batches::recorder_source_key("dev-1", *batches::device_file_from_json(listed(id)));
  };
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    Value device = Value::object();
    device["excluded"][key("a")] = Value{{"at", 1}};
    device["canceled"][key("b")] = Value{{"at", 2}};
    device["delete_after_import"] = true;
    device["auto_summarize"] = true;
    d["devices"]["dev-1"] = device;
    return Value();
  }));
  Value automatic = request(Value::array({"a", "b"}));
  automatic["automatic"] = true;
  EXPECT_EQ(queue_->create_batch(automatic), false);
  EXPECT_TRUE(stored_batches().empty());
  EXPECT_FALSE(service_->operation_running());

  Value manual = request(Value::array({"a", "b"}));
  manual["request_id"] = "5f2c1d0e-8a4b-4c6d-9e7f-0a1b2c3d4e5f";
  ASSERT_EQ(queue_->create_batch(manual), true);
  const Value batch = stored_batches()[0];
  EXPECT_EQ(batch["items"].size(), 2u);
  EXPECT_EQ(batch["cleanup_enabled"], true);
  EXPECT_EQ(batch["auto_summary"], true);
}

TEST_F(BatchCreationTest, AQueueCleanupOwnerRefusesCreation) {
  connect(Value::array({listed("a")}));
  ASSERT_TRUE(service_->lock_priority_owner(external_recorder::PriorityOwnerKind::QueueCleanup));
  auto refused = queue_->create_batch(request(Value::array({"a"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, batches::kQueueCleanupText);
}

TEST_F(BatchCreationTest, WithoutAWorkerNothingIsStored) {
  connect(Value::array({listed("a")}));
  batches::BatchQueue bare(*document_, {});
  auto refused = bare.create_batch(request(Value::array({"a"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, batches::kImportsNotWiredText);
  EXPECT_TRUE(stored_batches().empty());
}
