// The import finish's media check through the media core library, on files made here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app_setup/media_probe.h"
#include "testing/child.h"
#include "testing/media_session_log.h"
#include "testing/temp_dir.h"

namespace {

TEST(ImportMediaProbe, AcceptsAudioWithItsDurationAndRefusesText) {
  vtest::TempDir dir;
  auto flac = dir.file("tone.flac");
  // The sine source makes the tone on the spot; its duration=1.5 is the figure the probe must
  // report below, give or take 0.05 s.
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                             "-i", "sine=duration=1.5", "-c:a", "flac", flac.string()});
  ASSERT_TRUE(made.has_value() && made->exit_code == 0);
  // Text under an audio extension: a check that went by the name alone would accept it.
  std::ofstream(dir.file("notes.m4a")) << "just some words";

  auto ok = app_setup::probe_import_media(flac, "import-1");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_TRUE(ok->known);
  EXPECT_NEAR(ok->seconds, 1.5, 0.05);

  // Wrong content, a missing file and a folder all have to end in the same text, so the caller
  // needs no case for each.
  for (const auto& bad : {dir.file("notes.m4a"), dir.file("absent.wav"), dir.path()}) {
    auto r = app_setup::probe_import_media(bad, "import-2");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "File is not valid audio");
  }
}

TEST(ImportMediaProbe, AVideoWithoutSoundIsNotValidAudio) {
  vtest::TempDir dir;
  auto silent = dir.file("silent.mp4");
  // testsrc yields picture only, so this is a real video that lacks just the audio track.
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                             "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                                             "-preset", "ultrafast", "-pix_fmt", "yuv420p", silent.string()});
  ASSERT_TRUE(made.has_value() && made->exit_code == 0);
  auto r = app_setup::probe_import_media(silent, "import-4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "File is not valid audio");
}

TEST(ImportMediaProbe, InstallingItReplacesThePendingAnswer) {
  // The import services belong to the process. The copy goes back before the first assertion,
  // because a failed ASSERT leaves the test at once and would keep the probe installed for later
  // tests.
  auto before = *workspace::import_services();
  app_setup::install_import_media_probe();
  vtest::TempDir dir;
  auto r = workspace::import_calls::validate_import_file(dir.file("absent.wav"), "import-3");
  workspace::set_import_services(before);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "File is not valid audio");
}

}  // namespace
