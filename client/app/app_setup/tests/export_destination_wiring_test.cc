// The export command as the page sends it, with destinations a person can name by hand: a folder
// that does not exist, a folder, a device. Each is refused in its own sentence and nothing is written.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command_table_app.h"
#include "core/uuid.h"
#include "workspace/exports/export_file.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace {

using app::Json;

class ExportDestination : public vtest::CommandTableApp {};

TEST_F(ExportDestination, EachDestinationThatCannotTakeTheFileSaysWhy) {
  ASSERT_TRUE(setup_ok_);
  const std::string id = core::new_uuid_v4();
  {
    // The inner block gives the writer back before any command is sent. The command is answered on
    // another thread, and waiting for it with the lock held could stall both.
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    ASSERT_TRUE(storage::save_memo(
        locked.guard.connection(),
        Json{{"id", id}, {"title", "Call"}, {"status", "ready"}, {"revision", 1},
             {"segments", Json::array({Json{{"id", 1}, {"start", 0}, {"end", 2}, {"text", "Hello there."}}})}}));
  }
  vtest::TempDir out;
  // A folder with a file's name: the path looks like a good text export, so only what is on disk
  // can cause the refusal.
  std::filesystem::create_directories(out.path() / "taken.txt");
  auto export_to = [&](const std::filesystem::path& destination) {
    return call("voice_export", Json{{"id", id}, {"format", "txt"}, {"destination", destination.string()},
                                     {"locale", "en"}, {"includeSources", false}});
  };
  // Each destination fails for a different reason: the first has no parent folder, the second is
  // an existing folder, and the third exists but is not a regular file.
  struct Case {
    std::filesystem::path destination;
    std::string_view said;
  } cases[] = {
      {out.path() / "missing" / "call.txt", workspace::kExportFolderMissing},
      {out.path() / "taken.txt", workspace::kExportNameIsFolder},
      {"/dev/null", workspace::kExportNameNotAFile},
  };
  for (const Case& c : cases) {
    auto refused = export_to(c.destination);
    EXPECT_FALSE(refused.ok) << c.destination;
    EXPECT_EQ(refused.value, std::string(c.said)) << c.destination;
  }
  // A refusal must also leave no trace: the missing parent was not created and the folder is still
  // empty.
  EXPECT_FALSE(std::filesystem::exists(out.path() / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(out.path() / "taken.txt"));
  // The same recording and options succeed with a usable destination, which shows that the
  // refusals came from the destinations and not from the request.
  auto written = export_to(out.path() / "call.txt");
  ASSERT_TRUE(written.ok) << written.value.dump();
  EXPECT_TRUE(std::filesystem::is_regular_file(out.path() / "call.txt"));
}

}  // namespace
