// What the page sees of a batch's transfer while it runs: the live job of the item arriving now,
// with the batch's id, its bytes as they come and the final count at its end.
#include "batch_start_fixture.h"

#include <algorithm>

#include "external_recorder/service/bluetooth_download.h"

namespace {

constexpr uint64_t kLongSize = 48'000;

class BatchProgressTest : public BatchStartTest {
 protected:
  std::vector<vtest::SimulatedFolder> folders() override { return {{"REC", {{"REC010.wav", 60, kLongSize}}}}; }

  std::vector<Value> jobs_of(const std::string& batch_id) {
    std::lock_guard lock(journal_mu_);
    std::vector<Value> jobs;
    for (const Value& job : published_jobs_)
      if (job.value("batch_id", std::string()) == batch_id) jobs.push_back(job);
    return jobs;
  }
  std::string run_batch() {
    auto answered = act("batch/start", body(ids_of({"REC010.wav"})));
    EXPECT_TRUE(answered) << answered.error().message;
    join_workers();
    const Value stored = stored_batches();
    return stored.size() == 1 ? stored[0]["id"].get<std::string>() : std::string();
  }
};

}  // namespace

TEST_F(BatchProgressTest, TheItemsBytesReachThePageBeforeItsFileIsSaved) {
  connect();
  // At a radio link's pace the file spans several of the progress intervals.
  recorder_->set_reply_delay(std::chrono::milliseconds(1));
  const std::string batch_id = run_batch();
  ASSERT_FALSE(batch_id.empty());
  const Value item = stored_batches()[0]["items"][0];
  ASSERT_EQ(item["download_status"], "saved") << item.dump();

  const std::vector<Value> jobs = jobs_of(batch_id);
  ASSERT_FALSE(jobs.empty()) << "the batch published no live job";
  EXPECT_EQ(jobs.front()["phase"], "preparing");
  EXPECT_EQ(jobs.front()["id"], item["id"]);
  EXPECT_EQ(jobs.front()["name"], "REC010.wav");
  EXPECT_EQ(jobs.front()["total_bytes"], kLongSize);
  EXPECT_EQ(jobs.front()["session_id"], stored_batches()[0]["connection_session"]);
  std::vector<uint64_t> partial;
  bool whole_while_downloading = false;
  for (const Value& job : jobs) {
    if (job["phase"] != "downloading" || !job["received_bytes"].is_number_unsigned()) continue;
    const uint64_t got = job["received_bytes"].get<uint64_t>();
    if (got > 0 && got < kLongSize) partial.push_back(got);
    if (got == kLongSize) whole_while_downloading = true;
  }
  ASSERT_FALSE(partial.empty()) << "the batch's bytes reached the page only when the file was whole";
  EXPECT_TRUE(std::is_sorted(partial.begin(), partial.end()));
  EXPECT_TRUE(whole_while_downloading);
  const Value& last = jobs.back();
  EXPECT_EQ(last["phase"], "saved") << last.dump();
  EXPECT_EQ(last["received_bytes"], kLongSize);
  EXPECT_EQ(last["path"], item["path"]);
}

TEST_F(BatchProgressTest, AFailedTransferShowsTheBytesThatArrivedNotTheLastThrottledCount) {
  connect();
  // Every byte comes, the end never does: the transfer stalls with the whole file received.
  recorder_->set_bluetooth_file_knobs(vtest::BluetoothFileKnobs{.no_end = true});
  const std::string batch_id = run_batch();
  ASSERT_FALSE(batch_id.empty());
  const Value item = stored_batches()[0]["items"][0];
  // A link fault, not the file's: the item waits for the batch to be resumed.
  ASSERT_EQ(item["download_status"], "pending") << item.dump();
  EXPECT_EQ(item["download_error"], external_recorder::service::kBluetoothStalledText);
  const std::vector<Value> jobs = jobs_of(batch_id);
  ASSERT_FALSE(jobs.empty());
  const Value& last = jobs.back();
  EXPECT_EQ(last["phase"], "failed") << last.dump();
  EXPECT_EQ(last["error"], item["download_error"]);
  EXPECT_EQ(last["received_bytes"], kLongSize) << last.dump();
}
