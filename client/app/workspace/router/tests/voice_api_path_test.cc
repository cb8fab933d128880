// Each segment of a voice_api path is percent-decoded after the split, as the page encodes it.
#include <gtest/gtest.h>

#include "workspace/voice_api_path.h"

namespace {

using workspace::parse_voice_api_path;

TEST(VoiceApiPathDecoding, EachSegmentIsDecodedAfterTheSplit) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  } cases[] = {
      {"memos/m1/speakers/m0%3ASPEAKER_00", {"memos", "m1", "speakers", "m0:SPEAKER_00"}},
      {"memos/m1/speakers/a%2Fb/samples", {"memos", "m1", "speakers", "a/b", "samples"}},
      {"memos/%E4%BC%9A%E8%AE%AE", {"memos", "会议"}},
      {"memos/100%25", {"memos", "100%"}},
      {"memos/a%3fb?x=%zz", {"memos", "a?b"}},
      {"memos/a+b", {"memos", "a+b"}},
  };
  for (const auto& c : cases) {
    const auto p = parse_voice_api_path(c.path);
    EXPECT_TRUE(p.valid) << c.path;
    EXPECT_EQ(p.segments, c.segments) << c.path;
  }
  // The path part and the query stay as sent: the routes that compare them whole see the same text.
  const auto p = parse_voice_api_path("memos/a%2Fb?q=1");
  EXPECT_EQ(p.path_part, "memos/a%2Fb");
  EXPECT_EQ(p.query, "q=1");
}

TEST(VoiceApiPathDecoding, AnEscapeThatDoesNotDecodeMakesThePathInvalid) {
  for (const char* path : {"memos/%", "memos/%4", "memos/%G0", "memos/a%00b", "memos/%FF", "memos/%C0%80",
                           "memos/ok/%ZZ"}) {
    EXPECT_FALSE(parse_voice_api_path(path).valid) << path;
  }
  EXPECT_FALSE(parse_voice_api_path(std::string_view("memos/a\0b", 9)).valid);
}

}  // namespace
