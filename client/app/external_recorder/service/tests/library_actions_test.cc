#include "external_recorder/service/library_actions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace external_recorder::service {
namespace {

using core::json::Value;
namespace fs = std::filesystem;

// A desktop opener of the test's own that writes what it was asked to open.
class LibraryActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opener.program = dir.path() / "opener.sh";
    std::ofstream(opener.program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "asked").string() << "'\n";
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
  EXPECT_EQ(open_saved_result(snapshot, Value::object(), false, opener).error().message, "Missing job_id");
  EXPECT_EQ(open_saved_result(snapshot, Value{{"job_id", "j1"}}, false, opener).error().message, kCurrentSavedRecordingText);
  Value downloading = snapshot;
  downloading["job"]["phase"] = "downloading";
  EXPECT_EQ(open_saved_result(downloading, Value{{"job_id", "j2"}}, false, opener).error().message, kCurrentSavedRecordingText);
  EXPECT_EQ(open_saved_result(Value{{"job", nullptr}}, Value{{"job_id", "j2"}}, false, opener).error().message, "Missing id");
  ASSERT_TRUE(open_saved_result(snapshot, Value{{"job_id", "j2"}}, false, opener));
  EXPECT_NE(asked().find("REC001.wav"), std::string::npos);
}

}  // namespace
}  // namespace external_recorder::service
