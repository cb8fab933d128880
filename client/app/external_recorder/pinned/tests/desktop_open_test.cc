/*
 * Checks which path reaches the opener program, which reaches the show_in_folder callback, and
 * which text a failure gives. The fixture writes a small shell script as the opener; it appends
 * its arguments to a log that opened() reads back. Tests compare that log with the expected paths,
 * or expect it empty when the opener must not run.
 */
#include "external_recorder/pinned/desktop_open.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "testing/temp_dir.h"

namespace external_recorder::pinned {
namespace {

namespace fs = std::filesystem;

// A stand-in opener that writes down each argument it is given, one per line.
class DesktopOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    log = root / "opened.log";
    opener.program = root / "opener";
    std::ofstream(opener.program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
    ::chmod(opener.program.c_str(), 0700);
  }
  // The log does not exist until the script has been given an argument, and a missing file reads
  // as "", so an empty result means nothing was handed over.
  std::string opened() {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string error_of(const core::Status& s) { return s ? std::string("ok") : s.error().message; }

  vtest::TempDir dir;
  fs::path root, log;
  DesktopOpener opener;
};

TEST_F(DesktopOpenTest, OnlyAudioOpensItselfAndEverythingElseShowsItsFolder) {
  fs::create_directory(root / "library");
  const fs::path audio = root / "library" / "REC001.WAV";
  const fs::path other = root / "library" / "notes.sh";
  std::ofstream(audio) << "x";
  std::ofstream(other) << "x";
  std::vector<fs::path> revealed;
  // Takes the place of the desktop's file manager and records what a reveal passes to it.
  opener.show_in_folder = [&revealed](const fs::path& file) -> core::Status {
    revealed.push_back(file);
    return {};
  };
  EXPECT_EQ(error_of(reveal_saved_file(audio, false, opener)), "ok");
  EXPECT_EQ(error_of(reveal_saved_file(audio, true, opener)), "ok");
  EXPECT_EQ(error_of(reveal_saved_file(other, false, opener)), "ok");
  EXPECT_EQ(error_of(open_recorder_library(root / "library", opener)), "ok");
  const std::string folder = (root / "library").string();
  // Three lines for four calls: the audio file itself, the folder of notes.sh, and the library.
  // The call with reveal set went to the callback and left no line.
  EXPECT_EQ(opened(), audio.string() + "\n" + folder + "\n" + folder + "\n");
  // A reveal hands the file itself to the file manager, which selects it in its folder.
  EXPECT_EQ(revealed, std::vector<fs::path>{audio});
}

TEST_F(DesktopOpenTest, ARevealThatFailsAnswersTheOpenersTextOrWhyNothingCouldStart) {
  std::ofstream(root / "notes.md") << "x";
  // The second argument is the failure's reason. This one is replaced by the fixed text, while
  // "launcher_spawn_failed" below lets the message through.
  opener.show_in_folder = [](const fs::path&) -> core::Status { return core::fail("launcher_failed", "launcher_failed"); };
  EXPECT_EQ(error_of(reveal_saved_file(root / "notes.md", true, opener)), kSavedFileNotOpenedText);
  opener.show_in_folder = [](const fs::path&) -> core::Status {
    return core::fail("Failed to execute child process (No such file or directory)", "launcher_spawn_failed");
  };
  EXPECT_EQ(error_of(reveal_saved_file(root / "notes.md", true, opener)),
            "Failed to execute child process (No such file or directory)");
  // The callback still fails as set above, yet the answer is the gone text, so a missing file is
  // noticed before the callback's failure matters.
  EXPECT_EQ(error_of(reveal_saved_file(root / "gone.md", true, opener)), kSavedFileGoneText);
  // A failed reveal does not fall back to the opener program.
  EXPECT_EQ(opened(), "");
}

TEST_F(DesktopOpenTest, ANameFromTheDeviceReachesTheOpenerAsOneArgumentUntouched) {
  // Spaces, a semicolon, $( ) and backticks would all mean something to a shell.
  const fs::path tricky = root / "a b; touch pwned $(touch pwned2) `touch pwned3`.wav";
  std::ofstream(tricky) << "x";
  EXPECT_EQ(error_of(reveal_saved_file(tricky, false, opener)), "ok");
  // One log line with the full name shows a single argument; splitting at the spaces would have
  // given several lines.
  EXPECT_EQ(opened(), tricky.string() + "\n");
  for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(root / f)) << f;
}

TEST_F(DesktopOpenTest, GonePathsAndAFailingOpener) {
  fs::create_directory(root / "library");
  std::ofstream(root / "saved.wav") << "x";
  // A directory is not a saved file and a regular file is not a library, so both get the same text
  // as a missing path. Relative paths are refused too, even where the name exists under root.
  EXPECT_EQ(error_of(reveal_saved_file(root / "library", false, opener)), kSavedFileGoneText);
  EXPECT_EQ(error_of(reveal_saved_file(root / "missing.wav", false, opener)), kSavedFileGoneText);
  EXPECT_EQ(error_of(reveal_saved_file("relative.wav", false, opener)), kSavedFileGoneText);
  EXPECT_EQ(error_of(open_recorder_library(root / "saved.wav", opener)), kLibraryGoneText);
  EXPECT_EQ(error_of(open_recorder_library("library", opener)), kLibraryGoneText);
  EXPECT_EQ(opened(), "");
  // /bin/false starts but exits with 1, so the exit status of the opener counts, not just whether
  // it could be started.
  EXPECT_EQ(error_of(open_recorder_library(root / "library", DesktopOpener{"/bin/false"})), kLibraryNotShownText);
  EXPECT_EQ(error_of(reveal_saved_file(root / "saved.wav", false, DesktopOpener{"/bin/false"})), kSavedFileNotOpenedText);
  // Case is ignored and the last extension decides: "x.wav.exe" counts as .exe.
  EXPECT_TRUE(is_audio_file_name("x.Flac"));
  EXPECT_FALSE(is_audio_file_name("x.wav.exe"));
}

}  // namespace
}  // namespace external_recorder::pinned
