// The export file writer on real folders: it never overwrites, never writes through a link or
// into the workspace or the application data folder, leaves the final file 0600 and no staging file on any path.
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/fs.h"
#include "testing/temp_dir.h"
#include "workspace/exports/export_file.h"

namespace {

namespace fs = std::filesystem;
using workspace::ExportOutcome;
using Kind = ExportOutcome::Kind;

// Gives each test a workspace folder and a destination folder as siblings under one temporary
// root, plus a separate application data folder. Being siblings on one root lets tests rename
// folders and link between them without leaving the temporary tree.
class ExportFile : public ::testing::Test {
 protected:
  ExportFile() {
    fs::create_directories(data_ / "uploads");
    fs::create_directories(out_);
  }
  // Reads raw bytes. A file that cannot be opened also reads as an empty string, so tests for
  // absence use fs::exists instead of this.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next step looks at it. An existing file is truncated.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Looks only at the direct entries of dir, so a test that moves the folder has to ask about its
  // new place.
  static bool has_staging(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".vesperlyn-export-")) return true;
    return false;
  }
  ExportOutcome put(const fs::path& target, std::string_view bytes = "content",
                    const workspace::ExportWriterHooks* hooks = nullptr) {
    return workspace::write_export_file(data_, target, bytes, hooks);
  }

  // Members are initialised in the order they are declared. root_ has to stay above data_ and
  // out_, which build their paths from it.
  vtest::TempDir root_;
  // The workspace, moved out of the application data folder.
  fs::path data_ = root_.path() / "data";
  fs::path out_ = root_.path() / "out";
  vtest::ScopedDataDir app_data_;
};

TEST_F(ExportFile, WritesANewFileWithOwnerOnlyModeAndNoStagingLeft) {
  const ExportOutcome done = put(out_ / "notes.md", "# Notes\n");
  ASSERT_TRUE(done.ok()) << done.text();
  EXPECT_EQ(read(out_ / "notes.md"), "# Notes\n");
  struct stat st {};
  ASSERT_EQ(::stat((out_ / "notes.md").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. The check therefore
  // covers the permissions for owner, group and others only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_staging(out_));
}

TEST_F(ExportFile, RefusesTargetsItMustNotWrite) {
  write(out_ / "taken.md", "old");
  // The link dangles on purpose: elsewhere.md does not exist, so a writer that followed the link
  // would create it, which the check after the loop would show.
  fs::create_symlink(out_ / "elsewhere.md", out_ / "link.md");
  // A link outside the workspace that leads into it. The path as typed begins with out_, so only a
  // check on the resolved folder can refuse it.
  fs::create_symlink(data_, out_ / "to-data");
  fs::create_directories(app_data_.path() / "models");
  fs::create_symlink(app_data_.path(), out_ / "to-app-data");
  fs::create_directories(root_.path() / "database");  // a sibling whose name starts like it
  write(out_ / "notes.txt", "a file, not a folder");
  fs::create_directories(out_ / "folder.md");
  // Nobody reads from this pipe, and an ordinary open for writing would wait for a reader. The
  // target has to be recognised by its type before it is opened that way.
  ASSERT_EQ(::mkfifo((out_ / "pipe.md").c_str(), 0600), 0);
  struct Case {
    fs::path target;
    Kind kind;
    std::string_view message;
  };
  // Only a regular file already at the target counts as Exists. A link, folder, pipe or device
  // under that name is NotPublished with its own message. The folder cases cover direct paths,
  // subfolders and paths through a link, since each must be refused for where it leads and not for
  // how it is spelled.
  const Case cases[] = {
      {out_ / "taken.md", Kind::Exists, workspace::kExportExists},
      {out_ / "link.md", Kind::NotPublished, workspace::kExportNameUnavailable},
      {data_ / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {data_ / "uploads" / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {out_ / "to-data" / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {out_ / "to-data" / "uploads" / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {app_data_.path() / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {app_data_.path() / "models" / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {out_ / "to-app-data" / "x.md", Kind::NotPublished, workspace::kExportInsideAppData},
      {out_ / ".", Kind::NotPublished, workspace::kChooseExportFilename},
      {out_ / "..", Kind::NotPublished, workspace::kChooseExportFilename},
      {"bare.md", Kind::NotPublished, workspace::kChooseExportFilename},
      {out_ / "missing" / "x.md", Kind::NotPublished, workspace::kExportFolderMissing},
      {out_ / "missing" / "deeper" / "x.md", Kind::NotPublished, workspace::kExportFolderMissing},
      {out_ / "notes.txt" / "x.md", Kind::NotPublished, workspace::kExportFolderMissing},
      {out_ / "folder.md", Kind::NotPublished, workspace::kExportNameIsFolder},
      {out_ / "pipe.md", Kind::NotPublished, workspace::kExportNameNotAFile},
      {"/dev/null", Kind::NotPublished, workspace::kExportNameNotAFile},
  };
  // The target is streamed into each failure, because one loop runs all the cases and the line
  // number would not tell them apart.
  for (const Case& c : cases) {
    const ExportOutcome o = put(c.target);
    EXPECT_EQ(o.kind, c.kind) << c.target;
    EXPECT_EQ(o.text(), c.message) << c.target;
  }
  // The outcome alone does not prove that nothing was touched, so the folders are checked too: old
  // content kept, no missing folder created, nothing written through a link and no staging file
  // left.
  EXPECT_EQ(read(out_ / "taken.md"), "old");
  EXPECT_TRUE(fs::is_empty(out_ / "folder.md"));
  EXPECT_FALSE(fs::exists(out_ / "missing"));
  EXPECT_FALSE(fs::exists(out_ / "elsewhere.md"));
  EXPECT_FALSE(fs::exists(data_ / "x.md"));
  EXPECT_FALSE(fs::exists(app_data_.path() / "x.md"));
  EXPECT_FALSE(has_staging(out_));
  // The path of "database" begins with the same characters as the path of "data". Comparing plain
  // strings would refuse it, so containment must be decided by whole path components.
  EXPECT_TRUE(put(root_.path() / "database" / "x.md").ok());
}

TEST_F(ExportFile, AFileThatAppearsBeforeTheMoveIsKeptAndTheStagingFileRemoved) {
  workspace::ExportWriterHooks hooks;
  // The hook runs once the staging file exists but before it gets its final name. race.md was
  // absent when the export began, so an existence check made at the start cannot catch this;
  // publishing itself must refuse a taken name.
  hooks.before_publish = [&](const fs::path&) { write(out_ / "race.md", "theirs"); };
  const ExportOutcome o = put(out_ / "race.md", "ours", &hooks);
  // The outer kind tells what became of the staging file and the inner outcome tells why the
  // export stopped. text() gives the inner message, so the user reads about the existing file and
  // not about cleanup.
  EXPECT_EQ(o.kind, Kind::CleanupCompleted);
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->kind, Kind::Exists);
  EXPECT_EQ(o.text(), workspace::kExportExists);
  EXPECT_EQ(o.labels().publication_state, "before_publication");
  EXPECT_EQ(read(out_ / "race.md"), "theirs");
  EXPECT_FALSE(has_staging(out_));
}

TEST_F(ExportFile, AFolderSwappedWhileWritingIsRefusedAndBothFoldersKeepTheirFiles) {
  workspace::ExportWriterHooks hooks;
  hooks.before_publish = [&](const fs::path&) {
    // The staging file moves away with the renamed folder, while a new, empty folder takes over
    // the old path. The path still works but names a different folder, so the writer must compare
    // the folder's identity and not just its name.
    fs::rename(out_, root_.path() / "moved");
    fs::create_directories(out_);
  };
  const ExportOutcome o = put(out_ / "x.md", "ours", &hooks);
  EXPECT_EQ(o.kind, Kind::CleanupCompleted);
  EXPECT_EQ(o.text(), workspace::kExportFolderChanged);
  EXPECT_FALSE(fs::exists(out_ / "x.md"));
  EXPECT_FALSE(fs::exists(root_.path() / "moved" / "x.md"));
  // The staging file now lies in the moved folder, where the old path no longer leads. Finding
  // none there shows that cleanup acted on the folder first opened.
  EXPECT_FALSE(has_staging(root_.path() / "moved"));
}

TEST_F(ExportFile, AFolderGoneWhileWritingIsReportedWithTheFolderItCouldNotOpen) {
  workspace::ExportWriterHooks hooks;
  // Unlike the swap above, nothing replaces the folder, so opening its path again fails with
  // ENOENT. The message names that path and carries the system error, yet the staging file in the
  // moved folder is still removed.
  hooks.before_publish = [&](const fs::path&) { fs::rename(out_, root_.path() / "moved"); };
  const ExportOutcome o = put(out_ / "x.md", "ours", &hooks);
  EXPECT_EQ(o.kind, Kind::CleanupCompleted);
  EXPECT_EQ(o.text(), "Cannot open directory " + out_.string() +
                          " without following links: No such file or directory (os error 2)");
  EXPECT_EQ(o.labels().publication_state, "before_publication");
  EXPECT_FALSE(fs::exists(root_.path() / "moved" / "x.md"));
  EXPECT_FALSE(has_staging(root_.path() / "moved"));
}

TEST_F(ExportFile, AStagingFileRemovedBySomeoneElseIsReported) {
  workspace::ExportWriterHooks hooks;
  hooks.before_publish = [&](const fs::path& staging) {
    // The hook gets the path of the staging file itself, whose name ends in .part, and deletes it.
    // The writer must then notice that there is nothing left to publish.
    EXPECT_TRUE(staging.filename().string().ends_with(".part"));
    fs::remove(staging);
  };
  const ExportOutcome o = put(out_ / "x.md", "ours", &hooks);
  EXPECT_EQ(o.text(), workspace::kStagingDisappeared);
  EXPECT_FALSE(fs::exists(out_ / "x.md"));
}

// Another file put under the staging name is neither published nor removed, and the outcome says
// the staging name was left behind.
TEST_F(ExportFile, AStagingFileReplacedBySomeoneElseIsLeftAloneAndReportedAsKept) {
  fs::path staged;
  workspace::ExportWriterHooks hooks;
  hooks.before_publish = [&](const fs::path& staging) {
    staged = staging;
    // The writer's own file is moved aside, not deleted. While it exists its inode number cannot
    // be given to the new file, so the two are sure to differ in identity.
    fs::rename(staging, root_.path() / "ours.part");
    write(staging, "theirs");
  };
  const ExportOutcome o = put(out_ / "x.md", "ours", &hooks);
  // CleanupFailed wraps the NotPublished cause: the export stopped, and the staging name is still
  // occupied. The message carries the full path so that the user can find the file that was kept.
  EXPECT_EQ(o.kind, Kind::CleanupFailed);
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->kind, Kind::NotPublished);
  EXPECT_EQ(o.text(), "File identity changed; preserved " + staged.string());
  EXPECT_FALSE(fs::exists(out_ / "x.md"));
  EXPECT_EQ(read(staged), "theirs");
}

}  // namespace

namespace {

// Adds a recording to the export fixture. The base constructor has already made the uploads folder
// by the time source_ is written, so this class depends on that step.
class AudioExport : public ExportFile {
 protected:
  fs::path source_ = data_ / "uploads" / "take.wav";
  // The file is 100003 bytes long, and the distinct "end" at its tail makes a copy that stops
  // early or loses its last part differ from the source.
  AudioExport() { write(source_, std::string(100000, 'a') + "end"); }
};

TEST_F(AudioExport, CopiesTheRecordingBesideNothingElse) {
  const ExportOutcome done = workspace::publish_audio_export(data_, source_, out_ / "take.wav");
  ASSERT_TRUE(done.ok()) << done.text();
  EXPECT_EQ(read(out_ / "take.wav"), read(source_));
  EXPECT_FALSE(has_staging(out_));
  // A second export to the same name is refused even though the bytes would be identical; the
  // writer does not treat equal content as success.
  const ExportOutcome again = workspace::publish_audio_export(data_, source_, out_ / "take.wav");
  EXPECT_EQ(again.kind, Kind::Exists);
  EXPECT_EQ(read(out_ / "take.wav"), read(source_));
}

TEST_F(AudioExport, RefusesEmptyMissingLinkedOrGrowingAudio) {
  write(data_ / "uploads" / "empty.wav", "");
  // Links are tested in two places: as the file itself and, below, as the folder that holds it.
  // Both lead to the real recording, so following either one would succeed and fail the test.
  fs::create_symlink(source_, data_ / "uploads" / "link.wav");
  fs::create_directories(data_ / "uploads" / "folder.wav");
  fs::create_symlink(data_ / "uploads", data_ / "linked-uploads");
  const fs::path uploads = data_ / "uploads";
  struct Case {
    fs::path source;
    std::string text;
  };
  // The error tells where the path broke. A link as the last part gives ELOOP, while a linked
  // folder gives ENOTDIR from opening the directory, and that message names the folder. The byte
  // 0xFF never occurs in valid UTF-8, so that name is refused as text before the file's absence
  // matters.
  const Case cases[] = {
      {uploads / "empty.wav", std::string(workspace::kAudioUnavailable)},
      {uploads / "folder.wav", std::string(workspace::kAudioUnavailable)},
      {uploads / "missing.wav", core::os_error_text(ENOENT)},
      {uploads / "link.wav", core::os_error_text(ELOOP)},
      {data_ / "gone" / "take.wav", "Cannot open directory " + (data_ / "gone").string() +
                                        " without following links: " + core::os_error_text(ENOENT)},
      {data_ / "linked-uploads" / "take.wav", "Cannot open directory " + (data_ / "linked-uploads").string() +
                                                  " without following links: " + core::os_error_text(ENOTDIR)},
      {"take.wav", std::string(workspace::kAudioNoParent)},
      {"/", std::string(workspace::kAudioNoParent)},
      {uploads / "bad\xff.wav", std::string(workspace::kAudioInvalidName)},
      {uploads / "..", std::string(workspace::kInvalidLocalFilename)},
  };
  for (const Case& c : cases) {
    // All cases share one target. None may create it, so a single existence check after the loop
    // is enough, and the growing file below starts with a free name.
    const ExportOutcome o = workspace::publish_audio_export(data_, c.source, out_ / "x.wav");
    EXPECT_EQ(o.kind, Kind::NotPublished) << c.source;
    EXPECT_EQ(o.text(), c.text) << c.source;
  }
  EXPECT_FALSE(fs::exists(out_ / "x.wav"));
  workspace::ExportWriterHooks hooks;
  // Appends four bytes after the copy is complete, so the source grows from 100003 to 100007. The
  // copy looks whole by then; only looking at the source again after copying reveals the change.
  hooks.after_audio_copy = [&] { std::ofstream(source_, std::ios::binary | std::ios::app) << "more"; };
  const ExportOutcome grown = workspace::publish_audio_export(data_, source_, out_ / "x.wav", &hooks);
  // By this point a staging file holds the copied audio, so the refusal is wrapped in
  // CleanupCompleted, unlike the plain NotPublished of the cases refused earlier.
  EXPECT_EQ(grown.kind, Kind::CleanupCompleted);
  EXPECT_EQ(grown.text(), workspace::kAudioChangedDuringExport);
  EXPECT_FALSE(fs::exists(out_ / "x.wav"));
  EXPECT_FALSE(has_staging(out_));
}

}  // namespace
