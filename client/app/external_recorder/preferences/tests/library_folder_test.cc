// The chosen recorder library folder: stored canonical in the document, refused when it is not a
// folder, and read again after a restart.
#include "external_recorder/preferences/library_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "external_recorder/recorder_service.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"

namespace external_recorder::preferences {
namespace {

using core::json::Value;

TEST(RecorderLibraryFolder, AChosenFolderIsStoredCanonicalAndOutlivesTheRun) {
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  auto service = RecorderService::create({});
  auto* w = writer.get();
  auto document = std::make_unique<batches::ManagementDocument>(service, [w] { return w; });
  document->load_at_start();
  std::filesystem::create_directories(dir.path() / "lib" / "inner");
  std::ofstream(dir.path() / "lib" / "file.wav") << "x";
  const uint64_t revision = service->live_state_copy()["revision"].get<uint64_t>();

  // A file, a missing path: nothing stored.
  EXPECT_EQ(choose_recorder_library_folder(*document, dir.path() / "lib" / "file.wav").error().message,
            kChooseLocalFolderText);
  EXPECT_EQ(choose_recorder_library_folder(*document, dir.path() / "missing").error().message, core::os_error_text(ENOENT));
  EXPECT_TRUE(document->cached_copy()["preferences"]["destination"].is_null());

  ASSERT_TRUE(choose_recorder_library_folder(*document, dir.path() / "lib" / "inner" / ".."));
  const std::string canonical = std::filesystem::canonical(dir.path() / "lib").string();
  EXPECT_EQ(document->cached_copy()["preferences"]["destination"], canonical);
  EXPECT_GT(service->live_state_copy()["revision"].get<uint64_t>(), revision) << "the state is published again";

  // A path that is not UTF-8 cannot be stored as text.
  EXPECT_EQ(set_recorder_library_folder(*document, std::filesystem::path("/tmp/\xff")).error().message,
            kChooseLocalFolderText);

  // The next run reads it back.
  auto again = std::make_unique<batches::ManagementDocument>(service, [w] { return w; });
  again->load_at_start();
  EXPECT_EQ(again->cached_copy()["preferences"]["destination"], canonical);

  // While the stored state is unsafe nothing changes.
  service->publish_management_error("broken");
  EXPECT_EQ(set_recorder_library_folder(*again, dir.path()).error().message, batches::kUnsafeStateText);
  EXPECT_EQ(again->cached_copy()["preferences"]["destination"], canonical);
}

}  // namespace
}  // namespace external_recorder::preferences
