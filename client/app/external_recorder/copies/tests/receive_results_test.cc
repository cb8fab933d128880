/*
 * Exercises the recovery of receive jobs whose file was published but never recorded, and the two
 * functions that record a copy directly. The recovery tests publish real files into a temporary
 * library, leave the receipts unacknowledged and then run the recovery pass on a scratch
 * management document. What counts afterwards is the state of the document, the journalled items,
 * the service's management error and the receipts left in the job folder. A parameterized suite
 * covers receipts that cannot be recovered at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include "core/fs.h"
#include "core/json.h"

#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/copies/computer_copies.h"
#include "external_recorder/copies/receive_results.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/recorder_service.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "../../tests/scratch_document.h"

namespace rjob = external_recorder::files;
namespace batches = external_recorder::batches;
using core::json::Value;

namespace {

// Sets up a scratch document and an empty recorder library under one temporary directory. The
// tests add batches themselves, and the id of a batch item has to equal the id given to its job
// for a result to reach it.
class ReceiveResults : public ::testing::Test {
 protected:
  void SetUp() override {
    external_recorder::RecorderServicePorts ports;
    // Every journalled item is appended here, so a test can tell both that a step was journalled
    // and how often.
    ports.journal_batch_item = [this](const std::string& batch_id, const Value&, const Value& item) {
      journalled_.emplace_back(batch_id, item);
    };
    // A fatal failure inside the helper only returns from the helper. The wrapper makes SetUp stop
    // too, before it goes on with a half-open document.
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir_, writer_, service_, document_, std::move(ports)));
    std::filesystem::create_directories(data_);
    library_ = rjob::prepare_recorder_library(data_).value();
  }

  // A job published for batch item `job_id`, left unacknowledged as after a crash.
  Value publish_left(const std::string& job_id, const std::string& name) {
    auto job = rjob::create_receive_job_for_library(data_, name, job_id, library_);
    EXPECT_TRUE(job);
    // The name is appended to the content, so the received file is longer than the 3000 bytes
    // stated in the provenance below.
    EXPECT_TRUE(rjob::write_received_chunk(**job, std::string(3000, 'r') + name));
    EXPECT_TRUE(rjob::flush_received_audio(**job));
    const Value file{{"id", job_id + "-f"}, {"directory", "REC"}, {"name", name}, {"size_bytes", 3000}, {"duration_sec", 3.5}};
    EXPECT_TRUE(rjob::set_provenance(**job, Value{{"device_id", "dev"}, {"file", file}}));
    auto outcome = rjob::publish_received_audio(**job, false);
    EXPECT_TRUE(outcome);
    // The caller gets the same file description that went into the provenance, so it can derive
    // the source key the recovery should have used.
    return file;
  }

  vtest::TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  Value library_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  std::vector<std::pair<std::string, Value>> journalled_;  // the batch items the service journalled
};

TEST_F(ReceiveResults, APublishedFileReachesItsBatchOnce) {
  const Value file = publish_left("item-1", "A.WAV");
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["batches"] = Value::array({Value{{"id", "b"}, {"items", Value::array({Value{{"id", "item-1"}, {"download_status", "pending"}}})}}});
    return Value();
  }));
  const auto messages = external_recorder::copies::recovery_pass(*document_, data_);
  EXPECT_TRUE(messages.empty()) << messages.front();
  const Value d = document_->cached_copy();
  const Value item = d["batches"][0]["items"][0];
  EXPECT_EQ(item["download_status"], "saved");
  EXPECT_EQ(item["path"], (std::filesystem::path(library_["path"].get<std::string>()) / "A.WAV").string());
  // The received content was 3000 filler bytes plus the five characters of "A.WAV", so 3005 is
  // expected. The size of 3000 in the file description would be wrong here: the item shows what
  // was received.
  EXPECT_EQ(item["total_bytes"], 3000 + 5);
  // The key is derived independently from the device id and the file description, then used to
  // look up the copy. An entry stored under any other key would fail the digest comparison below.
  const auto key = batches::recorder_source_key("dev", batches::device_file_from_json(file).value());
  ASSERT_TRUE(key);
  EXPECT_EQ(d["copies"][*key]["sha256"], item["copy"]["sha256"]);
  // The recovered copy is journalled as a step of its item.
  ASSERT_EQ(journalled_.size(), 1u);
  EXPECT_EQ(journalled_[0].first, "b");
  EXPECT_EQ(journalled_[0].second["download_status"], "saved");
  EXPECT_FALSE(service_->management_error());
  // Applied once: the receipt was acknowledged and the next pass finds nothing to apply.
  ASSERT_TRUE(document_->update([](Value& doc) -> core::Result<Value> {
    // Moving the item on to "imported" makes a second application visible, because applying the
    // result again would put the status back to "saved".
    doc["batches"][0]["items"][0]["download_status"] = "imported";
    return Value();
  }));
  (void)external_recorder::copies::recovery_pass(*document_, data_);
  EXPECT_EQ(document_->cached_copy()["batches"][0]["items"][0]["download_status"], "imported");
}

struct BlockingReceipt {
  const char* what;
  bool unreadable;  // else: an intent outside the save folder with nothing recorded as published
  // Text expected both in the message of the pass and in the error of a direct recovery call
  // afterwards.
  std::string error;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in place of
// the struct's raw bytes.
void PrintTo(const BlockingReceipt& c, std::ostream* os) { *os << c.what; }

class ReceiveResultsBlocked : public ReceiveResults, public ::testing::WithParamInterface<BlockingReceipt> {};

// A receipt that cannot be recovered stops the pass before the sweep, which would otherwise remove
// the receipt that is the only record of a file already in the library.
TEST_P(ReceiveResultsBlocked, TheFailingReceiptStopsThePassAndIsKept) {
  const BlockingReceipt& c = GetParam();
  const auto jobs = data_ / "recorder-demo" / "jobs";
  const std::string broken = "0b8e5a64-2f7d-4c1e-9a3b-5d6c7e8f9a0b.json";
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["batches"] = Value::array(
        {Value{{"id", "b"}, {"items", Value::array({Value{{"id", "item-1"}, {"download_status", "pending"}}})}}});
    return Value();
  }));
  (void)publish_left("item-1", "A.WAV");
  std::string receipt_name;
  // The loop keeps the last name it sees, so it relies on the folder holding just this one
  // receipt. The broken one must therefore be written after it.
  for (const auto& e : std::filesystem::directory_iterator(jobs)) receipt_name = e.path().filename().string();
  ASSERT_FALSE(receipt_name.empty());
  if (c.unreadable) {
    // The good receipt stays beside the unreadable one. The item is still pending at the end,
    // which shows that one bad receipt also holds back results that could be read.
    std::ofstream(jobs / broken) << "{broken";
  } else {
    // As after a stop between the move and writing its outcome, with an intent naming another folder.
    auto text = core::fs::read_file(jobs / receipt_name);
    ASSERT_TRUE(text);
    Value receipt = core::json::parse(*text).value();
    receipt["pending_publication"] =
        Value{{"owned", receipt["files"][0]}, {"path", (dir_.path() / "elsewhere" / "A.WAV").string()}};
    // With the published list emptied, the intent is the only trace of where the file went, and it
    // points to a folder outside the library.
    receipt["published"] = Value::array();
    std::ofstream(jobs / receipt_name, std::ios::trunc) << core::json::write_compact(receipt);
  }
  const auto messages = external_recorder::copies::recovery_pass(*document_, data_);
  ASSERT_EQ(messages.size(), 1u) << (messages.empty() ? "" : messages.back());
  EXPECT_NE(messages[0].find(c.error), std::string::npos) << messages[0];
  EXPECT_TRUE(service_->management_error());
  // The receipt must outlive the failed pass, or the next start would have nothing to report or
  // recover.
  EXPECT_TRUE(std::filesystem::exists(jobs / receipt_name)) << "the sweep ran after the failure";
  if (c.unreadable) {
    EXPECT_TRUE(std::filesystem::exists(jobs / broken));
  }
  EXPECT_EQ(document_->cached_copy()["batches"][0]["items"][0]["download_status"], "pending");
  // The next start finds the same receipt waiting.
  auto again = rjob::recover_pending_results(data_);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find(c.error), std::string::npos);
}

// The first field of each case also becomes the test name's suffix, so a new case needs a unique
// name made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Receipts, ReceiveResultsBlocked,
                         ::testing::Values(BlockingReceipt{"unreadable", true, "key must be a string"},
                                           BlockingReceipt{"foreign_intent", false,
                                                           "Invalid publication intent; preserved"}),
                         [](const auto& test_info) { return std::string(test_info.param.what); });

TEST_F(ReceiveResults, AResultWithoutAFileEntryStopsThePassAndStaysPending) {
  auto job = rjob::create_receive_job_for_library(data_, "B.WAV", "item-2", library_);
  ASSERT_TRUE(job);
  ASSERT_TRUE(rjob::write_received_chunk(**job, "bytes"));
  ASSERT_TRUE(rjob::flush_received_audio(**job));
  // Publishing succeeds with null provenance. The trouble shows only when the recovery tries to
  // read the file description, and it stops at the first field it misses, the `id`.
  ASSERT_TRUE(rjob::set_provenance(**job, nullptr));
  ASSERT_TRUE(rjob::publish_received_audio(**job, false));
  const auto messages = external_recorder::copies::recovery_pass(*document_, data_);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Missing id");
  EXPECT_TRUE(service_->management_error());
  auto again = rjob::recover_pending_results(data_);
  ASSERT_TRUE(again);
  // Unlike the blocked receipts above, this one can still be read, so the direct call succeeds and
  // returns it. It is still there because a result that could not be applied is not acknowledged.
  EXPECT_EQ(again->size(), 1u);
}

}  // namespace

namespace {

namespace copies = external_recorder::copies;
using external_recorder::transport::DeviceFile;

TEST_F(ReceiveResults, CopiesAreRecordedUnderTheirKeyAndOnTheirItem) {
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["batches"] = Value::array({Value{{"id", "b"}, {"items", Value::array({Value{{"id", "i1"}}, Value{{"id", "i2"}}})}}});
    return Value();
  }));
  const Value copy{{"path", "/lib/A.WAV"}, {"sha256", std::string(64, 'a')}, {"source_copy", Value{{"size_bytes", 77}}}};
  // The copy is addressed to the second of two items, so the checks below can show that the first
  // one is left alone.
  ASSERT_TRUE(copies::record_item_copy(*document_, std::string("key"), copy, "b", "i2"));
  Value d = document_->cached_copy();
  EXPECT_EQ(d["copies"]["key"], copy);
  EXPECT_FALSE(d["batches"][0]["items"][0].contains("copy"));
  EXPECT_EQ(d["batches"][0]["items"][1]["download_status"], "saved");
  // The 77 comes from `size_bytes` inside the copy's `source_copy`, as neither the item nor the
  // call names a size.
  EXPECT_EQ(d["batches"][0]["items"][1]["total_bytes"], 77);
  ASSERT_TRUE(copies::record_item_copy(*document_, std::string("key2"), copy, "b", "missing"));
  EXPECT_EQ(document_->cached_copy()["copies"]["key2"], copy) << "no item: the copies entry still counts";

  const DeviceFile file{.id = "f", .directory = "REC", .name = "A.WAV", .size_bytes = 77, .duration_sec = 2.0};
  // The job's copy has a path but no digest, which is enough to have it refused until the digest
  // is added below.
  Value job{{"copy", Value{{"path", "/lib/A.WAV"}}}, {"source_copy", Value{{"size_bytes", 77}}}};
  auto refused = copies::record_download_copy(*document_, "dev", file, job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, copies::kNoVerificationReceiptText);
  job["copy"]["sha256"] = std::string(64, 'b');
  ASSERT_TRUE(copies::record_download_copy(*document_, "dev", file, job));
  const auto key = batches::recorder_source_key("dev", file).value();
  // In the job, `source_copy` stands beside `copy`, not inside it. The stored record must combine
  // the two.
  EXPECT_EQ(document_->cached_copy()["copies"][key]["source_copy"], job["source_copy"]);
  DeviceFile unsized = file;
  unsized.size_bytes.reset();
  // This empty job has no digest and would be refused on that ground. Success shows that the
  // absent key is decided first.
  EXPECT_TRUE(copies::record_download_copy(*document_, "dev", unsized, Value::object())) << "no key: nothing to record";
}

}  // namespace
