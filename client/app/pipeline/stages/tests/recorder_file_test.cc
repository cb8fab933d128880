/*
 * Checks which pairs of file extension and audio codec need converting to WAV and which are kept
 * as they are.
 */
#include "pipeline/stages/recorder_file.h"

#include <gtest/gtest.h>

namespace external_recorder::service {
namespace {

TEST(WavConversion, ContainerAndCodecPairs) {
  // The extension counts without regard to case. A codec foreign to its container, a missing
  // extension or one that is not valid UTF-8 means conversion.
  struct Case {
    const char* file;
    const char* codec;
    bool convert;
  } cases[] = {{"a.mp3", "mp3", false},  {"a.m4a", "aac", false}, {"a.m4a", "alac", false}, {"a.M4A", "alac", false},
               {"a.m4a", "mp3", true},   {"a.aac", "aac", false}, {"a.WAV", "pcm_s24le", false},
               {"a.wav", "adpcm_ms", true}, {"a.ogg", "vorbis", true}, {"noext", "mp3", true},
               {"a.\xff\xfe", "mp3", true}};
  for (const auto& c : cases) EXPECT_EQ(needs_wav_conversion(c.file, c.codec), c.convert) << c.file << " " << c.codec;
}

}  // namespace
}  // namespace external_recorder::service
