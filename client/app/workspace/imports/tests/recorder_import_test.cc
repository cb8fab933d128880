// Recorder file import: one memo per import id however often it is called, verified copies, and
// nothing left behind by a mismatch or a cancel.
#include "workspace/imports/recorder_import.h"

#include <fcntl.h>

#include <future>
#include <thread>

#include "core/fs.h"
#include "workspace/imports/import_memo.h"

#include "workspace/imports/recorder_tombstones.h"
#include "workspace/imports/tests/import_fixture.h"

namespace import_test {
namespace {

// Each test starts from one second of WAV in a folder of its own outside the workspace, so a file
// under uploads is a copy made by the import. options() describes that source and run() imports
// it; a test then changes the hooks, the options or the stored records to reach the case it needs.
class RecorderImport : public ImportFixture {
 protected:
  void tweak(workspace::ImportServices& s) override {
    // The publication receipt confirms audio whose content still has the published hash.
    s.reconcile_publication_receipt = [](const std::filesystem::path& audio,
                                         std::string_view sha) -> core::Result<bool> {
      // A file that cannot be hashed counts as not confirmed, not as an error.
      auto h = core::sha256_file_hex(audio);
      return h && *h == sha;
    };
  }
  void SetUp() override {
    ImportFixture::SetUp();
    wav_ = make_wav(16000);
    source_ = source_dir_.file("REC0001.WAV");
    std::ofstream(source_, std::ios::binary) << wav_;
    sha_ = core::sha256_hex(wav_);
  }
  Value options(Value extra = Value::object()) {
    Value o = {{"recorder_source_identity", "dev:REC0001"},
               {"recorder_device_id", "dev"},
               {"recorder_source_sha256", sha_},
               {"recorder_source_copy", {{"sha256", sha_}}}};
    // Members of extra win over the defaults, and the others stay: a test that passes another
    // recorder_source_sha256 still has sha_ inside recorder_source_copy.
    o.update(extra);
    return o;
  }
  core::Result<Value> run(std::string_view id, const Value& opts) {
    // The flag goes by reference, since an atomic cannot be copied, so a test can raise it while
    // the import runs.
    return workspace::import_recorder_file(ctx(), id, source_, opts, cancel_);
  }
  size_t files_under_uploads() {
    size_t n = 0;
    // Folders add nothing, so an empty one left behind is not counted. The iterator throws if
    // uploads itself does not exist.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "uploads"))
      n += e.is_regular_file();
    return n;
  }

  vtest::TempDir source_dir_;
  std::filesystem::path source_;
  std::string wav_, sha_;
  std::atomic<uint32_t> cancel_{0};
};

TEST_F(RecorderImport, RepeatingTheCallReturnsTheSameMemoWithoutASecondCopy) {
  const uint64_t before = accesses();
  const std::string id = core::new_uuid_v4();
  auto first = run(id, options());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["_recorder_import_created"], true);
  EXPECT_EQ((*first)["id"], id);
  const std::filesystem::path copy = (*first)["source_path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), dir_.path() / "uploads" / id);
  EXPECT_EQ(*core::sha256_file_hex(copy), sha_);
  EXPECT_EQ(files_under_uploads(), 1u);
  auto second = run(id, options());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["_recorder_import_created"], false);
  EXPECT_EQ((*second)["id"], id);
  EXPECT_EQ(files_under_uploads(), 1u);
  // The event is sent for the repeat as well as for the first import.
  EXPECT_EQ(events_.count("recording-saved"), 2u);
  EXPECT_EQ(sessions_.size(), 0u);
  EXPECT_EQ(accesses(), before);
  // The same source under another id is found by its identity and hash.
  auto third = run(core::new_uuid_v4(), options());
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["id"], id);
  EXPECT_EQ(files_under_uploads(), 1u);
}

TEST_F(RecorderImport, AnyUuidFormIsStoredCanonicallySoTheMemoCanBeDeletedLater) {
  const std::string canonical = core::new_uuid_v4();
  // Upper case without hyphens here, braces further down: each form must come down to the
  // canonical id, or the repeat would not find the first memo by it.
  std::string upper = core::Uuid::parse(canonical)->to_simple_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto memo = run(upper, options());
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ((*memo)["id"], canonical);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "uploads" / canonical));
  auto again = run("{" + canonical + "}", options());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["_recorder_import_created"], false);
  EXPECT_EQ(run("not-a-uuid", options()).error().message, workspace::kInvalidRecorderImportId);
}

TEST_F(RecorderImport, AMovedOrTrashedMemoStopsTheBatch) {
  save("folder", vtest::json(R"({"id":"f1","name":"Work"})"));
  const std::string id = core::new_uuid_v4();
  ASSERT_TRUE(run(id, options()));
  // The memo itself has not moved here; asking for a folder other than the one it is in has the
  // same result.
  auto moved = run(id, options({{"folder_id", "f1"}}));
  EXPECT_EQ(moved.error().message, workspace::kPreviouslyImportedMoved);
  // Now the memo is marked as trashed through deleted_at alone, and the repeat is refused with the
  // same text instead of making a new memo.
  Value memo = *stored_memo(id);
  memo["deleted_at"] = "2026-01-01T00:00:00+00:00";
  with_writer([&](storage::Connection& c) { return storage::save_memo(c, memo); });
  EXPECT_EQ(run(id, options()).error().message, workspace::kPreviouslyImportedMoved);
  EXPECT_EQ(run(core::new_uuid_v4(), options({{"folder_id", "missing"}})).error().message,
            "Record not found");
  EXPECT_EQ(files_under_uploads(), 1u);
}

TEST_F(RecorderImport, AHashMismatchLeavesNoSessionAndNoCopy) {
  const uint64_t before = accesses();
  // The first case gives a hash that is not the source's, the second gives none at all; both count
  // as changed audio.
  for (Value bad :
       {options({{"recorder_source_sha256", std::string(64, '0')}}), Value{{"recorder_device_id", "dev"}}}) {
    auto r = run(core::new_uuid_v4(), bad);
    EXPECT_EQ(r.error().message, workspace::kRecorderAudioChanged);
    EXPECT_EQ(sessions_.size(), 0u);
    EXPECT_EQ(files_under_uploads(), 0u);
    EXPECT_EQ(accesses(), before);
  }
  EXPECT_TRUE(std::filesystem::exists(source_));
}

TEST_F(RecorderImport, ACancelDuringTheCopyLeavesNoSessionAndNoCopy) {
  // A source of several blocks; the cancel arrives once the copy has started.
  std::string big = make_wav(3 * 1024 * 1024);
  std::ofstream(source_, std::ios::binary | std::ios::trunc) << big;
  workspace::ImportServices s = *workspace::import_services();
  // The claim is handed a path and an open descriptor, so the partial file already exists when it
  // runs. A flag raised here is therefore noticed during the import and not by a check at its
  // start.
  s.claim_import_audio = [this](const std::filesystem::path& f, int fd) {
    cancel_.store(1, std::memory_order_release);
    return external_recorder::files::record_import_ownership(f, fd);
  };
  workspace::set_import_services(s);
  const uint64_t before = accesses();
  // The hash matches the new source, so the cancel is the one reason to fail.
  auto r = run(core::new_uuid_v4(), options({{"recorder_source_sha256", core::sha256_hex(big)}}));
  EXPECT_EQ(r.error().message, workspace::kCanceled);
  EXPECT_EQ(sessions_.size(), 0u);
  EXPECT_EQ(files_under_uploads(), 0u);
  EXPECT_EQ(accesses(), before);
  cancel_.store(1);
  // The flag is up before this call, and the hash from options() no longer fits the longer source:
  // the cancel is reported, not the mismatch.
  EXPECT_EQ(run(core::new_uuid_v4(), options()).error().message, workspace::kCanceled);
}

TEST_F(RecorderImport, WithoutTheRecorderOwnershipCallsTheImportIsRefusedBeforeAnyCopy) {
  // Nothing else may own the partial audio: an import that could not remove it safely never starts.
  for (int missing = 0; missing < 2; ++missing) {
    workspace::ImportServices s = *workspace::import_services();
    if (missing == 0)
      s.claim_import_audio = nullptr;
    else
      s.remove_owned_import = nullptr;
    workspace::set_import_services(s);
    const uint64_t before = accesses();
    auto r = run(core::new_uuid_v4(), options());
    ASSERT_FALSE(r) << "case " << missing;
    EXPECT_EQ(r.error().message, workspace::kImportOwnershipUnavailable) << "case " << missing;
    EXPECT_EQ(files_under_uploads(), 0u) << "case " << missing;
    EXPECT_EQ(sessions_.size(), 0u) << "case " << missing;
    EXPECT_EQ(accesses(), before) << "case " << missing;
    EXPECT_TRUE(std::filesystem::exists(source_));
  }
}

TEST_F(RecorderImport, AFailedFlushIsReportedAndTheCopyRemoved) {
  // Unlike an upload, whose session stays open for another finish, a failed recorder import gives
  // up both its session and its copy; the source is still there to start from again.
  core::fault::Scoped fault("recorder_import.full_flush", EIO);
  auto r = run(core::new_uuid_v4(), options());
  EXPECT_EQ(r.error().message, std::string(workspace::kDurableFlushFailed) + core::os_error_text(EIO));
  EXPECT_EQ(files_under_uploads(), 0u);
  EXPECT_EQ(sessions_.size(), 0u);
}

TEST_F(RecorderImport, ASecondImportUnderALiveIdIsRefusedAndTheMemoKeepsItsAudio) {
  // The first import stops inside its copy until the second one has answered.
  std::promise<void> copying;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<int> claims{0};
  workspace::ImportServices s = *workspace::import_services();
  s.claim_import_audio = [&](const std::filesystem::path& f, int fd) {
    // Only the first claim signals and waits. A promise can be set just once, and a later claim
    // must go straight through.
    if (claims++ == 0) {
      copying.set_value();
      go.wait();
    }
    return external_recorder::files::record_import_ownership(f, fd);
  };
  workspace::set_import_services(s);
  const std::string id = core::new_uuid_v4();
  auto first = std::async(std::launch::async, [&] { return run(id, options()); });
  // From here on the first import is known to be inside its copy, so the second one meets a live
  // id.
  copying.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return run(id, options()); });
  // The bounded wait turns a second import that blocks into a failed check rather than a hang.
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before the first check that can leave the test: a future from std::async waits in its
  // destructor, so returning with the first import still held would never end.
  go_on.set_value();
  ASSERT_TRUE(answered) << "the second import waited for the first one's copy";
  auto refused = second.get();
  ASSERT_FALSE(refused) << "both imports went on under one id";
  EXPECT_EQ(refused.error().message, workspace::kRecorderImportRunning);
  auto memo = first.get();
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_TRUE(std::filesystem::exists((*memo)["source_path"].get<std::string>()));
  EXPECT_EQ(files_under_uploads(), 1u);
  EXPECT_EQ(sessions_.size(), 0u);
  // The id is free again once the first import has ended.
  auto again = run(id, options());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["_recorder_import_created"], false);
}

TEST_F(RecorderImport, AFailedImportNeverRemovesAudioThatTheCommittedMemoReferences) {
  const std::string id = core::new_uuid_v4();
  auto memo = run(id, options());
  ASSERT_TRUE(memo);
  const std::filesystem::path audio = (*memo)["source_path"].get<std::string>();
  // The receipt no longer confirms, so the id is imported again; the clean-up record names the
  // memo's audio instead of the new copy.
  workspace::ImportServices s = *workspace::import_services();
  // A receipt that does not confirm keeps the import from simply returning the stored memo, so it
  // goes on to copy.
  s.reconcile_publication_receipt = [](const std::filesystem::path&, std::string_view) -> core::Result<bool> {
    return false;
  };
  s.claim_import_audio = [&](const std::filesystem::path&, int) {
    // The record is made for the committed audio through a descriptor of its own, and the two
    // arguments for the new copy are ignored. A clean-up that went by this record alone would
    // delete the memo's file.
    core::fs::UniqueFd fd(::open(audio.c_str(), O_RDONLY | O_CLOEXEC));
    return external_recorder::files::record_import_ownership(audio, fd.get());
  };
  workspace::set_import_services(s);
  auto refused = run(id, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, workspace::kRecorderIdExists);
  EXPECT_TRUE(std::filesystem::exists(audio));
  EXPECT_EQ(*core::sha256_file_hex(audio), sha_);
}

TEST_F(RecorderImport, ADeletedRecordingIsNotBroughtBack) {
  const std::string id = core::new_uuid_v4();
  // The record can match an import in three ways: by memo id, by source identity and by hash.
  save("recorder_deleted_memo", Value{{"id", "recorder-deleted:" + id},
                                      {"memo_id", id},
                                      {"permanent", true},
                                      {"playable_sha256", sha_},
                                      {"source_identity", "dev:REC0001"},
                                      {"deletion_generation", 1}});
  EXPECT_EQ(run(id, options()).error().message, workspace::kIntentionallyDeleted);
  // A fresh id does not help, as the identity and the hash still match; nor does an automatic
  // import with a deletion generation of 3 against the recorded 1.
  EXPECT_EQ(
      run(core::new_uuid_v4(), options({{"recorder_automatic", true}, {"recorder_deletion_generation", 3}}))
          .error()
          .message,
      workspace::kIntentionallyDeleted);
  EXPECT_EQ(files_under_uploads(), 0u);
}

}  // namespace
}  // namespace import_test
