// Loading the media core on first use: the real library through the program's own search, and the
// ways a library in its place can be wrong.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>

#include "media_core_binding/media_core.h"
#include "testing/child.h"
#include "testing/media_session_log.h"
#include "testing/temp_dir.h"

namespace {

namespace mcb = media_core_binding;

// Each case names one library to load. The expected text is a substring of the message, so an
// empty part matches whatever follows the fixed prefix, as for the directory.
TEST(MediaCoreLoading, LoadsTheRealLibraryAndRefusesWhatIsNotIt) {
  vtest::TempDir dir;
  // This file exists and has a library's name, so its refusal comes from its content, unlike that
  // of absent.so.
  std::ofstream(dir.file("libtext.so")) << "not a shared library";
  struct Case {
    std::string library;
    bool loads;
    std::string message_part;  // beside the fixed start of every load failure
  };
  // The partial library defines only mt_last_error and mt_probe_import_audio_with_duration, so one
  // message must list all seven other functions, in this order. The last name has no slash, which
  // leaves finding it to the dynamic linker's search path.
  const Case cases[] = {
      {MALTORIN_CORE_BUILD_PATH, true, ""},
      {dir.file("absent.so").string(), false, "No such file or directory"},
      {dir.file("libtext.so").string(), false, "libtext.so"},
      {dir.path().string(), false, ""},
      {PARTIAL_MEDIA_CORE_LIBRARY,
       false,
       "lacks mt_available_disk_bytes, mt_extract_audio_wav, mt_extract_audio_wav_bounded, mt_probe_import_audio_with_details, mt_query_system_resources, "
       "mt_query_system_resources_for_gpu, mt_validate_recorder_audio"},
      {"libmaltorin_core_absent.so.0", false, "libmaltorin_core_absent.so.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto lib = mcb::load_media_core_library(c.library);
    // The streamed text is evaluated only when the assertion fails, and that can be with a library
    // that loaded against expectation and so has no error to read.
    ASSERT_EQ(lib.has_value(), c.loads) << (lib ? "" : lib.error().message);
    if (c.loads) {
      EXPECT_NE(lib->extract_audio_wav_bounded, nullptr);
      EXPECT_NE(lib->query_system_resources_for_gpu, nullptr);
      continue;
    }
    EXPECT_TRUE(lib.error().message.starts_with("Could not load the media library: ")) << lib.error().message;
    EXPECT_NE(lib.error().message.find(c.message_part), std::string::npos) << lib.error().message;
  }
}

TEST(MediaCoreLoading, TheProgramsSearchFindsTheBuiltLibraryBesideItOrInTheBuildTree) {
  const auto candidates = mcb::media_core_library_candidates();
  // A fatal check, since the indexing below needs three entries. The order is the search order: an
  // absolute or relative path first, then the build tree, then the bare name for the dynamic
  // linker.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_TRUE(candidates[0].ends_with("/libmaltorin_core.so.0")) << candidates[0];
  EXPECT_EQ(candidates[1], MALTORIN_CORE_BUILD_PATH);
  EXPECT_EQ(candidates[2], "libmaltorin_core.so.0");
  auto lib = mcb::media_core();
  ASSERT_TRUE(lib.has_value()) << lib.error().message;
  // Loaded once: every call answers the same table.
  EXPECT_EQ(*mcb::media_core(), *lib);
}

// Two results are kept apart here: the outer one says whether the call could be made, and the code
// inside it is the library's own answer.
TEST(MediaCoreLoading, CallsReachTheLibraryAndItsFailureText) {
  vtest::TempDir dir;
  const auto wav = dir.file("tone.wav");
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                             "-i", "sine=duration=2", "-ar", "16000", wav.string()});
  ASSERT_TRUE(made.has_value() && made->exit_code == 0);

  double seconds = 0;
  auto rc = mcb::probe_import_audio_with_duration(wav, &seconds);
  ASSERT_TRUE(rc.has_value()) << rc.error().message;
  EXPECT_EQ(*rc, 0);
  EXPECT_NEAR(seconds, 2.0, 0.05);

  char format[32] = {};
  int32_t source = 3;
  rc = mcb::probe_import_audio_with_details(wav, &seconds, format, sizeof format, &source);
  ASSERT_TRUE(rc.has_value()) << rc.error().message;
  EXPECT_EQ(*rc, 0);
  EXPECT_STREQ(format, "wav");

  std::ofstream(dir.file("words.mp3")) << "just some words";
  // The input exists but holds no audio, so the outer result has a value and the code in it is
  // negative. The last-error text is read before another library call is made.
  rc = mcb::extract_audio_wav_bounded(dir.file("words.mp3"), dir.file("out.wav"), 16000, nullptr, nullptr, 16000);
  ASSERT_TRUE(rc.has_value()) << rc.error().message;
  EXPECT_LT(*rc, 0);
  EXPECT_NE(mcb::last_error(), "");

  SystemResources raw;
  // Zeroed first, so a CPU count above zero can only have been written by the library.
  std::memset(&raw, 0, sizeof raw);
  rc = mcb::query_system_resources(&raw);
  ASSERT_TRUE(rc.has_value()) << rc.error().message;
  EXPECT_EQ(*rc, 0);
  EXPECT_GT(raw.logical_cpu_count, 0u);
}

}  // namespace
