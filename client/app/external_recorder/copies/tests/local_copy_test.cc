// The workspace recording that holds a published recorder copy, found in a real workspace after a
// real import, and the cheap revalidation of a remembered verification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/digest.h"
#include "core/uuid.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/copies/verified_copies.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/recorder_service.h"
#include "workspace/imports/recorder_import.h"
#include "workspace/imports/tests/import_fixture.h"

namespace rjob = external_recorder::files;
namespace batches = external_recorder::batches;
namespace copies = external_recorder::copies;
using core::json::Value;

namespace {

// Joins a real workspace from ImportFixture with a recorder library in a temporary directory of
// its own. SetUp publishes one file through a receive job and records its receipt under `copies`,
// but imports nothing, so each test decides when a workspace recording starts to hold the copy.
class LocalCopy : public import_test::ImportFixture {
 protected:
  void tweak(workspace::ImportServices& s) override {
    // The import's receipt check is replaced by a plain digest comparison. An audio file that
    // cannot be hashed answers false, not an error.
    s.reconcile_publication_receipt = [](const std::filesystem::path& audio, std::string_view sha) -> core::Result<bool> {
      auto h = core::sha256_file_hex(audio);
      return h && *h == sha;
    };
  }
  void SetUp() override {
    ImportFixture::SetUp();
    std::filesystem::create_directories(data_);
    library_ = rjob::prepare_recorder_library(data_).value();
    service_ = external_recorder::RecorderService::create({});
    auto* writer = &ws().writer();
    // The document keeps a raw pointer to the workspace's writer, so it must not be used once the
    // workspace is gone.
    document_ = std::make_unique<batches::ManagementDocument>(service_, [writer] { return writer; });
    document_->load_at_start();
    file_ = {"f1", "REC", "REC001.WAV", 0, 4.0};
    const std::string bytes = import_test::make_wav(32000);
    // The size must be set before the key is derived, because a file without a size has no source
    // key.
    file_.size_bytes = bytes.size();
    key_ = batches::recorder_source_key("dev", file_).value();
    auto job = rjob::create_receive_job_for_library(data_, "REC001.WAV", "job-1", library_);
    ASSERT_TRUE(job);
    ASSERT_TRUE(rjob::write_received_chunk(**job, bytes));
    ASSERT_TRUE(rjob::flush_received_audio(**job));
    ASSERT_TRUE(rjob::set_provenance(**job, Value{{"device_id", "dev"}}));
    auto outcome = rjob::publish_received_audio(**job, false);
    ASSERT_TRUE(outcome) << outcome.error().message;
    copy_ = outcome->audio_receipt;
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["copies"][key_] = copy_;
      return Value();
    }));
  }

  // Imports the published copy as a recording with the file's key and digest.
  std::string import_copy() {
    const std::string memo_id = core::new_uuid_v4();
    const std::atomic<uint32_t> no_cancel{0};
    // The key and digest given here are what the lookup later searches for and compares. An import
    // carrying other values would never be found as the holder of this copy.
    const Value options{{"folder_id", nullptr},
                        {"recorder_device_id", "dev"},
                        {"recorder_source_identity", key_},
                        {"recorder_source_sha256", copy_["sha256"]},
                        {"title", "REC001"}};
    auto memo = workspace::import_recorder_file(ctx(), memo_id, copy_["path"].get<std::string>(), options, no_cancel);
    EXPECT_TRUE(memo) << memo.error().message;
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed import is
    // reported by the EXPECT above and the caller goes on with an empty id.
    return memo ? (*memo)["id"].get<std::string>() : std::string();
  }

  core::Result<std::optional<copies::VerifiedLocalCopy>> find() {
    return copies::find_verified_local_copy({ws().read_pool(), ws().writer()}, ws().data_dir(), key_, copy_);
  }
  copies::LocalCopyFinder finder() {
    return [this](const std::string& key, const Value& copy) {
      return copies::find_verified_local_copy({ws().read_pool(), ws().writer()}, ws().data_dir(), key, copy);
    };
  }

  vtest::TempDir lib_dir_;
  std::filesystem::path data_ = lib_dir_.path() / "data";
  Value library_;
  Value copy_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  external_recorder::transport::DeviceFile file_;
  std::string key_;
  copies::VerifiedCopyCache cache_;
};

TEST_F(LocalCopy, TheImportedRecordingHoldsTheCopyUntilItsAudioChanges) {
  EXPECT_FALSE(find().value()) << "no recording yet";
  const std::string memo_id = import_copy();
  auto found = find();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->memo_id, memo_id);
  const std::filesystem::path audio = (*found)->path;
  EXPECT_EQ(audio.parent_path(), ws().data_dir() / "uploads" / memo_id);

  // The whole decision: copy verified, recording found, verification remembered and rechecked.
  EXPECT_TRUE(copies::has_verified_copy(*document_, cache_, finder(), file_, "dev").value());
  ASSERT_TRUE(cache_.find(key_));
  // The remembered entry carries no association, so "any" is never compared and the empty lookup
  // is never called.
  EXPECT_TRUE(copies::recheck_verified_copy(*document_, cache_, {ws().read_pool(), ws().writer()}, key_, "any", {}));
  {
    // Another task holding the writer does not hold up the recheck: the record is read beside it.
    std::promise<void> held;
    std::promise<void> checked;
    std::atomic<bool> released{false};
    std::thread holder([&] {
      auto guard = workspace_database::lock_writer_checked(ws().writer());
      held.set_value();
      // The writer stays locked until the main thread has finished its recheck, or for five
      // seconds at most. The flag is set while the guard is still held, so a recheck that had to
      // wait for the lock would find it true, and the timeout turns a deadlock into a failed
      // expectation.
      checked.get_future().wait_for(std::chrono::seconds(5));
      released.store(true);
    });
    // Without this wait the recheck could run before the other thread has the lock, and the test
    // would prove nothing.
    held.get_future().wait();
    EXPECT_TRUE(copies::recheck_verified_copy(*document_, cache_, {ws().read_pool(), ws().writer()}, key_, "any", {}));
    EXPECT_FALSE(released.load()) << "the recheck waited for the writer";
    checked.set_value();
    holder.join();
  }

  // The workspace audio rewritten in place: no longer the copy, and the remembered entry goes.
  {
    // Opening for both reading and writing keeps the existing content, so the file keeps its
    // length and only the two bytes at offset 100 are overwritten.
    std::fstream out(audio, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(100);
    out << "xx";
  }
  EXPECT_FALSE(find().value());
  // The library copy is untouched, so this false comes from the workspace lookup. The old cache
  // entry survives this call; the recheck below notices that the recording's audio has changed and
  // removes it.
  EXPECT_FALSE(copies::has_verified_copy(*document_, cache_, finder(), file_, "dev").value());
  EXPECT_FALSE(copies::recheck_verified_copy(*document_, cache_, {ws().read_pool(), ws().writer()}, key_, "any", {}));
  EXPECT_FALSE(cache_.find(key_));
}

TEST_F(LocalCopy, ACopyWithoutDigestOrAnotherKeyFindsNothing) {
  import_copy();
  Value bare = copy_;
  bare.erase("sha256");
  // Without a digest the lookup answers "none" before it queries any candidates.
  EXPECT_FALSE(copies::find_verified_local_copy({ws().read_pool(), ws().writer()}, ws().data_dir(), key_, bare).value());
  // The digest is right but the key is not, and a recording has to carry both.
  EXPECT_FALSE(copies::find_verified_local_copy({ws().read_pool(), ws().writer()}, ws().data_dir(), std::string(64, 'a'), copy_).value());
  // A remembered entry whose copy record was replaced is forgotten on its recheck.
  ASSERT_TRUE(copies::has_verified_copy(*document_, cache_, finder(), file_, "dev").value());
  ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
    // Only the document's record changes here, while both audio files stay as they were. The
    // recheck therefore fails on comparing the remembered digest with the recorded one.
    d["copies"][key_]["sha256"] = std::string(64, 'b');
    return Value();
  }));
  EXPECT_FALSE(copies::recheck_verified_copy(*document_, cache_, {ws().read_pool(), ws().writer()}, key_, "any", {}));
  EXPECT_FALSE(cache_.find(key_));
}

}  // namespace
