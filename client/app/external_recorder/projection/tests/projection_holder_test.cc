// The projection as every published snapshot carries it: the service's publication through the
// holder and the workspace read on a pooled read connection, taken afresh for every publication.
#include "external_recorder/projection/projection_holder.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "external_recorder/recorder_service.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace external_recorder::projection {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class ProjectionHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    pool_ = std::make_unique<workspace_database::ReadPool>(dir_.file("voice.sqlite3").string());
    holder_ = std::make_shared<ProjectionHolder>(clock_);
    RecorderServicePorts ports;
    ports.project_batch_status = [holder = holder_](Value copy) { return holder->project(std::move(copy)); };
    ports.emit = [this](std::string_view event, const Value& payload) {
      std::lock_guard lock(published_mu_);
      if (event == kRecorderStateEvent) published_.push_back(payload);
    };
    service_ = RecorderService::create(std::move(ports));
    holder_->set_workspace_reader([this](const WorkspaceReadRequest& request) {
      return read_workspace_view({*pool_, *writer_}, *service_, request);
    });
    auto* writer = writer_.get();
    document_ = std::make_shared<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    holder_->set_document(document_);
    holder_->set_destination([] { return Value("/library"); });
  }

  void save_memo(const Value& memo) {
    auto guard = workspace_database::lock_writer_checked(*writer_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(storage::save_memo(guard->connection(), memo));
  }
  void store_batch(const std::string& memo_id) {
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["trusted_device"] = Value{{"id", "dev"}};
      d["devices"] = Value{{"dev", Value{{"auto_sync", false}}}};
      d["batches"] = Value::array({Value{
          {"id", "b1"}, {"status", "completed"}, {"auto_process", true}, {"library", Value{{"path", "/library"}}},
          {"items", Value::array({Value{{"id", "i1"}, {"memo_id", memo_id}, {"import_status", "imported"},
                                        {"path", "/library/REC001.WAV"}, {"copy", Value{{"sha256", "ab"}}},
                                        {"download_status", "saved"}}})}}});
      return Value();
    }));
  }

  Value last_published() {
    std::lock_guard lock(published_mu_);
    return published_.empty() ? Value() : published_.back();
  }

  std::mutex published_mu_;
  std::vector<Value> published_;  // guarded by published_mu_
  vtest::TempDir dir_;
  core::ManualClock clock_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::unique_ptr<workspace_database::ReadPool> pool_;
  std::shared_ptr<ProjectionHolder> holder_;
  std::shared_ptr<RecorderService> service_;
  std::shared_ptr<batches::ManagementDocument> document_;
};

TEST_F(ProjectionHolderTest, TheServicesSnapshotCarriesTheProjectionWithTheRecordingsState) {
  const std::string memo = core::new_uuid_v4();
  save_memo(Value{{"id", memo}, {"title", "Talk"}, {"status", "failed"}, {"error", "no model"}, {"step", "asr"}});
  store_batch(memo);
  const Value snapshot = service_->state_snapshot();
  ASSERT_EQ(snapshot["batches"].size(), 1u);
  const Value& item = snapshot["batches"][0]["items"][0];
  EXPECT_EQ(item["transcription_status"], "failed");
  EXPECT_EQ(item["transcription_error"], "no model");
  EXPECT_EQ(snapshot["destination"], "/library");
  EXPECT_EQ(snapshot["managed_storage"], true);
  EXPECT_EQ(snapshot["sync_records"], Value::array());
  EXPECT_EQ(snapshot["manual_pause"]["active"], false);
  EXPECT_EQ(snapshot["preferences"]["delete_after_import_supported"], true);
  EXPECT_EQ(snapshot["preferences"]["auto_transcribe"], true) << "a member the record lacks shows its default";
  // The device's whole preferences view, its exclusions too, as the automatic sync reads it.
  EXPECT_EQ(snapshot["preferences"]["excluded"], Value::object());
  EXPECT_EQ(snapshot["preferences"]["canceled"], Value::object());
  // The stored batch whole, enriched: its paths, copy records and library record stay.
  EXPECT_EQ(item["path"], "/library/REC001.WAV");
  EXPECT_EQ(item["copy"]["sha256"], "ab");
  EXPECT_EQ(snapshot["batches"][0]["library"]["path"], "/library");
  EXPECT_TRUE(snapshot.contains("reconstruction_conversations"));
}

// A progress publication right after a change of the recordings shows it: nothing of an earlier
// read is reused, whatever told or did not tell the holder of the change.
TEST_F(ProjectionHolderTest, EveryPublicationSeesTheRecordingsAsTheyAreNow) {
  const std::string memo = core::new_uuid_v4();
  save_memo(Value{{"id", memo}, {"status", "transcribing"}});
  store_batch(memo);
  EXPECT_EQ(service_->state_snapshot()["batches"][0]["items"][0]["transcription_status"], "transcribing");
  save_memo(Value{{"id", memo}, {"status", "ready"}, {"asr_complete", true}});
  service_->update_and_publish([](Value& live) { live["job"] = Value{{"received_bytes", 1}}; });
  EXPECT_EQ(service_->state_snapshot()["batches"][0]["items"][0]["transcription_status"], "completed");
}

TEST_F(ProjectionHolderTest, TheRunningFlagIsAskedEachTime) {
  const std::string memo = core::new_uuid_v4();
  save_memo(Value{{"id", memo}, {"status", "transcribing"}});
  store_batch(memo);
  bool running = true;
  holder_->set_reconstruction_running([&running] { return running; });
  EXPECT_EQ(service_->state_snapshot()["reconstruction_running"], true);
  save_memo(Value{{"id", memo}, {"status", "ready"}, {"asr_complete", true}});
  running = false;
  const Value snapshot = service_->state_snapshot();
  EXPECT_EQ(snapshot["batches"][0]["items"][0]["transcription_status"], "completed");
  EXPECT_EQ(snapshot["reconstruction_running"], false);
}

TEST_F(ProjectionHolderTest, TheReadIsOnThePoolAndFallsBackToAFreeWriter) {
  const std::string memo = core::new_uuid_v4();
  save_memo(Value{{"id", memo}, {"status", "ready"}, {"asr_complete", true}});
  store_batch(memo);
  {
    // A publication while this thread holds the writer: the read needs no writer, so it neither
    // waits for it nor goes without the rows.
    auto guard = workspace_database::lock_writer_checked(*writer_);
    ASSERT_TRUE(guard);
    EXPECT_EQ(service_->state_snapshot()["batches"][0]["items"][0]["transcription_status"], "completed");
  }
  // A pool that cannot serve: the writer reads the rows when it is free.
  workspace_database::ReadPool disabled(std::nullopt);
  holder_->set_workspace_reader([&](const WorkspaceReadRequest& request) {
    return read_workspace_view({disabled, *writer_}, *service_, request);
  });
  EXPECT_EQ(service_->state_snapshot()["batches"][0]["items"][0]["transcription_status"], "completed")
      << "a pool that cannot serve leaves the read to the writer";
  {
    // ... and, when this very thread holds the writer, goes without the workspace parts rather
    // than waiting for itself.
    auto guard = workspace_database::lock_writer_checked(*writer_);
    ASSERT_TRUE(guard);
    const Value refused = service_->state_snapshot();
    EXPECT_FALSE(refused.contains("reconstruction_conversations"));
    EXPECT_FALSE(refused["batches"][0]["items"][0].contains("summary_status"));
    EXPECT_EQ(refused["sync_records"], Value::array());
  }
  holder_->set_workspace_reader([this](const WorkspaceReadRequest& request) {
    return read_workspace_view({*pool_, *writer_}, *service_, request);
  });
  EXPECT_EQ(service_->state_snapshot()["batches"][0]["items"][0]["transcription_status"], "completed")
      << "a pool that serves again gives the rows at once";
}

// An update holds the document while it waits for the writer; a publication made meanwhile on the
// thread that holds the writer shows the document as last stored instead of waiting for the update,
// which waits for it. Both end, and the update's own publication shows its change.
TEST_F(ProjectionHolderTest, APublicationUnderTheWriterGoesOnWhileAnUpdateWaitsForTheWriter) {
  const std::string memo = core::new_uuid_v4();
  save_memo(Value{{"id", memo}, {"status", "ready"}, {"asr_complete", true}});
  store_batch(memo);
  std::optional<std::thread> updating;
  {
    auto guard = workspace_database::lock_writer_checked(*writer_);
    ASSERT_TRUE(guard);
    std::promise<void> changing;
    updating.emplace([&] {
      EXPECT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
        d["batches"].push_back(Value{{"id", "b2"}, {"items", Value::array()}});
        changing.set_value();
        return Value();
      }));
    });
    // From here the update holds the document and goes on to the writer this thread holds.
    changing.get_future().wait();
    service_->update_and_publish([](Value& live) { live["job"] = Value{{"received_bytes", 1}}; });
    const Value shown = last_published();
    ASSERT_EQ(shown["batches"].size(), 1u) << "the update has stored nothing yet";
    EXPECT_EQ(shown["batches"][0]["items"][0]["transcription_status"], "completed")
        << "the pool reads the rows beside the held writer";
    EXPECT_EQ(shown["job"]["received_bytes"], 1);
  }
  updating->join();
  const Value after = last_published();
  ASSERT_EQ(after["batches"].size(), 2u);
  EXPECT_EQ(after["batches"][1]["id"], "b2");
}

TEST_F(ProjectionHolderTest, EveryStoredBatchInItsStoredOrder) {
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    d["batches"] = Value::array();
    for (int i = 0; i < 60; ++i) d["batches"].push_back(Value{{"id", std::to_string(i)}, {"items", Value::array()}});
    return Value();
  }));
  const Value batches = service_->state_snapshot()["batches"];
  ASSERT_EQ(batches.size(), 60u);
  EXPECT_EQ(batches[0]["id"], "0");
  EXPECT_EQ(batches[59]["id"], "59");
}

TEST_F(ProjectionHolderTest, WithoutADocumentOrWhileItLoadsTheSnapshotGoesOutAsItIs) {
  auto unprojected = [this] {
    Value snapshot = service_->state_snapshot();
    snapshot.erase("diagnostics");
    return snapshot == service_->live_state_copy();
  };
  holder_->set_document({});
  EXPECT_TRUE(unprojected());
  auto reloading = std::make_shared<batches::ManagementDocument>(service_, [this] { return writer_.get(); });
  auto loading = reloading->begin_loading();
  holder_->set_document(reloading);
  EXPECT_TRUE(unprojected());
  reloading->load_at_start(std::move(loading));
  EXPECT_TRUE(service_->state_snapshot().contains("sync_capability"));
}

}  // namespace
}  // namespace external_recorder::projection
