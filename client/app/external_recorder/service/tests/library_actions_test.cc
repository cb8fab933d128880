/*
 * Checks the actions that hand a folder or a saved recording to the desktop, and the one that
 * stores a picked download folder. The first fixture replaces the desktop opener with a shell
 * script that writes its arguments to a file, which the tests read back. The second builds a
 * recorder service and a management document on a workspace, passes a lambda as the folder
 * chooser, and reads the stored preference after the calls.
 */
#include "external_recorder/service/library_actions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "diagnostic_startup/quit_decision.h"
#include "testing/temp_dir.h"
#include "workspace/imports/tests/import_fixture.h"

namespace external_recorder::service {
namespace {

using core::json::Value;
namespace fs = std::filesystem;

// A desktop opener of the test's own that writes what it was asked to open.
class LibraryActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opener.program = dir.path() / "opener.sh";
    // The script truncates its file on each run, so asked() shows the last request only. The
    // temporary stream closes at the end of this statement, so the script is complete before
    // anything starts it.
    std::ofstream(opener.program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "asked").string() << "'\n";
    // A file made through a stream has no execute bit, and without one the script could not be
    // started.
    fs::permissions(opener.program, fs::perms::owner_all);
  }
  std::string asked() {
    auto text = core::fs::read_file(dir.path() / "asked");
    return text ? *text : std::string();
  }
  vtest::TempDir dir;
  pinned::DesktopOpener opener;
};

TEST_F(LibraryActionsTest, TheDiagnosticsFolderIsShownWhenTheJournalHasOne) {
  EXPECT_EQ(show_diagnostics_folder(Value{{"status", "not_checked"}}, opener).error().message, kDiagnosticsLocationText);
  const fs::path folder = dir.path() / "journal";
  fs::create_directories(folder);
  ASSERT_TRUE(show_diagnostics_folder(Value{{"directory", folder.string()}}, opener));
  EXPECT_NE(asked().find(folder.string()), std::string::npos);
}

TEST_F(LibraryActionsTest, OnlyTheCurrentSavedRecordingOpens) {
  const fs::path saved = dir.path() / "REC001.wav";
  std::ofstream(saved) << "RIFF";
  const Value snapshot{{"job", {{"id", "j2"}, {"phase", "saved"}, {"path", saved.string()}}}};
  // The request has no job_id here; in the next check it has one, but j1 does not match the
  // snapshot's j2.
  EXPECT_EQ(open_saved_result(snapshot, Value::object(), false, opener).error().message, "Missing job_id");
  EXPECT_EQ(open_saved_result(snapshot, Value{{"job_id", "j1"}}, false, opener).error().message, kCurrentSavedRecordingText);
  // The id now matches and only the phase differs, so a matching id alone is not enough.
  Value downloading = snapshot;
  downloading["job"]["phase"] = "downloading";
  EXPECT_EQ(open_saved_result(downloading, Value{{"job_id", "j2"}}, false, opener).error().message, kCurrentSavedRecordingText);
  EXPECT_EQ(open_saved_result(Value{{"job", nullptr}}, Value{{"job_id", "j2"}}, false, opener).error().message, "Missing id");
  ASSERT_TRUE(open_saved_result(snapshot, Value{{"job_id", "j2"}}, false, opener));
  EXPECT_NE(asked().find("REC001.wav"), std::string::npos);
}

// The library folder the user picks, stored in the recorder's document in a real workspace.
class SelectDestinationTest : public import_test::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // This flag is reached through a global accessor, so a value left by an earlier test in the
    // same process could carry over.
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    service = RecorderService::create(RecorderServicePorts{});
    // The callback holds a raw pointer taken from the workspace, so the document must not use it
    // after the workspace is gone.
    auto* writer = &ws().writer();
    document = std::make_shared<batches::ManagementDocument>(service, [writer] { return writer; });
    document->load_at_start();
  }
  void TearDown() override {
    // Released in reverse order of creation: the document was given both the service and the
    // writer pointer, so it goes first and the base fixture last.
    document.reset();
    service.reset();
    ImportFixture::TearDown();
  }
  // The lambda returns by value, so the result is a copy that stays valid after the read ends. It
  // is null while no folder has been stored.
  Value stored_destination() {
    return document->read([](const Value& d) { return core::json::member(core::json::member(d, "preferences"), "destination"); });
  }
  // Builds a chooser that answers at once. Each call records the title and tries to claim the
  // operation slot; a claim that succeeded would be dropped again at the end of that statement.
  // The flag is overwritten on each call, so it tells about the last chooser opened.
  FolderPicker picking(std::optional<fs::path> answer) {
    return [this, answer](std::string_view title) -> core::Result<std::optional<fs::path>> {
      titles.emplace_back(title);
      // The chooser is open: no recorder operation may start meanwhile.
      slot_refused_while_open = !service->begin_unowned_operation();
      return answer;
    };
  }
  vtest::TempDir place;
  std::shared_ptr<RecorderService> service;
  std::shared_ptr<batches::ManagementDocument> document;
  std::vector<std::string> titles;
  bool slot_refused_while_open = false;
};

TEST_F(SelectDestinationTest, AChosenFolderIsStoredResolvedAndAnythingElseChangesNothing) {
  const fs::path real = place.path() / "downloads";
  fs::create_directories(real);
  fs::create_symlink(real, place.path() / "via-link");
  const fs::path file = place.path() / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    std::optional<fs::path> answer;
    std::string error;  // empty: success
  };
  // The missing path is absolute, so it gets the system's own error text and not the text about
  // choosing a local folder.
  const std::vector<Case> refused = {
      {file, kChooseLocalFolderText},
      {fs::path("relative/folder"), kChooseLocalFolderText},
      {place.path() / "missing", core::os_error_text(ENOENT)},
  };
  // These run before any successful choice, so a null destination proves that a refusal stored
  // nothing.
  for (const auto& c : refused) {
    auto outcome = select_destination(*service, *document, picking(c.answer));
    ASSERT_FALSE(outcome) << c.answer->string();
    EXPECT_EQ(outcome.error().message, c.error);
    EXPECT_TRUE(stored_destination().is_null());
  }
  // Closed without a choice: success, nothing stored.
  ASSERT_TRUE(select_destination(*service, *document, picking(std::nullopt)));
  EXPECT_TRUE(stored_destination().is_null());
  ASSERT_TRUE(select_destination(*service, *document, picking(place.path() / "via-link")));
  // Picking via-link stores the path of downloads. The expected side is made canonical too,
  // because the temporary directory may itself lie under a link.
  EXPECT_EQ(stored_destination(), fs::canonical(real).string());
  EXPECT_TRUE(slot_refused_while_open);
  EXPECT_FALSE(service->operation_running());
  EXPECT_EQ(titles.back(), kDestinationPickerTitle);
  // Without a chooser the action says so; a busy slot refuses before the chooser opens.
  EXPECT_EQ(select_destination(*service, *document, {}).error().message, kFolderPickerUnavailableText);
  auto held = service->begin_unowned_operation();
  ASSERT_TRUE(held);
  // Five choosers have opened by now: three refused, one closed and one accepted. The count
  // staying at five shows that the busy slot was noticed first.
  const size_t asked = titles.size();
  EXPECT_FALSE(select_destination(*service, *document, picking(real)));
  EXPECT_EQ(titles.size(), asked);
}

}  // namespace
}  // namespace external_recorder::service
