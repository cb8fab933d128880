/*
 * Checks the decision whether a recorder file already has a verified copy, and what that decision
 * leaves in the cache. The library copy is real and is hashed for real, while the workspace lookup
 * is replaced by a function with a fixed answer that counts its calls. That lets the tests tell a
 * refusal by the receipt check from a refusal by the workspace. The negative cases also check that
 * the cache stays empty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/poison_mutex.h"
#include "core/unicode.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/copies/verified_copies.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/recorder_service.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "../../tests/scratch_document.h"

namespace rjob = external_recorder::files;
namespace batches = external_recorder::batches;
namespace copies = external_recorder::copies;
using core::json::Value;

namespace {

// Holds one file description, its source key and a cache that starts empty for each test. Nothing
// is published or recorded in SetUp, so a test can also start from a document without any copy.
class VerifiedCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir_, writer_, service_, document_));
    std::filesystem::create_directories(data_);
    library_ = rjob::prepare_recorder_library(data_).value();
    file_.id = "f1";
    file_.directory = "REC";
    file_.name = "A.WAV";
    // Matches the 4000 bytes that publish_and_record writes.
    file_.size_bytes = 4000;
    file_.duration_sec = 2.5;
    key_ = batches::recorder_source_key("dev", file_).value();
  }

  // Publishes the file and records its copy under the file's key, as the batch run does.
  Value publish_and_record() {
    auto job = rjob::create_receive_job_for_library(data_, "A.WAV", "job-a", library_);
    EXPECT_TRUE(job);
    EXPECT_TRUE(rjob::write_received_chunk(**job, std::string(4000, 'q')));
    EXPECT_TRUE(rjob::flush_received_audio(**job));
    EXPECT_TRUE(rjob::set_provenance(**job, Value{{"device_id", "dev"}}));
    auto outcome = rjob::publish_received_audio(**job, false);
    EXPECT_TRUE(outcome) << outcome.error().message;
    // If publishing failed, a null record is stored and returned, and the test goes on to fail at
    // its own checks.
    Value copy = outcome ? outcome->audio_receipt : Value();
    record(copy);
    return copy;
  }

  void record(const Value& copy) {
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["copies"][key_] = copy;
      return Value();
    }));
  }

  // A workspace that holds the copy; counts how often it was asked.
  copies::LocalCopyFinder finder(bool holds) {
    // The returned recording is invented and its path need not exist, because the decision takes
    // the lookup's answer as it is and does not open the recording's audio.
    return [this, holds](const std::string& key, const Value&) -> core::Result<std::optional<copies::VerifiedLocalCopy>> {
      ++asked_;
      EXPECT_EQ(key, key_);
      if (!holds) return std::optional<copies::VerifiedLocalCopy>();
      return std::optional<copies::VerifiedLocalCopy>(copies::VerifiedLocalCopy{"memo-1", "/ws/uploads/m/a.wav", {}});
    };
  }

  core::Result<bool> ask(const copies::LocalCopyFinder& find) {
    return copies::has_verified_copy(*document_, cache_, find, file_, "dev");
  }

  vtest::TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  Value library_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  copies::VerifiedCopyCache cache_;
  external_recorder::transport::DeviceFile file_;
  std::string key_;
  int asked_ = 0;
};

TEST_F(VerifiedCopies, AVerifiedCopyHeldByARecordingIsTrueAndRemembered) {
  const Value copy = publish_and_record();
  EXPECT_TRUE(ask(finder(true)).value());
  auto entry = cache_.find(key_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->memo_id, "memo-1");
  EXPECT_EQ(entry->copy_path, copy["path"].get<std::string>());
  EXPECT_EQ(entry->sha256, copy["sha256"].get<std::string>());
  // has_verified_copy stores entries without an association.
  EXPECT_FALSE(entry->association);
  // The remembered identity is that of the library file, taken again here. It is what a later
  // recheck compares instead of hashing the audio.
  EXPECT_EQ(entry->copy_identity, transcript_timing::file_identity(copy["path"].get<std::string>()).value());
}

TEST_F(VerifiedCopies, EveryDoubtIsFalseAndNothingIsCached) {
  const Value copy = publish_and_record();
  // No recording holds the copy.
  EXPECT_FALSE(ask(finder(false)).value());
  EXPECT_EQ(cache_.size(), 0u);

  // A tampered receipt: the digest in upper case never verifies, even with the recording present.
  Value upper = copy;
  upper["sha256"] = core::unicode::to_upper(copy["sha256"].get<std::string>());
  record(upper);
  // The counter still holds the call from the first case, so it is reset to isolate this one.
  asked_ = 0;
  EXPECT_FALSE(ask(finder(true)).value());
  EXPECT_EQ(asked_, 0) << "an unverified receipt never reaches the workspace";
  EXPECT_EQ(cache_.size(), 0u);

  // The same size with new content.
  record(copy);
  {
    std::fstream out(copy["path"].get<std::string>(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(10);
    out << "zz";
  }
  // Two bytes of the 4000 differ while the length and the recorded digest are unchanged, so only
  // hashing the content again can tell. The finder would have said yes, which places the refusal
  // in the receipt check.
  EXPECT_FALSE(ask(finder(true)).value());
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(VerifiedCopies, NoKeyNoRecordAndTheWorkspaceErrors) {
  // No copy recorded at all.
  EXPECT_FALSE(ask(finder(true)).value());
  publish_and_record();
  // A file without a size has no key: false, and nothing is looked up.
  file_.size_bytes.reset();
  asked_ = 0;
  // A copy is recorded by now, so the missing size alone causes this false.
  EXPECT_FALSE(ask(finder(true)).value());
  EXPECT_EQ(asked_, 0);
  file_.size_bytes = 4000;
  // The workspace lookup's error is the answer.
  auto failed = ask([](const std::string&, const Value&) -> core::Result<std::optional<copies::VerifiedLocalCopy>> {
    // An error differs from an empty answer: "none" would become false, while an error is passed
    // on to the caller unchanged.
    return core::fail("workspace locked");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "workspace locked");
  EXPECT_EQ(cache_.size(), 0u);
}

// A document lock that an earlier holder left in the middle of a change is an error, not "no copy".
TEST_F(VerifiedCopies, APoisonedDocumentLockIsTheAnswer) {
  publish_and_record();
  // The exception leaves the update while the document lock is held, which marks the lock as
  // poisoned. It still reaches the caller, hence the EXPECT_THROW.
  EXPECT_THROW((void)document_->update([](Value&) -> core::Result<Value> { throw std::runtime_error("inside"); }),
               std::runtime_error);
  auto answer = ask(finder(true));
  ASSERT_FALSE(answer);
  // The decision reads the document through the checked call, so the poisoned lock comes back as
  // an error before any file is looked at.
  EXPECT_EQ(answer.error().message, core::kPoisonedLockText);
  EXPECT_EQ(cache_.size(), 0u);
}

// Storing under an existing key must overwrite it, since a newer verification may name another
// recording.
TEST(VerifiedCopyCache, ALaterEntryReplacesTheOlderOne) {
  copies::VerifiedCopyCache cache;
  copies::VerifiedCopyEntry entry;
  entry.memo_id = "a";
  cache.store("k", entry);
  entry.memo_id = "b";
  cache.store("k", entry);
  EXPECT_EQ(cache.find("k")->memo_id, "b");
  cache.forget("k");
  EXPECT_FALSE(cache.find("k"));
}

}  // namespace
