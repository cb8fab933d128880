/*
 * Checks waiting for a translation to finish: a ready record is returned, a failed one gives its
 * error, and a running one ends in a timeout. Each test completes the prepared record, saves it
 * and then waits through the shared helper. The wait runs on a manual clock, so no real hour
 * passes.
 */
#include "translation/wait.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace translation::wait_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class WaitForReady : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    memo_ = vtest::json(R"({"id":"m1","segments":[{"id":0,"text":"你好"}]})");
    // Not saved here: each test first sets the status and the hash that goes with it.
    record_ = new_translation_record(translation_record_id("m1", "en"), "m1", "en");
    hash_ = *transcript_source_hash(memo_);
    save(memo_, "memo");
  }
  void save(const Value& v, std::string_view kind) {
    auto held = wdb::lock_writer(*writer_);
    ASSERT_TRUE(wdb::save_record(held.guard.connection(), kind, v));
  }
  // Without an expected hash the caller accepts whatever the current transcript is.
  core::Result<Value> wait(std::optional<std::string> expected = std::nullopt) {
    return wait_for_ready_translation(*writer_, "m1", record_["id"].get<std::string>(), expected, clock_);
  }

  vtest::TempDir dir_;
  std::unique_ptr<wdb::WorkspaceWriter> writer_;
  Value memo_, record_;
  std::string hash_;
  core::ManualClock clock_;
};

TEST_F(WaitForReady, ReadyAndFailedRecordsOfTheCurrentSourceAnswerAtOnce) {
  record_["status"] = "ready";
  record_["source_hash"] = hash_;
  save(record_, "translation");
  auto ready = wait();
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ((*ready)["current_source_hash"], hash_);
  record_["status"] = "failed";
  // A failed record is tied to the transcript by its requested hash, whereas the ready one above
  // used source_hash.
  record_["requested_source_hash"] = hash_;
  record_["error"] = "Translation exceeded its output limit; original text is retained";
  save(record_, "translation");
  EXPECT_EQ(wait().error().message, record_["error"]);
  // The record is still failed, but a wrong expected hash is answered first.
  EXPECT_EQ(wait(std::string(64, 'b')).error().message, kSourceChangedReopen);
}

TEST_F(WaitForReady, GivesUpAfterAnHourOfPolling) {
  record_["status"] = "running";
  record_["requested_source_hash"] = hash_;
  save(record_, "translation");
  // Nothing in the test moves the clock, so the hour measured below is time the wait itself spent
  // on it.
  const auto start = clock_.mono_now();
  auto waited = wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, kStillUpdating);
  EXPECT_GE(clock_.mono_now() - start, std::chrono::seconds(3600));
}

}  // namespace
}  // namespace translation::wait_tests
