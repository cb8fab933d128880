// The manifest writer: one complete file per job token, replaced whole, never over its size limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/tests/receive_support.h"
#include "testing/temp_dir.h"

namespace erx = external_recorder::files;

namespace {

// The smallest manifest these tests need. Both folder identities keep their default values, which
// the writer accepts.
erx::Manifest small_manifest() {
  erx::Manifest m;
  m.token = "4f0c7a52-9d1e-4b8a-a3c6-2e5f7b9d1c30";
  m.job_id = "job-7";
  m.destination = "/home/u/Recorder";
  m.phase = "preparing";
  return m;
}

TEST(ManifestWrite, ReplacesTheWholeFileAndLeavesNoTemporaryName) {
  vtest::TempDir dir;
  auto storage = external_recorder::pinned::PinnedDirectory::open_nofollow(dir.path());
  ASSERT_TRUE(storage) << storage.error().message;
  erx::Manifest m = small_manifest();
  // The first write creates the file and the second one, under the same token, has to replace it.
  ASSERT_TRUE(erx::write_manifest_in(*storage, m));
  m.phase = "receiving";
  m.received = 4096;
  ASSERT_TRUE(erx::write_manifest_in(*storage, m));
  // The listing holds the final name alone, so neither write left its temporary file behind.
  EXPECT_EQ(rfiles_test::names_in(dir.path()), std::vector<std::string>{m.token + ".json"});
  const auto path = dir.path() / (m.token + ".json");
  EXPECT_EQ(rfiles_test::read_all(path), *m.to_json());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Mode 0600 lets the owner alone read and write the receipt.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = erx::Manifest::from_json(rfiles_test::read_all(path));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->received, 4096u);
}

TEST(ManifestWrite, ExactlyTheLimitIsWrittenAndOneByteMoreKeepsThePreviousFile) {
  vtest::TempDir dir;
  auto storage = external_recorder::pinned::PinnedDirectory::open_nofollow(dir.path());
  ASSERT_TRUE(storage);
  erx::Manifest m = small_manifest();
  // The size is measured first with the short job id. The letter j needs no escape in JSON, so
  // each one added makes the text exactly one byte longer, and limit minus base letters reach the
  // limit.
  const size_t base = m.to_json()->size();
  m.job_id += std::string(erx::kManifestMaxBytes - base, 'j');
  ASSERT_EQ(m.to_json()->size(), erx::kManifestMaxBytes);
  ASSERT_TRUE(erx::write_manifest_in(*storage, m));
  // Kept to show that the refused write below leaves the earlier file byte for byte as it was.
  const std::string kept = rfiles_test::read_all(dir.path() / (m.token + ".json"));

  m.job_id += "j";
  auto refused = erx::write_manifest_in(*storage, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Recorder cleanup receipt exceeds its safe size limit");
  EXPECT_EQ(rfiles_test::read_all(dir.path() / (m.token + ".json")), kept);
  // A single name also means that the refused write left no temporary file.
  EXPECT_EQ(rfiles_test::names_in(dir.path()).size(), 1u);
}

TEST(ManifestWrite, AFailedReplacementIsReportedAndTheTemporaryFileGoes) {
  vtest::TempDir dir;
  auto storage = external_recorder::pinned::PinnedDirectory::open_nofollow(dir.path());
  ASSERT_TRUE(storage);
  erx::Manifest m = small_manifest();
  // A folder under the final name: the rename over it fails after the temporary file exists.
  std::filesystem::create_directory(dir.path() / (m.token + ".json"));
  // Gives the folder some content; a plain file cannot be renamed over a directory.
  std::ofstream(dir.path() / (m.token + ".json") / "inside") << "x";
  auto failed = erx::write_manifest_in(*storage, m);
  ASSERT_FALSE(failed);
  // Checks the start of the message alone, since the rest is the reason for the failure. rfind
  // with position 0 can match nowhere but at the front.
  EXPECT_EQ(failed.error().message.rfind("Cannot persist recorder cleanup receipt: ", 0), 0u) << failed.error().message;
  // The one name left is the blocking folder, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(rfiles_test::names_in(dir.path()), std::vector<std::string>{m.token + ".json"});
}

}  // namespace
