// The workspace's recorder import owns its partial audio through the recorder's file checks once
// the recorder's import hooks are installed: the record names the folder and the file by identity, and
// the cleanup removes that file and never another one put under its name.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app_setup/external_recorder_services.h"
#include "core/fs.h"
#include "testing/temp_dir.h"
#include "workspace/imports/import_services.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;

core::Result<Value> claim_new_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("cannot create");
  core::fs::UniqueFd owned(fd);
  return workspace::import_calls::claim_import_audio(file, owned.get());
}

TEST(ImportOwnershipWiring, PartialAudioIsOwnedByIdentityAndOnlyThatFileIsRemoved) {
  app_setup::install_recorder_import_hooks();
  vtest::TempDir dir;
  const fs::path partial = dir.path() / "partial.wav";
  auto claimed = claim_new_file(partial);
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_TRUE(claimed->contains("parent_identity")) << claimed->dump();
  EXPECT_TRUE(claimed->contains("identity")) << claimed->dump();
  EXPECT_EQ((*claimed)["path"], (fs::canonical(dir.path()) / "partial.wav").string());
  std::optional<Value> slot = *claimed;
  workspace::import_calls::remove_owned_import(slot);
  EXPECT_FALSE(slot);
  EXPECT_FALSE(fs::exists(partial));

  // Another file under the owned name stays.
  const fs::path reused = dir.path() / "reused.wav";
  auto again = claim_new_file(reused);
  ASSERT_TRUE(again) << again.error().message;
  fs::rename(reused, dir.path() / "kept.wav");  // kept under another name, so its identity is not reused
  std::ofstream(reused) << "theirs";
  std::optional<Value> second = *again;
  workspace::import_calls::remove_owned_import(second);
  EXPECT_TRUE(fs::exists(reused));
}

}  // namespace
